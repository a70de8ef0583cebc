#include "core/status_board.h"

#include <deque>
#include <mutex>

namespace tarvo {

namespace {
std::mutex g_mutex;
std::deque<std::string> g_messages;
std::string g_protocol_line;
std::vector<std::string> g_terminal_lines;
}  // namespace

void board_add_message(const char* line, size_t len) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (g_messages.size() >= kStatusMessageLines) {
        // Reuse the oldest line's storage for the newest.
        std::string s = std::move(g_messages.front());
        g_messages.pop_front();
        s.assign(line, len);
        g_messages.push_back(std::move(s));
    } else {
        g_messages.emplace_back(line, len);
    }
}

std::vector<std::string> board_messages() {
    std::lock_guard<std::mutex> g(g_mutex);
    return {g_messages.begin(), g_messages.end()};
}

std::vector<std::string> board_last_messages(size_t n) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (n > g_messages.size()) n = g_messages.size();
    return {g_messages.end() - static_cast<std::ptrdiff_t>(n), g_messages.end()};
}

void board_set_protocol_line(const std::string& line) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_protocol_line = line;
}

std::string board_protocol_line() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_protocol_line;
}

void board_set_terminal_lines(std::vector<std::string> lines) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_terminal_lines = std::move(lines);
}

std::vector<std::string> board_terminal_lines() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_terminal_lines;
}

}  // namespace tarvo

// What the operator sees: the protocol line, the connected terminals and the
// latest message-log lines (a bounded list; the oldest lines fall off).
#pragma once
#include <string>
#include <vector>

namespace tarvo {

constexpr size_t kStatusMessageLines = 2000;

void board_add_message(const char* line, size_t len);
std::vector<std::string> board_messages();
// The newest n message lines, oldest first (a short hold of the lock).
std::vector<std::string> board_last_messages(size_t n);
void board_set_protocol_line(const std::string& line);
std::string board_protocol_line();
void board_set_terminal_lines(std::vector<std::string> lines);
std::vector<std::string> board_terminal_lines();

}  // namespace tarvo

// tarvo-recog: a small fingerprint recognition server. It answers Tarvo's
// identification requests from a file of enrolled samples, one connection
// per terminal, and can be told to answer slowly, wrongly or not at all, so
// that a site can check a terminal's set-up before the real server is in
// place, and the tests can drive every outcome.
//
//   tarvo-recog --samples FILE [--port 2014] [--bind 127.0.0.1] [--delay MS]
//               [--silent] [--size N] [--wrong-check] [--log FILE]
//
// The samples file: one enrolled sample a line, "MATRICULA HEX": the person's
// matricula (1 to 12 digits, 0-9 and A-F, zero-padded on the left to 12) and
// the sample bytes in hexadecimal; blank lines and lines starting with "#"
// are skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "biometrics/recognition_layout.h"

namespace {

namespace recog = tarvo::recog;

// Filled by parse() before any connection thread starts; serve() only reads it.
struct Config {
    std::string samples_file;
    std::string bind = "127.0.0.1";
    int port = 2014;
    int delay_ms = 0;
    bool silent = false;
    int size = -1;  // reply cut or padded to this many bytes; -1 as built
    bool wrong_check = false;
    std::string log_file;
};

Config g_cfg;
// Keyed by exact sample bytes, so identification needs a byte-for-byte match; a repeated sample
// keeps the matricula of its last line.
std::map<std::string, std::string> g_enrolled;  // sample bytes -> matricula
std::mutex g_log_mu;
// Replaced by the --log file in main, which is opened in append mode and never closed.
FILE* g_log = stdout;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes and flushes a whole line under the lock, so lines from concurrent connections never
// interleave.
void say(const char* format, ...) {
    std::lock_guard<std::mutex> g(g_log_mu);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(g_log, format, ap);
    va_end(ap);
    std::fputc('\n', g_log);
    std::fflush(g_log);
}

// Returns 2 so that parse() can pass it on as the exit status.
int usage(const char* why) {
    if (why) std::fprintf(stderr, "tarvo-recog: %s\n", why);
    std::fprintf(stderr,
                 "usage: tarvo-recog --samples FILE [options]\n"
                 "  --samples FILE   enrolled samples, one a line: MATRICULA HEX\n"
                 "  --port N         TCP port to listen on (2014)\n"
                 "  --bind ADDR      IPv4 address to listen on (127.0.0.1)\n"
                 "  --delay MS       wait this long before each answer (0)\n"
                 "  --silent         read the requests but never answer\n"
                 "  --size N         cut or pad (with blanks) every answer to N bytes, 0-256\n"
                 "  --wrong-check    answer with a check value that is not the request's\n"
                 "  --log FILE       append the log lines to FILE instead of standard output\n");
    return 2;
}

bool hex_value(char c, int& v) {
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return false;
    return true;
}

bool parse_hex(const std::string& text, std::string& out) {
    // Empty or odd-length text is refused; "0aF1" gives the bytes 0Ah and F1h, and out may be left
    // partly filled on failure.
    if (text.empty() || text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = 0, lo = 0;
        if (!hex_value(text[i], hi) || !hex_value(text[i + 1], lo)) return false;
        out += static_cast<char>(hi << 4 | lo);
    }
    return true;
}

bool parse_matricula(const std::string& text, std::string& out) {
    // Only uppercase digits are accepted, and the value is left-padded with '0' to kMatriculaSize,
    // so "1A" and "001A" name the same person.
    if (text.empty() || text.size() > recog::kMatriculaSize ||
        text.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return false;
    out = std::string(recog::kMatriculaSize - text.size(), '0') + text;
    return true;
}

bool load_samples(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "tarvo-recog: cannot read %s\n", path.c_str());
        return false;
    }
    std::string line;
    // number counts every line, skipped ones included, so errors point at the real line of the
    // file.
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string matricula_text, hex, rest;
        // Blank or blank-only lines fail the first read and are skipped like "#" lines.
        if (!(words >> matricula_text) || matricula_text[0] == '#') continue;
        std::string matricula, sample;
        // Exactly two words are wanted; any bad line rejects the whole file instead of being
        // skipped.
        if (!(words >> hex) || (words >> rest) || !parse_matricula(matricula_text, matricula) ||
            !parse_hex(hex, sample) || sample.size() > recog::kMaxSample) {
            std::fprintf(stderr, "tarvo-recog: %s line %d: want MATRICULA HEX (1-12 of 0-9A-F, at most %zu bytes)\n",
                         path.c_str(), number, recog::kMaxSample);
            return false;
        }
        g_enrolled[sample] = matricula;
    }
    return true;
}

// One request: the bytes of the first read and whatever follows it closely
// (a request is sent in one block, but may arrive in pieces). Empty at the end
// of the connection.
std::string read_request(int fd) {
    std::string request;
    char buf[recog::kMaxRequest];
    for (;;) {
        // Asks only for the room left below kMaxRequest; the min keeps the request at 1 byte or
        // more, although the check below already returns before request reaches the buffer size.
        ssize_t n = ::recv(fd, buf, sizeof buf - std::min(request.size(), sizeof buf - 1), 0);
        if (n < 0 && errno == EINTR) continue;
        // On close or error the bytes gathered so far are returned; only a read with nothing
        // gathered yields the empty string that serve() takes as the end.
        if (n <= 0) return request;
        request.append(buf, static_cast<size_t>(n));
        if (request.size() >= recog::kMaxRequest) return request;
        pollfd p{fd, POLLIN, 0};
        // Waits 50 ms for more bytes; silence or a poll error ends the request, so two requests
        // sent closer together than that arrive as one.
        if (::poll(&p, 1, 50) <= 0) return request;
    }
}

// Runs on its own detached thread per connection, owns fd and closes it on leaving.
void serve(int fd, int number) {
    for (;;) {
        std::string request = read_request(fd);
        if (request.empty()) break;
        const auto* bytes = reinterpret_cast<const uint8_t*>(request.data());
        // At least one sample byte must follow the header; a shorter request is logged and
        // skipped, and the connection stays open.
        if (request.size() <= recog::kRequestHeader) {
            say("connection %d: request of %zu bytes is too short, not answered", number, request.size());
            continue;
        }
        const char kind = static_cast<char>(bytes[0]);
        // Bytes 1-2 hold the check value big-endian: 12h 34h give 1234h.
        const uint16_t check = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
        const std::string sample = request.substr(recog::kRequestHeader);
        const uint16_t sum = recog::check_value(bytes + recog::kRequestHeader, sample.size());
        // The sample is looked up only when the check value matches, so a mismatch is always
        // answered as not identified.
        auto found = sum == check ? g_enrolled.find(sample) : g_enrolled.end();
        const bool identified = found != g_enrolled.end();
        say("connection %d: request kind %c check %04X sample %zu bytes%s: %s %s", number, kind, check,
            sample.size(), sum == check ? "" : " (check value does not match the sample)",
            identified ? "identified" : "not identified", identified ? found->second.c_str() : "");
        // Silent mode logs the request but sends nothing, keeping the connection open.
        if (g_cfg.silent) continue;
        // The delay blocks only this connection's thread.
        if (g_cfg.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_cfg.delay_ms));
        uint8_t reply[recog::kFullReply];
        // wrong_check sends check + 1, which wraps FFFFh to 0; no matricula is passed when the
        // sample was not identified.
        recog::build_reply(g_cfg.wrong_check ? static_cast<uint16_t>(check + 1) : check,
                           identified ? found->second.c_str() : nullptr, reply);
        std::string answer(reinterpret_cast<const char*>(reply), sizeof reply);
        // A smaller size cuts the reply and a larger one pads it with blanks; size 0 leaves an
        // empty answer, which is never sent.
        if (g_cfg.size >= 0) answer.resize(static_cast<size_t>(g_cfg.size), ' ');
        // MSG_NOSIGNAL and the ignored SIGPIPE turn a closed peer into an error return, which ends
        // this connection.
        if (!answer.empty() && ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    say("connection %d closed", number);
    ::close(fd);
}

// The whole text must be a decimal number within [low, high]: "20x" and "" are refused.
bool parse_int(const char* text, int low, int high, int& out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

// Returns 0 when the options are usable, otherwise usage()'s 2; --help exits at once with 0.
int parse(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            usage(nullptr);
            std::exit(0);
        } else if (opt == "--silent") {
            g_cfg.silent = true;
        } else if (opt == "--wrong-check") {
            g_cfg.wrong_check = true;
        } else {
            // Every option other than the two flags takes the next argument as its value.
            if (i + 1 >= argc) return usage(("missing value for " + opt).c_str());
            const char* v = argv[++i];
            if (opt == "--samples") {
                g_cfg.samples_file = v;
            } else if (opt == "--bind") {
                g_cfg.bind = v;
            } else if (opt == "--log") {
                g_cfg.log_file = v;
            } else if (opt == "--port") {
                if (!parse_int(v, 1, 65535, g_cfg.port)) return usage("--port wants 1-65535");
            } else if (opt == "--delay") {
                if (!parse_int(v, 0, 3600000, g_cfg.delay_ms)) return usage("--delay wants milliseconds");
            } else if (opt == "--size") {
                if (!parse_int(v, 0, static_cast<int>(recog::kMaxReply), g_cfg.size)) return usage("--size wants 0-256");
            } else {
                return usage(("unknown option " + opt).c_str());
            }
        }
    }
    if (g_cfg.samples_file.empty()) return usage("--samples is required");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The log is opened before the samples are loaded, and g_enrolled is complete before any
    // thread starts, so the threads read it without a lock.
    if (int bad = parse(argc, argv)) return bad;
    if (!g_cfg.log_file.empty()) {
        g_log = std::fopen(g_cfg.log_file.c_str(), "a");
        if (!g_log) {
            std::fprintf(stderr, "tarvo-recog: cannot open %s\n", g_cfg.log_file.c_str());
            return 1;
        }
    }
    if (!load_samples(g_cfg.samples_file)) return 1;
    // Without this, a send to a closed peer could end the whole process instead of one connection.
    signal(SIGPIPE, SIG_IGN);

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(g_cfg.port));
    if (::inet_pton(AF_INET, g_cfg.bind.c_str(), &sa.sin_addr) != 1) return usage("--bind wants a dotted IPv4 address");
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener, 16) != 0) {
        std::fprintf(stderr, "tarvo-recog: cannot listen on %s:%d: %s\n", g_cfg.bind.c_str(), g_cfg.port,
                     std::strerror(errno));
        return 1;
    }
    say("tarvo-recog listening on %s:%d, %zu samples enrolled%s%s", g_cfg.bind.c_str(), g_cfg.port,
        g_enrolled.size(), g_cfg.silent ? ", silent" : "", g_cfg.wrong_check ? ", wrong check values" : "");
    // number goes up on every accept attempt, so connection numbers skip one after an EINTR or
    // ECONNABORTED.
    for (int number = 1;; ++number) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // Only an interrupted call or a connection aborted before accept is retried; any other
            // error stops the server with status 1.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "tarvo-recog: accept: %s\n", std::strerror(errno));
            return 1;
        }
        char from[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
        say("connection %d opened from %s:%u", number, from, ntohs(peer.sin_port));
        // The thread is detached and closes fd itself, and the loop never waits for it.
        std::thread(serve, fd, number).detach();
    }
}

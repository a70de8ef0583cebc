// tarvo-passwd: prints the two "user.cfg" lines (USR=, SEN=) for one database user.
//
//   tarvo-passwd USER [PASSWORD]
//
// Without PASSWORD the first line of standard input is the password. The
// scrambling key is the server's: TARVO_KEY when set to 95 characters, else the
// built-in one, so run this tool with the same TARVO_KEY as the server.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <string>

#include "core/params.h"

namespace {

// The server takes at most 99 characters of a "user.cfg" line.
constexpr size_t kMaxUser = 99 - 4;                   // after "USR="
constexpr size_t kMaxPassword = (99 - 4) / 2 - 1;     // hex pairs after "SEN=", less the start pair

constexpr int kBadInput = 2;

int usage() {
    std::fprintf(stderr,
                 "usage: tarvo-passwd USER [PASSWORD]\n"
                 "Prints the USR= and SEN= lines of user.cfg. Without PASSWORD the first\n"
                 "line of standard input is read. Uses TARVO_KEY like the server does.\n");
    return kBadInput;
}

// First line of standard input, without its line end; echo is off on a terminal.
bool read_password(std::string& password) {
    const bool tty = isatty(STDIN_FILENO) != 0;
    termios saved{};
    if (tty && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fprintf(stderr, "Password: ");
    }
    const bool ok = static_cast<bool>(std::getline(std::cin, password));
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    if (ok && !password.empty() && password.back() == '\r') password.pop_back();
    return ok;
}

// The name must come back whole from "USR=<name>": the value ends at a blank or tab.
bool valid_user(const std::string& user) {
    if (user.empty() || user.size() > kMaxUser) return false;
    for (const char c : user) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7F) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return usage();
    const std::string user = argv[1];
    if (!valid_user(user)) {
        std::fprintf(stderr, "tarvo-passwd: user name must be 1 to %zu characters without blanks "
                             "or control characters\n", kMaxUser);
        return kBadInput;
    }

    std::string password;
    if (argc == 3) {
        password = argv[2];
        std::fprintf(stderr, "tarvo-passwd: warning: a password given as an argument is visible "
                             "in the process list; prefer standard input\n");
    } else if (!read_password(password)) {
        password.clear();
    }

    if (password.empty()) {
        std::fprintf(stderr, "tarvo-passwd: empty password refused\n");
        return kBadInput;
    }
    if (password.size() > kMaxPassword) {
        std::fprintf(stderr, "tarvo-passwd: password longer than %zu characters refused\n",
                     kMaxPassword);
        return kBadInput;
    }
    if (password.find('\0') != std::string::npos) {
        std::fprintf(stderr, "tarvo-passwd: password with a zero byte refused\n");
        return kBadInput;
    }

    const std::string key = tarvo::descrambler_key();
    std::random_device random;
    const auto start = static_cast<uint8_t>(random() & 0xFF);
    const std::string scrambled = tarvo::scramble(password, key, start);
    if (tarvo::descramble(scrambled, key) != password) {
        std::fprintf(stderr, "tarvo-passwd: password cannot be stored in user.cfg\n");
        return kBadInput;
    }

    std::printf("USR=%s\nSEN=%s\n", user.c_str(), scrambled.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

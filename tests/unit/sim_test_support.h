// What the simulator's unit tests share: gtest printers for its types, a
// bare loopback listener standing in for the server, byte helpers and a fixed
// event time.
#pragma once
#include "sim/kelvo_sim.h"
#include "support/harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::sim {

// gtest finds these PrintTo overloads by argument lookup in tarvo::sim and uses them in failure
// messages. Printable ASCII is shown as is, and every other byte as \xHH.
inline void PrintTo(const Frame& f, std::ostream* os) {
    *os << "type " << int{f.type} << " body \"";
    for (unsigned char c : f.body) {
        if (c >= 0x20 && c < 0x7F) {
            *os << c;
        } else {
            char esc[8];
            // A carriage return prints as "\x0D": four characters and the NUL fit in eight.
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            *os << esc;
        }
    }
    *os << '"';
}

// Only fields that hold a value are printed, byte fields in hexadecimal.
inline void PrintTo(const AccessReply& r, std::ostream* os) {
    auto text = [os](const char* name, const std::optional<std::string>& v) {
        if (v) *os << ' ' << name << " \"" << ::testing::PrintToString(*v) << '"';
    };
    auto byte = [os](const char* name, std::optional<unsigned> v) {
        // std::dec puts the stream back to decimal for the fields that follow.
        if (v) *os << ' ' << name << " 0x" << std::hex << *v << std::dec;
    };
    byte("status1", r.status1);
    byte("status2", r.status2);
    byte("level", r.area_level);
    byte("flags", r.block_flags);
    text("password", r.password);
    text("message", r.message);
    text("templates1", r.templates1);
    text("templates2", r.templates2);
    byte("template-level", r.template_level);
    byte("flags2", r.block_flags2);
    text("daily", r.daily_message);
    byte("final", r.final_flags);
    *os << (r.complete ? " complete" : " incomplete") << ", " << r.raw.size() << " bytes";
}

inline void PrintTo(const NoticeAck& a, std::ostream* os) {
    *os << "access code " << int{a.access_code} << " flags 0x" << std::hex << int{a.flags} << std::dec
        << " message flag " << int{a.message_flag};
    if (a.message) *os << " message " << ::testing::PrintToString(*a.message);
    if (a.matricula) *os << " matricula " << *a.matricula;
    *os << (a.complete ? " complete" : " incomplete") << ", " << a.raw.size() << " bytes";
}

inline void PrintTo(const EventTime& t, std::ostream* os) {
    *os << t.hour << ':' << t.minute << ' ' << t.day << '/' << t.month << '/' << t.year;
}

using tarvo::test::hex;

// kWelcomeText followed by one NUL byte, which std::string(kWelcomeText) alone would stop before.
inline const std::string kWelcomeBody = std::string(kWelcomeText) + '\0';

// "57 10 08" -> the three bytes; spaces are ignored.
inline std::string unhex(std::string_view text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        // Value of one hex digit; | 0x20 folds 'A'-'F' to lower case, so "0a" and "0A" both give 0
        // and 10. Only hex digits and spaces are expected.
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            // Two digits make one byte, high half first: '5','7' gives 0x57. A last digit without
            // a partner is dropped.
            out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    return out;
}

inline const EventTime kMorning{8, 5, 15, 3, 24};   // 08:05 15/03/24, a Friday

// A loopback listener standing in for the server: accepts connections, reads
// whole frames and writes raw bytes.
class Listener {
public:
    Listener() {
        // The zeroed port lets the kernel choose one, read back by getsockname below. With
        // SOCK_CLOEXEC, processes that tests exec do not inherit the socket.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        // Closing the accepted connections lets their peers see them end.
        for (int c : peers_) ::close(c);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

    // The accepted connection, or -1; *peer gets its source address.
    int accept(std::string* peer = nullptr) {
        // Waits up to 5 s for a connection; a time-out or a failed accept gives -1, and such a
        // descriptor is not kept.
        if (!readable(fd_, std::chrono::seconds(5))) return -1;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
        if (c >= 0) peers_.push_back(c);
        if (peer) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
            *peer = text;
        }
        return c;
    }

    static bool readable(int fd, std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        // POLLIN also reports a closed connection, after which recv returns 0 and the reader
        // stops.
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

    // Exactly n bytes, or fewer when the connection ends or time runs out.
    static std::string read_bytes(int fd, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < n) {
            // The time left is worked out again each round, so all reads together stay within
            // limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds(0) || !readable(fd, left)) break;
            char buf[4096];
            // Asks for no more than the bytes still missing, so the next frame's bytes stay in the
            // socket.
            ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    static std::optional<Frame> read_frame(int fd) {
        std::string head = read_bytes(fd, kHeaderSize);
        if (head.size() != kHeaderSize || static_cast<uint8_t>(head[0]) != kSignature) return std::nullopt;
        // The 16-bit length at bytes 2 and 3 is little-endian and counts the header too: 0x10 0x00
        // means 16 bytes, and a length equal to kHeaderSize means an empty body.
        size_t length = static_cast<uint8_t>(head[2]) | size_t{static_cast<uint8_t>(head[3])} << 8;
        if (length < kHeaderSize) return std::nullopt;
        std::string body = read_bytes(fd, length - kHeaderSize);
        if (body.size() != length - kHeaderSize) return std::nullopt;
        return Frame{static_cast<uint8_t>(head[4]), body};
    }

    static void write(int fd, std::string_view bytes) {
        // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; a short send
        // fails the test and returns from write.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> peers_;
};

}  // namespace tarvo::sim

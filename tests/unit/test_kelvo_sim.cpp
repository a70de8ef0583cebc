// The terminal simulator's own logic: frame encoding and reassembly, address
// helpers, and a simulated terminal against a bare loopback listener written
// here (no server).
#include "sim/kelvo_sim.h"

#include "core/decode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace tarvo::sim {

// GoogleTest finds this overload by argument lookup in the frame's namespace and uses it in
// failure messages: the type as a number, then the body with printable ASCII as is and every other
// byte as \xNN, so binary bodies stay readable.
void PrintTo(const Frame& f, std::ostream* os) {
    *os << "type " << int{f.type} << " body \"";
    for (unsigned char c : f.body) {
        if (c >= 0x20 && c < 0x7F) {
            *os << c;
        } else {
            char esc[8];
            // Eight bytes hold "\xNN" plus the terminator; snprintf never writes past them.
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            *os << esc;
        }
    }
    *os << '"';
}

// Prints only the optional fields the decoder filled, bytes in hex and texts quoted, then whether
// the body was read to its end and its raw length.
void PrintTo(const AccessReply& r, std::ostream* os) {
    auto text = [os](const char* name, const std::optional<std::string>& v) {
        if (v) *os << ' ' << name << " \"" << ::testing::PrintToString(*v) << '"';
    };
    auto byte = [os](const char* name, std::optional<unsigned> v) {
        // The stream is switched back to decimal at once, so later numbers in the same message are
        // not printed in hex.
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

// The acknowledgement's three fixed bytes always print; the message and matricula only when
// present.
void PrintTo(const NoticeAck& a, std::ostream* os) {
    *os << "access code " << int{a.access_code} << " flags 0x" << std::hex << int{a.flags} << std::dec
        << " message flag " << int{a.message_flag};
    if (a.message) *os << " message " << ::testing::PrintToString(*a.message);
    if (a.matricula) *os << " matricula " << *a.matricula;
    *os << (a.complete ? " complete" : " incomplete") << ", " << a.raw.size() << " bytes";
}

// Hour:minute day/month/year, each as its plain number.
void PrintTo(const EventTime& t, std::ostream* os) {
    *os << t.hour << ':' << t.minute << ' ' << t.day << '/' << t.month << '/' << t.year;
}

namespace {

// Two uppercase hex digits and a space per byte; tests compare hex strings instead of raw bytes so
// a mismatch shows byte by byte. The trailing space stays, as the decoded event time check further
// down expects it.
std::string hex(std::string_view bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// The welcome body ends in exactly one NUL; is_welcome below refuses it both without the NUL and
// with a second one.
const std::string kWelcomeBody = std::string(kWelcomeText) + '\0';

// ---- encoding ---------------------------------------------------------------

TEST(KelvoSimFrame, EncodeLayout) {
    struct Case {
        uint8_t type;
        std::string body;
        std::string head;  // the six header bytes
    };
    const Case cases[] = {
        {kData, "V12", "\xCC\x00\x09\x00\x07\x00"s},
        {kEmpty, "", "\xCC\x00\x06\x00\x09\x00"s},
        {kHelloAlt, std::string(300, 'a'), "\xCC\x00\x32\x01\x0A\x00"s},  // 306: low byte first
        {kText, std::string(kMaxBody, 'z'), "\xCC\x00\x06\x08\x02\x00"s},  // 2054
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        const std::string frame = encode_frame(c.type, c.body);
        // The frame is always the body plus the header, nothing padded or cut.
        ASSERT_EQ(frame.size(), c.body.size() + kHeaderSize);
        EXPECT_EQ(hex(frame.substr(0, kHeaderSize)), hex(c.head));
        EXPECT_EQ(frame.substr(kHeaderSize), c.body);
    }
}

// frame_header writes whatever length it is given. encode_frame accepts bodies past kMaxBody while
// header plus body fits sixteen bits: 3000 + 6 = 3006 = 0x0BBE goes out as BE 0B, and one byte
// beyond 0xFFFF throws length_error.
TEST(KelvoSimFrame, HeaderCarriesAnyLengthButEncodeRefusesWhatTheFieldCannotHold) {
    EXPECT_EQ(hex(frame_header(kData, 3)), hex("\xCC\x00\x03\x00\x07\x00"s));
    EXPECT_EQ(hex(frame_header(0, 0xFFFF)), hex("\xCC\x00\xFF\xFF\x00\x00"s));
    // Oversized but encodable: the length stays truthful.
    EXPECT_EQ(hex(encode_frame(kData, std::string(3000, 'x')).substr(2, 2)), hex("\xBE\x0B"s));
    EXPECT_NO_THROW(encode_frame(kData, std::string(0xFFFF - kHeaderSize, 'x')));
    EXPECT_THROW(encode_frame(kData, std::string(0xFFFF - kHeaderSize + 1, 'x')), std::length_error);
}

// The body is a seven-character prefix, the address and a NUL; a second argument replaces the
// default prefix, and the address always starts at offset 7.
TEST(KelvoSimFrame, HelloPutsTheAddressFromCharacterEight) {
    const std::string body = hello_body("10.0.0.15");
    EXPECT_EQ(body, "KELVOSM10.0.0.15\0"s);
    EXPECT_EQ(body.substr(7, 9), "10.0.0.15");  // character 8, 1-based
    EXPECT_EQ(hello_body("192.168.100.200", "ABCDEFG"), "ABCDEFG192.168.100.200\0"s);
}

// With no capability the answer is the single "."; with one, its two bytes follow high byte first,
// so 0xABCD gives AB CD, unlike the header's length.
TEST(KelvoSimFrame, StartupAnswerAppendsTheCapabilityHighByteFirst) {
    EXPECT_EQ(startup_answer(), ".");
    EXPECT_EQ(startup_answer(0x0001), ".\x00\x01"s);
    EXPECT_EQ(startup_answer(0xABCD), ".\xAB\xCD"s);
}

// A welcome is a text frame whose body is the welcome text plus one NUL; its encoded size of 28 is
// 6 header bytes and a 22-byte body. with_action matches only text frames whose first byte is the
// letter, and action() of an empty body is NUL.
TEST(KelvoSimFrame, Predicates) {
    const Frame welcome{kText, kWelcomeBody};
    EXPECT_TRUE(is_welcome(welcome));
    EXPECT_FALSE(is_welcome({kText, std::string(kWelcomeText)}));  // no terminator
    EXPECT_FALSE(is_welcome({kData, kWelcomeBody}));
    EXPECT_FALSE(is_welcome({kText, kWelcomeBody + '\0'}));
    EXPECT_EQ(encode_frame(kText, kWelcomeBody).size(), 28u);

    EXPECT_TRUE(with_action('Y')({kText, "Y123"}));
    EXPECT_FALSE(with_action('Y')({kData, "Y123"}));
    EXPECT_FALSE(with_action('Y')({kText, ""}));
    EXPECT_FALSE(with_action('Y')({kText, "Z"}));
    EXPECT_TRUE(of_type(kEmpty)({kEmpty, ""}));
    EXPECT_FALSE(of_type(kEmpty)({kText, ""}));
    EXPECT_EQ(Frame({kText, ""}).action(), '\0');
}

// ---- addresses --------------------------------------------------------------

TEST(KelvoSimAddress, OffsetCarriesAcrossGroupsAndRejectsBadInput) {
    struct Case {
        const char* first;
        uint32_t n;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"10.0.0.1", 0, "10.0.0.1"},
        {"10.0.0.1", 14, "10.0.0.15"},
        {"10.0.0.255", 1, "10.0.1.0"},
        {"10.0.0.1", 999, "10.0.3.232"},
        {"10.255.255.255", 1, "11.0.0.0"},
        {"255.255.255.254", 1, "255.255.255.255"},
        {"255.255.255.255", 1, std::nullopt},
        {"10.0.0", 0, std::nullopt},
        {"10.0.0.256", 0, std::nullopt},
        {"010.000.000.015", 0, std::nullopt},
        {"terminal", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " + " + std::to_string(c.n));
        EXPECT_EQ(offset_address(c.first, c.n), c.want);
    }
}

TEST(KelvoSimAddress, LoopbackSourcesAreDistinctUsableAddresses) {
    EXPECT_EQ(loopback_source(0), "127.1.0.1");
    EXPECT_EQ(loopback_source(249), "127.1.0.250");
    EXPECT_EQ(loopback_source(250), "127.1.1.1");
    EXPECT_EQ(loopback_source(999), "127.1.3.250");
    std::set<std::string> seen;
    for (size_t i = 0; i < 70000; ++i) {
        const std::string s = loopback_source(i);
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, s.c_str(), &a), 1) << s;
        const uint32_t v = ntohl(a.s_addr);
        ASSERT_EQ(v >> 24, 127u) << s;
        ASSERT_NE(v & 0xFF, 0u) << s;
        ASSERT_NE(v & 0xFF, 255u) << s;
        ASSERT_TRUE(seen.insert(s).second) << "repeated " << s << " at " << i;
    }
}

// ---- reassembly -------------------------------------------------------------

std::vector<Frame> sample_frames() {
    return {
        {kText, kWelcomeBody},
        {kText, "."},
        {kEmpty, ""},
        {kText, std::string(kMaxBody, '\x5A')},
        {kText, "Y\x00\x01\xCC\x02"s},  // signature byte inside a body
    };
}

// Concatenates the encoded frames as one TCP stream would carry them.
std::string stream_of(const std::vector<Frame>& frames) {
    std::string s;
    for (const Frame& f : frames) s += encode_frame(f.type, f.body);
    return s;
}

// Calls next() until it returns nothing, collecting every complete frame buffered so far in
// arrival order.
std::vector<Frame> drain(FrameDecoder& d) {
    std::vector<Frame> out;
    while (std::optional<Frame> f = d.next()) out.push_back(std::move(*f));
    return out;
}

// One feed holding every sample frame yields them all, leaves no byte buffered and sets no error.
TEST(KelvoSimDecoder, SeveralFramesInOneRead) {
    FrameDecoder d;
    d.feed(stream_of(sample_frames()));
    EXPECT_EQ(drain(d), sample_frames());
    EXPECT_EQ(d.buffered(), 0u);
    EXPECT_EQ(d.error(), "");
}

TEST(KelvoSimDecoder, FramesSplitAtEveryPointComeOutWhole) {
    // Two frames, cut into two reads at every position; the big frame makes
    // sure a cut inside a long body is covered too.
    const std::vector<Frame> frames = {{kText, "Q12345"}, {kText, std::string(600, 'b')}, {kEmpty, ""}};
    const std::string stream = stream_of(frames);
    // Cuts run from 0 to the full size inclusive, so an empty first or second feed is covered as
    // well.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        FrameDecoder d;
        d.feed(std::string_view(stream).substr(0, cut));
        std::vector<Frame> got = drain(d);
        d.feed(std::string_view(stream).substr(cut));
        for (Frame& f : drain(d)) got.push_back(std::move(f));
        ASSERT_EQ(got, frames);
        ASSERT_EQ(d.buffered(), 0u);
    }
}

// Fed one byte at a time, the decoder must hold a partial header or body and release each frame
// only when its last byte arrives.
TEST(KelvoSimDecoder, ByteByByteHoldsThePartialFrame) {
    const std::string stream = stream_of(sample_frames());
    FrameDecoder d;
    std::vector<Frame> got;
    for (size_t i = 0; i < stream.size(); ++i) {
        d.feed(std::string_view(stream).substr(i, 1));
        for (Frame& f : drain(d)) got.push_back(std::move(f));
    }
    EXPECT_EQ(got, sample_frames());
    EXPECT_EQ(d.error(), "");

    // Eight of the frame's twelve bytes (six header, "ABCDEF") are held, not dropped, while next()
    // yields nothing.
    d.feed(encode_frame(kText, "ABCDEF").substr(0, 8));
    EXPECT_FALSE(d.next());
    EXPECT_EQ(d.buffered(), 8u);
}

// After a fault the decoder stays stopped: the frame fed behind it and any later feed produce
// nothing until reset() clears the error and the buffer. A zero length or one below the header is
// refused from the length alone, and four bytes are enough to show an oversized length, before the
// type byte arrives.
TEST(KelvoSimDecoder, BrokenStreamsAreReportedAsSoonAsTheHeaderShowsIt) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"bad signature", "\xCD\x00\x07\x00\x02\x00" "A"s},
        {"bad signature, one byte", "\x00"s},
        {"length below the header", frame_header(kText, 5) + "AB"},
        {"length zero", frame_header(kText, 0)},
        {"length above the largest frame", frame_header(kText, kMaxFrame + 1)},
        {"length field only, body not yet here", frame_header(kText, 3000).substr(0, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d;
        // A good frame before the fault still comes out; nothing after it.
        d.feed(encode_frame(kText, "ok"));
        d.feed(c.bytes);
        d.feed(encode_frame(kText, "after"));
        EXPECT_EQ(drain(d), (std::vector<Frame>{Frame{kText, "ok"}}));
        // The error is a non-empty text rather than a code, so only its presence is checked.
        EXPECT_NE(d.error(), "");
        d.feed(encode_frame(kText, "later"));
        EXPECT_FALSE(d.next());

        // reset() must drop the buffered fault bytes as well, or "fresh" would be parsed behind
        // them.
        d.reset();
        EXPECT_EQ(d.error(), "");
        d.feed(encode_frame(kText, "fresh"));
        EXPECT_EQ(drain(d), (std::vector<Frame>{Frame{kText, "fresh"}}));
    }
}

// kMaxFrame is the header plus kMaxBody; a frame of exactly that length is the upper edge that
// must still pass.
TEST(KelvoSimDecoder, LargestFrameIsAccepted) {
    FrameDecoder d;
    d.feed(frame_header(kText, kMaxFrame) + std::string(kMaxBody, 'm'));
    std::optional<Frame> f = d.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body.size(), kMaxBody);
    EXPECT_EQ(d.error(), "");
}

// ---- terminals against a bare listener --------------------------------------

// A loopback listener standing in for the server: accepts connections, reads
// whole frames and writes raw bytes.
class Listener {
public:
    // Binds port 0 on loopback so the kernel picks a free port, then reads it back with
    // getsockname; the backlog of 16 lets connections wait before accept is called.
    Listener() {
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
    // Closes every accepted connection, then the listening socket, so terminals see their peers go
    // when a test ends.
    ~Listener() {
        for (int c : peers_) ::close(c);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

    // The accepted connection, or -1; *peer gets its source address.
    int accept(std::string* peer = nullptr) {
        // Waits up to five seconds for a pending connection and returns -1 on time-out; accepted
        // sockets are recorded so the destructor closes them.
        if (!readable(fd_, 5s)) return -1;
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

    // True only when poll reports the socket ready within the limit; a time-out or a poll error
    // gives false.
    static bool readable(int fd, std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

    // Exactly n bytes, or fewer when the connection ends or time runs out.
    static std::string read_bytes(int fd, size_t n, std::chrono::milliseconds limit = 5s) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left <= 0ms || !readable(fd, left)) break;
            char buf[4096];
            ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    // Reads the six-byte header, checks the signature, takes the length from bytes 2 and 3 low
    // byte first and reads length − 6 body bytes. A short read, a wrong signature or a length
    // below the header yields nullopt, so callers can assert on it.
    static std::optional<Frame> read_frame(int fd) {
        std::string head = read_bytes(fd, kHeaderSize);
        if (head.size() != kHeaderSize || static_cast<uint8_t>(head[0]) != kSignature) return std::nullopt;
        size_t length = static_cast<uint8_t>(head[2]) | size_t{static_cast<uint8_t>(head[3])} << 8;
        if (length < kHeaderSize) return std::nullopt;
        std::string body = read_bytes(fd, length - kHeaderSize);
        if (body.size() != length - kHeaderSize) return std::nullopt;
        return Frame{static_cast<uint8_t>(head[4]), body};
    }

    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and the whole
    // buffer must go out in one send or the test fails.
    static void write(int fd, std::string_view bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    // Accepted descriptors owned by the listener and closed by its destructor.
    std::vector<int> peers_;
};

// With a start-up answer set, the terminal's responder answers the "." request with a data frame
// and consumes it; with nullopt the request is queued for wait_frame and nothing is written back.
// Either way two frames come in, the welcome and the request.
TEST(KelvoSimTerminal, HelloWelcomeAndStartupAnswerByConfiguration) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"plain", startup_answer()},
        {"with capability", startup_answer(0x0001)},
        {"wrong answer", "X"s},
        {"no answer", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener server;
        Fleet fleet;
        Terminal& t = fleet.add("10.0.0.15");
        t.set_startup_answer(c.answer);
        ASSERT_TRUE(t.connect("127.0.0.1", server.port())) << t.last_error();
        int s = server.accept();
        ASSERT_GE(s, 0);
        ASSERT_TRUE(t.send_hello(kHelloAlt));
        std::optional<Frame> hello = Listener::read_frame(s);
        ASSERT_TRUE(hello);
        // send_hello takes the frame type as argument; the body carries the address given to
        // fleet.add.
        EXPECT_EQ(*hello, (Frame{kHelloAlt, "KELVOSM10.0.0.15\0"s}));

        // Welcome and request go out in one write, so the terminal must split them itself.
        Listener::write(s, encode_frame(kText, kWelcomeBody) + encode_frame(kText, "."));
        EXPECT_TRUE(t.wait_welcome(2s));
        EXPECT_TRUE(t.welcomed());
        if (c.answer) {
            std::optional<Frame> answer = Listener::read_frame(s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer, (Frame{kData, *c.answer}));
            EXPECT_TRUE(t.startup_requested());
            EXPECT_TRUE(t.take_frames().empty());  // the request was taken by the responder
            // frames_out counts the hello and the automatic answer.
            EXPECT_EQ(t.counters().frames_out, 2u);
        } else {
            std::optional<Frame> request = t.wait_frame(2s, with_action('.'));
            ASSERT_TRUE(request);
            EXPECT_EQ(request->body, ".");
            // With no answer configured, nothing reaches the server within 100 ms and only the
            // hello was counted.
            EXPECT_FALSE(Listener::readable(s, 100ms));
            EXPECT_EQ(t.counters().frames_out, 1u);
        }
        EXPECT_EQ(t.counters().frames_in, 2u);
        EXPECT_EQ(t.protocol_error(), "");
    }
}

// The first frame goes out in five pieces cut at bytes 1, 3, 5 and 9 with pauses, so the terminal
// reads a partial header and then a partial body; its tail arrives together with two more frames.
// The fourth wait shows no extra frame was made of the pieces.
TEST(KelvoSimTerminal, FramesInPiecesAndTogetherArriveWholeAndInOrder) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);

    const std::string first = encode_frame(kText, "Y0123456789");
    size_t from = 0;
    for (size_t cut : {1u, 3u, 5u, 9u}) {
        Listener::write(s, first.substr(from, cut - from));
        from = cut;
        std::this_thread::sleep_for(20ms);
    }
    Listener::write(s, first.substr(from) + encode_frame(kEmpty, "") + encode_frame(kText, "Z9"));

    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "Y0123456789"}));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kEmpty, ""}));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "Z9"}));
    EXPECT_FALSE(t.wait_frame(50ms));
}

// A predicate skips non-matching frames without removing them: B1 is taken first, and A1 and B2
// then come out in their original order.
TEST(KelvoSimTerminal, WaitFrameTakesTheFirstMatchAndLeavesTheRest) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    Listener::write(s, encode_frame(kText, "A1") + encode_frame(kText, "B1") + encode_frame(kText, "B2"));
    EXPECT_EQ(t.wait_frame(2s, with_action('B')), (Frame{kText, "B1"}));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "A1"}));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "B2"}));
}

// Offsets 2, 6 and 20 cut the 47-byte frame (41-byte body plus header) into four pieces with three
// 60 ms pauses, hence at least 180 ms; the listener must still receive the exact bytes, and
// bytes_out counts them once.
TEST(KelvoSimTerminal, PiecesAreSentWithPausesAndArriveIntact) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    const std::string frame = encode_frame(kData, "V" + std::string(40, '7'));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.send_in_pieces(frame, {2, 6, 20}, 60ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 180ms);
    EXPECT_EQ(Listener::read_bytes(s, frame.size()), frame);
    EXPECT_EQ(t.counters().bytes_out, frame.size());
}

// The B responder blocks the poller until released, so 2000 frames, the welcome and the end of
// stream pile up in the socket. After release the terminal must deliver every frame before
// reporting the close: the welcome is seen, the 2000 Q frames are queued, and B was consumed by
// its responder.
TEST(KelvoSimTerminal, ServerCloseIsSeenAfterTheFramesBeforeIt) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    // Holds the poller so that the frames and the end of the stream below are
    // all waiting when it reads again.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    t.on_action('B', [released](Terminal&, const Frame&) {
        released.wait();
        return true;
    });
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    Listener::write(s, encode_frame(kText, "B"));
    std::string tail;
    for (int i = 0; i < 2000; ++i) tail += encode_frame(kText, "Q" + std::to_string(i));
    Listener::write(s, tail + encode_frame(kText, kWelcomeBody));
    ::shutdown(s, SHUT_RDWR);
    // The pause lets the data and the shutdown reach the terminal's socket before the poller
    // resumes.
    std::this_thread::sleep_for(50ms);
    release.set_value();

    ASSERT_TRUE(t.wait_closed(2s));
    EXPECT_TRUE(t.wait_welcome(0ms));  // the refusal text is there as soon as the close is
    EXPECT_EQ(t.take_frames().size(), 2000u);
    EXPECT_TRUE(t.closed_by_server());
    EXPECT_EQ(t.counters().closed_by_server, 1u);
    // wait_frame on a closed terminal with an empty queue returns at once rather than after five
    // seconds, and sending after the close fails.
    EXPECT_FALSE(t.wait_frame(5s));  // returns at once: nothing more can come
    EXPECT_FALSE(t.send_data("V"));
}

// close() from the terminal's side marks it closed but not closed by the server, and the listener
// reads end of stream: read_bytes returns empty as soon as recv reports it.
TEST(KelvoSimTerminal, OwnCloseIsNotAServerClose) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    t.close();
    EXPECT_TRUE(t.closed());
    EXPECT_FALSE(t.closed_by_server());
    EXPECT_EQ(Listener::read_bytes(s, 1, 2s), "");  // end of stream
}

// The first session ends with a header announcing length 1, below the six header bytes, so a
// protocol error is recorded before the close. Reconnecting clears the welcome, the server-close
// flag, the error and the queue, while counters keep adding across sessions: two connections, one
// server close.
TEST(KelvoSimTerminal, ReconnectStartsAFreshSession) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s1 = server.accept();
    ASSERT_GE(s1, 0);
    Listener::write(s1, encode_frame(kText, kWelcomeBody) + encode_frame(kText, "Q") + frame_header(kText, 1));
    ASSERT_TRUE(t.wait_frame(2s, with_action('Q')));
    ::shutdown(s1, SHUT_RDWR);
    ASSERT_TRUE(t.wait_closed(2s));
    EXPECT_NE(t.protocol_error(), "");

    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s2 = server.accept();
    ASSERT_GE(s2, 0);
    EXPECT_FALSE(t.welcomed());
    EXPECT_FALSE(t.closed_by_server());
    EXPECT_EQ(t.protocol_error(), "");
    EXPECT_TRUE(t.take_frames().empty());
    Listener::write(s2, encode_frame(kText, "R"));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "R"}));
    EXPECT_EQ(t.counters().connections, 2u);
    EXPECT_EQ(t.counters().closed_by_server, 1u);
}

// Three faults: signature 0x55, a length one past kMaxFrame followed by its whole body, and a
// length of 4. The error is set by the poller, so the loop polls for it up to 200 × 10 ms, two
// seconds; afterwards no further frame comes out.
TEST(KelvoSimTerminal, MalformedInputIsAProtocolError) {
    const std::string cases[] = {
        "\x55\x00\x07\x00\x02\x00" "A"s,
        frame_header(kText, kMaxFrame + 1) + std::string(kMaxFrame - kHeaderSize + 1, 'x'),
        frame_header(kText, 4),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(hex(bytes.substr(0, kHeaderSize)));
        Listener server;
        Fleet fleet;
        Terminal& t = fleet.add();
        ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
        int s = server.accept();
        ASSERT_GE(s, 0);
        Listener::write(s, encode_frame(kText, "ok") + bytes);
        EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "ok"}));
        for (int i = 0; i < 200 && t.protocol_error().empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_NE(t.protocol_error(), "");
        EXPECT_FALSE(t.wait_frame(100ms));
    }
}

// A terminal's own action responders go before the fleet's, and a responder returning false
// declines, leaving the frame queued. frames_in counts both frames, answered or queued.
TEST(KelvoSimTerminal, ResponderOrderTerminalThenFleetAndDeclinedFramesAreQueued) {
    Listener server;
    Fleet fleet;
    fleet.on_action('Q', [](Terminal& t, const Frame&) { return t.send_data("q-fleet"); });
    Terminal& own = fleet.add("10.0.0.1");
    Terminal& shared = fleet.add("10.0.0.2");
    own.on_action('Q', [](Terminal& t, const Frame&) { return t.send_data("q-own"); });
    own.on_action('P', [](Terminal&, const Frame&) { return false; });  // looks, does not take

    for (Terminal* t : {&own, &shared}) {
        SCOPED_TRACE(t->options().address);
        ASSERT_TRUE(t->connect("127.0.0.1", server.port()));
        int s = server.accept();
        ASSERT_GE(s, 0);
        Listener::write(s, encode_frame(kText, "Q1") + encode_frame(kText, "P1"));
        std::optional<Frame> reply = Listener::read_frame(s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, t == &own ? "q-own" : "q-fleet");
        EXPECT_EQ(t->wait_frame(2s), (Frame{kText, "P1"}));
        EXPECT_EQ(t->counters().frames_in, 2u);
    }

    // Removing the terminal's own responder falls back to the fleet's.
    own.on_action('Q', nullptr);
    own.close();
    ASSERT_TRUE(own.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    Listener::write(s, encode_frame(kText, "Q2"));
    std::optional<Frame> reply = Listener::read_frame(s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "q-fleet");
}

TEST(KelvoSimTerminal, BindsTheChosenSourceAddress) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add("10.0.0.1", loopback_source(5));
    ASSERT_TRUE(t.connect("127.0.0.1", server.port())) << t.last_error();
    std::string peer;
    ASSERT_GE(server.accept(&peer), 0);
    EXPECT_EQ(peer, "127.1.0.6");
}

// The listener's scope ends at once, closing its port. A failed connect leaves the terminal
// closed, not closed by the server, with a reason, and sending afterwards fails. A source address
// not on this machine makes start_connect fail at once.
TEST(KelvoSimTerminal, FailedConnectLeavesItClosedWithAReason) {
    int port = 0;
    {
        Listener gone;  // a port that nothing listens on any more
        port = gone.port();
    }
    Fleet fleet;
    Terminal& t = fleet.add();
    EXPECT_FALSE(t.connect("127.0.0.1", static_cast<uint16_t>(port), 2s));
    EXPECT_TRUE(t.closed());
    EXPECT_FALSE(t.closed_by_server());
    EXPECT_NE(t.last_error(), "");
    EXPECT_FALSE(t.send_hello());

    Terminal& bad = fleet.add("10.0.0.2", "10.255.255.1");  // not an address of this machine
    EXPECT_FALSE(bad.start_connect("127.0.0.1", static_cast<uint16_t>(port)));
    EXPECT_NE(bad.last_error(), "");
    EXPECT_TRUE(bad.closed());
}

// start_connect returns before the connection is made; a hello sent in between must be held and
// written once it is, with the default type kHello and the terminal's address in the body.
TEST(KelvoSimTerminal, SentBeforeTheConnectCompletesGoesOutOnceConnected) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add("10.0.0.7");
    ASSERT_TRUE(t.start_connect("127.0.0.1", server.port()));
    ASSERT_TRUE(t.send_hello());
    int s = server.accept();
    ASSERT_GE(s, 0);
    EXPECT_EQ(Listener::read_frame(s), (Frame{kHello, hello_body("10.0.0.7")}));
}

// Two hundred terminals with distinct addresses and sources share the fleet's one poller. Each is
// accepted right after it starts to connect, so socket i belongs to terminal i, and fleet[i]
// indexes terminals in the order added. Each must answer "." with the default start-up answer.
TEST(KelvoSimFleet, ManyTerminalsOnOnePoller) {
    constexpr size_t kCount = 200;
    Listener server;
    Fleet fleet;
    std::vector<int> sockets;
    for (size_t i = 0; i < kCount; ++i) {
        Terminal& t = fleet.add(*offset_address("10.0.0.1", static_cast<uint32_t>(i)), loopback_source(i));
        ASSERT_TRUE(t.start_connect("127.0.0.1", server.port())) << t.last_error();
        ASSERT_TRUE(t.send_hello());
        int s = server.accept();
        ASSERT_GE(s, 0);
        sockets.push_back(s);
    }
    for (size_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(Listener::read_frame(sockets[i]),
                  (Frame{kHello, hello_body(*offset_address("10.0.0.1", static_cast<uint32_t>(i)))}));
        Listener::write(sockets[i], encode_frame(kText, kWelcomeBody) + encode_frame(kText, "."));
    }
    for (size_t i = 0; i < kCount; ++i) {
        ASSERT_TRUE(fleet[i].wait_welcome(5s)) << i;
        ASSERT_EQ(Listener::read_frame(sockets[i]), (Frame{kData, "."})) << i;
    }
    EXPECT_EQ(fleet.size(), kCount);
}

// ---- default responder ------------------------------------------------------

TEST(KelvoSimResponder, AnswerCommandAnswersCommandsAndLeavesTheRestQueued) {
    struct Case {
        Frame in;
        std::optional<std::string> answer;  // body of the type-7 answer; nullopt: queued
    };
    const Case cases[] = {
        {{kText, "a"}, "aOK"},
        {{kText, "g0"}, "gOK"},
        {{kText, "B\x30\x01\x02"s}, "BOK"},
        {{kText, "{\x01\x24\x03\x15\x08\x00\x00"s}, "{OK"},
        {{kText, "%"}, "%OK"},
        {{kText, "."}, "."},  // the start-up answer, not ".OK"
        {{kText, "Y\x32\x00\x99\x00\x00\x00"s}, std::nullopt},
        {{kText, "Z"}, std::nullopt},
        {{kText, "J\x01\x00\x00"s}, std::nullopt},
        {{kText, "V123"}, std::nullopt},  // would come back as a badge
        {{kText, "W"}, std::nullopt},
        {{kText, "E"}, std::nullopt},
        {{kText, kWelcomeBody}, std::nullopt},
        {{kEmpty, ""}, std::nullopt},
    };
    Listener server;
    Fleet fleet;
    fleet.set_default_responder(answer_command);
    fleet.on_action(kStartupAction, nullptr);  // so that "." reaches answer_command too
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        Listener::write(s, encode_frame(c.in.type, c.in.body));
        if (c.answer) {
            EXPECT_EQ(Listener::read_frame(s), (Frame{kData, *c.answer}));
        } else {
            EXPECT_EQ(t.wait_frame(2s), c.in);
            EXPECT_FALSE(Listener::readable(s, 50ms));
        }
    }
    // Every declined frame was taken by its own wait_frame, so none is left over.
    EXPECT_TRUE(t.take_frames().empty());

    // Without it the start-up request stays queued too.
    t.set_startup_answer(std::nullopt);
    Listener::write(s, encode_frame(kText, "."));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "."}));
    EXPECT_FALSE(Listener::readable(s, 50ms));
}

// The order is the terminal's action responder, the fleet's action responder, the terminal's
// default, then the fleet's default. So own answers P itself, Q from the fleet despite its own
// default, and R from its default; plain, with no responders of its own, gets the fleet's Q and
// answer_command for the rest.
TEST(KelvoSimResponder, SpecificRespondersGoFirstThenTheTerminalsDefaultThenTheFleets) {
    Listener server;
    Fleet fleet;
    fleet.on_action('Q', [](Terminal& t, const Frame&) { return t.send_data("q-fleet"); });
    fleet.set_default_responder(answer_command);
    Terminal& own = fleet.add("10.0.0.1");
    Terminal& plain = fleet.add("10.0.0.2");
    own.set_default_responder([](Terminal& t, const Frame& f) { return t.send_data("own-" + f.body); });
    own.on_action('P', [](Terminal& t, const Frame&) { return t.send_data("p-own"); });

    struct Case {
        Terminal* terminal;
        std::string command;
        std::string answer;
    };
    const Case cases[] = {
        {&own, "P1", "p-own"},   {&own, "Q1", "q-fleet"},   {&own, "R1", "own-R1"},
        {&plain, "P1", "POK"},   {&plain, "Q1", "q-fleet"}, {&plain, "R1", "ROK"},
    };
    // Cases name terminals, so each terminal's accepted socket is kept by pointer.
    std::map<Terminal*, int> sockets;
    for (Terminal* t : {&own, &plain}) {
        ASSERT_TRUE(t->connect("127.0.0.1", server.port()));
        sockets[t] = server.accept();
        ASSERT_GE(sockets[t], 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal->options().address + " " + c.command);
        Listener::write(sockets[c.terminal], encode_frame(kText, c.command));
        EXPECT_EQ(Listener::read_frame(sockets[c.terminal]), (Frame{kData, c.answer}));
    }

    // A default that declines leaves the frame queued; it is not passed on.
    own.set_default_responder([](Terminal&, const Frame&) { return false; });
    Listener::write(sockets[&own], encode_frame(kText, "R2"));
    EXPECT_EQ(own.wait_frame(2s), (Frame{kText, "R2"}));
    EXPECT_FALSE(Listener::readable(sockets[&own], 50ms));

    // Removed, the fleet's default answers.
    own.set_default_responder(nullptr);
    Listener::write(sockets[&own], encode_frame(kText, "R3"));
    EXPECT_EQ(Listener::read_frame(sockets[&own]), (Frame{kData, "ROK"}));

    // With no default at all, commands are queued.
    fleet.set_default_responder(nullptr);
    Listener::write(sockets[&plain], encode_frame(kText, "R4"));
    EXPECT_EQ(plain.wait_frame(2s), (Frame{kText, "R4"}));
    EXPECT_FALSE(Listener::readable(sockets[&plain], 50ms));
}

// ---- badge message ----------------------------------------------------------

TEST(KelvoSimBadge, BodyLayout) {
    struct Case {
        const char* name;
        BadgeOptions options;
        std::string matricula;  // offsets 1-6
        uint8_t flags;          // offset 7
        std::string time;       // offsets 8-12
    };
    // Wraps the five fields as an optional time, in the order hour, minute, day, month, two-digit
    // year.
    auto at = [](unsigned h, unsigned mi, unsigned d, unsigned mo, unsigned y) {
        return std::optional<EventTime>(EventTime{h, mi, d, mo, y});
    };
    // With weekday nullopt it comes from the date, counting Sunday as 1 and Saturday as 7: Friday
    // gives 6, Saturday with exit gives 0x47, and 29/02/23, which is no date, gives 0.
    const Case cases[] = {
        {"all digits distinct, weekday only",
         {123456789012, 6u, false, false, false, Direction::entry, false, at(8, 5, 15, 3, 24), ""},
         "\x12\x34\x56\x78\x90\x12"s, 0x06, "\x08\x05\x15\x03\x24"s},
        {"every flag, no weekday",
         {0, 0u, true, true, true, Direction::exit, true, at(23, 59, 31, 12, 99), ""},
         "\x00\x00\x00\x00\x00\x00"s, 0xF8, "\x23\x59\x31\x12\x99"s},
        {"largest matricula, Saturday, finger",
         {999999999999, 7u, false, false, false, Direction::entry, true, at(0, 0, 1, 1, 0), ""},
         "\x99\x99\x99\x99\x99\x99"s, 0x87, "\x00\x00\x01\x01\x00"s},
        {"small matricula right-aligned, exit on Sunday",
         {42, 1u, false, false, false, Direction::exit, false, at(12, 30, 9, 10, 7), ""},
         "\x00\x00\x00\x00\x00\x42"s, 0x41, "\x12\x30\x09\x10\x07"s},
        {"password and break check",
         {100000000001, 3u, true, true, false, Direction::entry, false, at(7, 0, 2, 2, 26), ""},
         "\x10\x00\x00\x00\x00\x01"s, 0x1B, "\x07\x00\x02\x02\x26"s},
        {"template flag alone",
         {5, 2u, false, false, true, Direction::entry, false, at(19, 45, 28, 2, 25), ""},
         "\x00\x00\x00\x00\x00\x05"s, 0x22, "\x19\x45\x28\x02\x25"s},
        // The weekday of the date when none is given: 15/03/2024 was a Friday,
        // 01/01/2000 a Saturday, 03/03/2030 a Sunday; no such date gives 0.
        {"weekday from a Friday", {1, std::nullopt, false, false, false, Direction::entry, false,
                                   at(8, 5, 15, 3, 24), ""},
         "\x00\x00\x00\x00\x00\x01"s, 0x06, "\x08\x05\x15\x03\x24"s},
        {"weekday from a Saturday", {1, std::nullopt, false, false, false, Direction::exit, false,
                                     at(0, 0, 1, 1, 0), ""},
         "\x00\x00\x00\x00\x00\x01"s, 0x47, "\x00\x00\x01\x01\x00"s},
        {"weekday from a Sunday", {1, std::nullopt, false, false, false, Direction::entry, false,
                                   at(6, 0, 3, 3, 30), ""},
         "\x00\x00\x00\x00\x00\x01"s, 0x01, "\x06\x00\x03\x03\x30"s},
        {"weekday of no date", {1, std::nullopt, false, false, false, Direction::entry, false,
                                at(6, 0, 29, 2, 23), ""},
         "\x00\x00\x00\x00\x00\x01"s, 0x00, "\x06\x00\x29\x02\x23"s},
        // Times no clock shows still fit the layout and go out as they are.
        {"hour 24, month 13", {1, 0u, false, false, false, Direction::entry, false, at(24, 60, 0, 13, 0), ""},
         "\x00\x00\x00\x00\x00\x01"s, 0x00, "\x24\x60\x00\x13\x00"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = badge_body(c.options);
        // kBadgeFixedSize is the 13 bytes 1 + 6 + 1 + 5; with no items nothing follows.
        ASSERT_EQ(body.size(), kBadgeFixedSize);
        EXPECT_EQ(body[0], 'V');
        EXPECT_EQ(hex(body.substr(1, 6)), hex(c.matricula));
        EXPECT_EQ(hex(body.substr(7, 1)), hex(std::string(1, static_cast<char>(c.flags))));
        EXPECT_EQ(hex(body.substr(8, 5)), hex(c.time));
    }
}

// Items follow the thirteen fixed bytes byte for byte, with no length or separator added.
TEST(KelvoSimBadge, ItemsFollowTheFixedPartUntouched) {
    const std::string items = "\xFA\x05\xA2\x00\x31\xFB\x12\x34\x56\x78\x90\x12\x00"s;
    BadgeOptions o;
    o.matricula = 7;
    o.weekday = 2;
    o.time = EventTime{10, 0, 1, 6, 25};
    o.items = items;
    const std::string body = badge_body(o);
    EXPECT_EQ(hex(body), hex("V\x00\x00\x00\x00\x00\x07\x02\x10\x00\x01\x06\x25"s + items));
}

// badge_body({}) reads the clock itself, so bodies are also built for the times just before and
// after the call, and either one is accepted; only offset 7 on, the flags and time, is compared.
// Up to three attempts are made.
TEST(KelvoSimBadge, DefaultEventTimeIsTheLocalTimeNow) {
    // Either side of a minute change is accepted.
    std::set<std::string> want;
    for (int tries = 0; tries < 3; ++tries) {
        want.clear();
        const std::time_t before = std::time(nullptr);
        const std::string body = badge_body({});
        const std::time_t after = std::time(nullptr);
        for (std::time_t when : {before, after}) {
            const EventTime t = local_event_time(when);
            BadgeOptions fixed;
            fixed.time = t;
            want.insert(hex(badge_body(fixed).substr(7)));
        }
        if (want.count(hex(body.substr(7)))) return;
    }
    FAIL() << "event time not taken from the clock";
}

// Month 2 counted from 0 comes back as 3, and year 124 after 1900 as the two digits 24; tm_isdst
// −1 lets mktime decide daylight saving.
TEST(KelvoSimBadge, LocalEventTimeTakesTheCalendarFields) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 15;
    tm.tm_hour = 8;
    tm.tm_min = 5;
    tm.tm_isdst = -1;
    EXPECT_EQ(local_event_time(std::mktime(&tm)), (EventTime{8, 5, 15, 3, 24}));
}

// Each refused value needs more digits than its place holds: thirteen matricula digits,
// three-digit time parts, a four-digit year, or a weekday above 7. All must throw invalid_argument
// rather than be cut; twelve nines is the largest matricula that passes.
TEST(KelvoSimBadge, ValuesTheLayoutCannotCarryAreRefused) {
    struct Case {
        const char* name;
        BadgeOptions options;
    };
    const EventTime ok{8, 5, 15, 3, 24};
    auto with = [&](auto change) {
        BadgeOptions o;
        o.time = ok;
        change(o);
        return o;
    };
    const Case cases[] = {
        {"13-digit matricula", with([](BadgeOptions& o) { o.matricula = 1'000'000'000'000; })},
        {"weekday 8", with([](BadgeOptions& o) { o.weekday = 8; })},
        {"hour 100", with([](BadgeOptions& o) { o.time->hour = 100; })},
        {"minute 100", with([](BadgeOptions& o) { o.time->minute = 100; })},
        {"day 100", with([](BadgeOptions& o) { o.time->day = 100; })},
        {"month 100", with([](BadgeOptions& o) { o.time->month = 100; })},
        {"four-digit year", with([](BadgeOptions& o) { o.time->year = 2024; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(badge_body(c.options), std::invalid_argument);
    }
    EXPECT_NO_THROW(badge_body(with([](BadgeOptions& o) { o.matricula = 999'999'999'999; })));
}

// ---- access reply -----------------------------------------------------------

TEST(KelvoSimReply, TemplateSetSizeByTechnology) {
    const std::pair<char, std::optional<size_t>> cases[] = {
        {'1', 9},   {'2', 348}, {'3', 0},   {'4', 413},          {'5', 0},
        {'6', 413}, {'7', 0},   {'8', 413}, {'0', std::nullopt}, {'9', std::nullopt},
    };
    for (auto [tech, size] : cases) EXPECT_EQ(template_set_size(tech), size) << tech;
}

// Five fixed bytes ('Y', status 1, status 2, area level, block flags) are followed by the blocks
// the flags announce: 0x01 a three-byte BCD password, 0x02 a 32-byte message, 0x04 and 0x08 the
// two template sets, then a level byte when either set was announced, a second flags byte, a
// 32-byte daily message when its bit 0x01 is set, and a final flags byte.
TEST(KelvoSimReply, DecodesHandBuiltBodies) {
    const std::string message(32, 'm');
    const std::string daily = "Bom dia" + std::string(25, ' ');
    const std::string set1 = "\x01\x02\x03\x04\x05\x06\x07\x08\x09"s;
    const std::string set2 = "\xA1\xA2\xA3\xA4\xA5\xA6\xA7\xA8\xA9"s;
    // Status 0x3A: listed, group passed, valid, lookup status 2; all blocks.
    const std::string full =
        "Y\x3A\x40\x05\x3F"s + "\x12\x34\x56"s + message + set1 + set2 + "\x03"s + "\x01"s + daily + "\x2A"s;

    struct Case {
        const char* name;
        Frame frame;
        std::optional<size_t> template_size;
        AccessReply want;  // raw is filled in from the frame
    };
    // Builds the fixed part; with copies a reply and applies one change, so each case states only
    // its differences.
    auto reply = [](uint8_t s1, uint8_t s2, uint8_t level, uint8_t flags) {
        AccessReply r;
        r.status1 = s1;
        r.status2 = s2;
        r.area_level = level;
        r.block_flags = flags;
        return r;
    };
    auto with = [](AccessReply r, auto change) {
        change(r);
        return r;
    };
    const AccessReply full_head = with(reply(0x3A, 0x40, 0x05, 0x3F), [&](AccessReply& r) {
        r.password = "123456";
        r.message = message;
    });
    // Without a set size, decoding stops before the template sets but keeps the password and
    // message. A block cut short, such as 31 of 32 message bytes or an announced daily message
    // with nothing after it, is left unset and the reply incomplete; complete is true only when
    // the body ends right after the final flags.
    const Case cases[] = {
        {"short, not registered", {kText, "Y\x32\x00\x99\x00\x00\x00"s}, std::nullopt,
         with(reply(0x32, 0, 0x99, 0), [](AccessReply& r) {
             r.block_flags2 = 0;
             r.final_flags = 0;
             r.complete = true;
         })},
        {"short, finger not recognised, byte 6 set", {kText, "Y\x32\x00\x00\x00\x00\x80"s}, std::nullopt,
         with(reply(0x32, 0, 0, 0), [](AccessReply& r) {
             r.block_flags2 = 0;
             r.final_flags = 0x80;
             r.complete = true;
         })},
        {"short with an empty password block", {kText, "Y\x32\x08\x00\x01\x00\x00\x00\x00\x00"s}, std::nullopt,
         with(reply(0x32, 0x08, 0, 0x01), [](AccessReply& r) {
             r.password = "000000";
             r.block_flags2 = 0;
             r.final_flags = 0;
             r.complete = true;
         })},
        {"every block, set size known", {kText, full}, 9, with(full_head, [&](AccessReply& r) {
             r.templates1 = set1;
             r.templates2 = set2;
             r.template_level = 3;
             r.block_flags2 = 1;
             r.daily_message = daily;
             r.final_flags = 0x2A;
             r.complete = true;
         })},
        {"every block, set size unknown", {kText, full}, std::nullopt, full_head},
        {"template bits with empty sets",
         {kText, "Y\x00\x00\x99\x0C\x01\x00\x10"s}, 0, with(reply(0, 0, 0x99, 0x0C), [](AccessReply& r) {
             r.templates1 = "";
             r.templates2 = "";
             r.template_level = 1;
             r.block_flags2 = 0;
             r.final_flags = 0x10;
             r.complete = true;
         })},
        {"only set 2", {kText, "Y\x00\x00\x99\x08"s + set2 + "\x02\x00\x00"s}, 9,
         with(reply(0, 0, 0x99, 0x08), [&](AccessReply& r) {
             r.templates2 = set2;
             r.template_level = 2;
             r.block_flags2 = 0;
             r.final_flags = 0;
             r.complete = true;
         })},
        {"message cut short", {kText, "Y\x00\x00\x99\x02"s + message.substr(0, 31)}, std::nullopt,
         reply(0, 0, 0x99, 0x02)},
        {"daily message announced, body ends", {kText, "Y\x00\x00\x99\x00\x01"s}, std::nullopt,
         with(reply(0, 0, 0x99, 0), [](AccessReply& r) { r.block_flags2 = 1; })},
        {"fixed part only", {kText, "Y\x30\x00\x99\x00"s}, std::nullopt, reply(0x30, 0, 0x99, 0)},
        {"a byte too many", {kText, "Y\x30\x00\x99\x00\x00\x00\x00"s}, std::nullopt,
         with(reply(0x30, 0, 0x99, 0), [](AccessReply& r) {
             r.block_flags2 = 0;
             r.final_flags = 0;
         })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // decode_reply keeps the whole body in raw, so each expectation copies it in.
        AccessReply want = c.want;
        want.raw = c.frame.body;
        EXPECT_EQ(decode_reply(c.frame, c.template_size), want);
    }
}

// The lookup status is status 1's low two bits (0x3B gives 3, 0xFD gives 1), and the function key
// permission is bits 4 and 5 of the block flags (0x30 gives 3, 0xCF gives 0).
TEST(KelvoSimReply, StatusHelpers) {
    struct Case {
        uint8_t status1, block_flags;
        uint8_t lookup_status;
        unsigned permission;
    };
    const Case cases[] = {
        {0x00, 0x00, 0, 0}, {0x32, 0x10, 2, 1}, {0x3B, 0x20, 3, 2}, {0xFD, 0x30, 1, 3}, {0x04, 0xCF, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status1);
        std::optional<AccessReply> r =
            decode_reply({kText, "Y"s + char(c.status1) + '\0' + '\x99' + char(c.block_flags)});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->lookup_status(), c.lookup_status);
        EXPECT_EQ(r->function_key_permission(), c.permission);
    }
}

// Only a text frame starting with 'Y' and at least five bytes long is a reply; a data frame with
// the same body, another letter, four bytes, an empty body and the welcome all give nullopt.
TEST(KelvoSimReply, OtherFramesAreNotReplies) {
    const Frame cases[] = {
        {kData, "Y\x32\x00\x99\x00\x00\x00"s},  // a terminal's data frame
        {kText, "Z"},
        {kText, "Y\x32\x00\x99"s},  // shorter than the fixed part
        {kText, ""},
        {kEmpty, ""},
        {kText, kWelcomeBody},
    };
    for (const Frame& f : cases) EXPECT_FALSE(decode_reply(f)) << ::testing::PrintToString(f);
}


// ---- action report, registration notice, offline registration -----------------

// "57 10 08" -> the three bytes; spaces are ignored.
std::string unhex(std::string_view text) {
    std::string out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high << 4 | v);
            high = -1;
        }
    }
    return out;
}

// Fields in EventTime order: hour, minute, day, month, two-digit year.
const EventTime kMorning{8, 5, 15, 3, 24};   // 08:05 15/03/24, a Friday
const EventTime kLastMinute{23, 59, 31, 12, 99};
// Eighteen bytes in all, the size an action body requires of a position.
const std::string kPosition = "2332S04638W000123" "\x07"s;  // 17 characters and one binary byte

// The body is 'W', a class byte with exit as 0x80, the five time bytes, the area level, the
// sub-code and an optional extra byte: a refused exit gives 0x86, class 127 on exit 0xFF, and
// defaults show as class 0x10, level 0x99 and sub-code 0. After the extra byte may come a 4-byte
// field, a vehicle item (tag plus twelve BCD digits) or an 18-byte position, for 14, 17 or 28
// bytes, and 32 for position then field.
TEST(KelvoSimAction, BodyLayout) {
    struct Case {
        const char* name;
        ActionOptions options;
        std::string want;  // hex
    };
    auto with = [](auto change) {
        ActionOptions o;
        o.time = kMorning;
        change(o);
        return o;
    };
    const Case cases[] = {
        {"granted entry, no extra byte", with([](ActionOptions& o) { o.area_level = 0x06; }),
         "57 10 08 05 15 03 24 06 00"},
        {"refused exit with the extra byte", with([](ActionOptions& o) {
             o.event_class = kClassRefused;
             o.direction = Direction::exit;
             o.time = kLastMinute;
             o.sub_code = 5;
             o.extra = 0x42;
         }),
         "57 86 23 59 31 12 99 99 05 42"},
        {"largest class and sub-code", with([](ActionOptions& o) {
             o.event_class = 127;
             o.direction = Direction::exit;
             o.sub_code = 63;
             o.area_level = 0x00;
         }),
         "57 FF 08 05 15 03 24 00 3F"},
        {"4-byte field: 14 bytes", with([](ActionOptions& o) {
             o.extra = 0;
             o.field = "\x01\x02\xFC\x04"s;
         }),
         "57 10 08 05 15 03 24 99 00 00 01 02 FC 04"},
        {"vehicle item FCh: 17 bytes", with([](ActionOptions& o) {
             o.extra = 7;
             o.vehicle = VehicleItem{kActionVehicleFC, 123456789012};
         }),
         "57 10 08 05 15 03 24 99 00 07 FC 12 34 56 78 90 12"},
        {"vehicle item B0h, small number", with([](ActionOptions& o) {
             o.extra = 7;
             o.vehicle = VehicleItem{kActionVehicleB0, 42};
         }),
         "57 10 08 05 15 03 24 99 00 07 B0 00 00 00 00 00 42"},
        {"position field: 28 bytes", with([](ActionOptions& o) {
             o.extra = 1;
             o.position = kPosition;
         }),
         "57 10 08 05 15 03 24 99 00 01" + hex(kPosition)},
        {"position and 4-byte field: 32 bytes", with([](ActionOptions& o) {
             o.extra = 1;
             o.position = kPosition;
             o.field = "ABCD";
         }),
         "57 10 08 05 15 03 24 99 00 01" + hex(kPosition) + "41 42 43 44"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(action_body(c.options)), hex(unhex(c.want)));
    }
}

// The class must fit seven bits and the sub-code six; trailing items need the extra byte; the
// field must be four bytes and the position eighteen; a vehicle excludes both, must use one of the
// two action tags and hold twelve digits at most. A position starting with B0 or FC is refused,
// since a reader would take it for a vehicle item.
TEST(KelvoSimAction, WhatTheLayoutCannotCarryIsRefused) {
    auto with = [](auto change) {
        ActionOptions o;
        o.time = kMorning;
        o.extra = 0;
        change(o);
        return o;
    };
    const std::pair<const char*, ActionOptions> cases[] = {
        {"class 128", with([](ActionOptions& o) { o.event_class = 128; })},
        {"sub-code 64", with([](ActionOptions& o) { o.sub_code = 64; })},
        {"hour 100", with([](ActionOptions& o) { o.time->hour = 100; })},
        {"field without the extra byte", with([](ActionOptions& o) {
             o.extra.reset();
             o.field = "ABCD";
         })},
        {"vehicle without the extra byte", with([](ActionOptions& o) {
             o.extra.reset();
             o.vehicle = VehicleItem{};
         })},
        {"position without the extra byte", with([](ActionOptions& o) {
             o.extra.reset();
             o.position = kPosition;
         })},
        {"3-byte field", with([](ActionOptions& o) { o.field = "ABC"; })},
        {"17-byte position", with([](ActionOptions& o) { o.position = kPosition.substr(1); })},
        {"vehicle and field", with([](ActionOptions& o) {
             o.vehicle = VehicleItem{};
             o.field = "ABCD";
         })},
        {"vehicle and position", with([](ActionOptions& o) {
             o.vehicle = VehicleItem{};
             o.position = kPosition;
         })},
        {"vehicle tag FBh", with([](ActionOptions& o) { o.vehicle = VehicleItem{kTagVehicle, 1}; })},
        {"13-digit vehicle",
         with([](ActionOptions& o) { o.vehicle = VehicleItem{kActionVehicleB0, 1'000'000'000'000}; })},
        {"position read as a B0h item", with([](ActionOptions& o) { o.position = "\xB0"s + kPosition.substr(1); })},
        {"position read as an FCh item", with([](ActionOptions& o) { o.position = "\xFC"s + kPosition.substr(1); })},
    };
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(action_body(options), std::invalid_argument);
    }
}

// 'I', matricula, a flags byte like the badge's, a checks byte, the time, function key, terminal
// level and sub-code make 17 fixed bytes, with defaults FF, 00 and 00. Then in order: a three-byte
// BCD password only when asked for, A2 00, FA and its byte, FB with a twelve-digit vehicle, and
// the items verbatim. In the second case weekday 2 plus every bit from 0x08 to 0x80 gives 0xFA.
TEST(KelvoSimNotice, BodyLayout) {
    struct Case {
        const char* name;
        NoticeOptions options;
        std::string want;  // hex
    };
    auto with = [](auto change) {
        NoticeOptions o;
        o.time = kMorning;
        change(o);
        return o;
    };
    const Case cases[] = {
        {"plain, weekday from the date", with([](NoticeOptions& o) { o.matricula = 123456789012; }),
         "49 12 34 56 78 90 12 06 00 08 05 15 03 24 FF 00 00"},
        {"every flag, password, items from 20", with([](NoticeOptions& o) {
             o.matricula = 1;
             o.weekday = 2;
             o.wants_password = o.break_check = o.function_check = o.fingerprint = true;
             o.direction = Direction::exit;
             o.checks = 0xFF;
             o.time = kLastMinute;
             o.function_key = 0x31;
             o.terminal_level = 3;
             o.sub_code = 0x85;
             o.password = 123456;
             o.tag_a2 = true;
             o.tag_fa = 7;
             o.vehicle = 99;
             o.items = "\xFF"s;
         }),
         "49 00 00 00 00 00 01 FA FF 23 59 31 12 99 31 03 85 12 34 56 A2 00 FA 07 FB 00 00 00 00 00 99 FF"},
        {"password zero still takes three bytes", with([](NoticeOptions& o) {
             o.weekday = 0;
             o.wants_password = true;
             o.checks = kCheckWindow | kCheckGroups;
             o.tag_a2 = true;
         }),
         "49 00 00 00 00 00 00 08 18 08 05 15 03 24 FF 00 00 00 00 00 A2 00"},
        {"a password without the bit is not sent", with([](NoticeOptions& o) {
             o.weekday = 0;
             o.password = 999999;
             o.tag_fa = 0x99;
         }),
         "49 00 00 00 00 00 00 00 00 08 05 15 03 24 FF 00 00 FA 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(notice_body(c.options)), hex(unhex(c.want)));
    }
}

// 'O', matricula, time, a class byte with exit as 0x80, sub-code and extra byte make 15 fixed
// bytes. Optional items follow in fixed order, each behind its tag: A2 00, A4 and the lookup key,
// A5 and the 25-byte card, A6 and 10 bytes of extra data, FA and its byte, FB and the vehicle, FF
// as end mark; a 4-byte field or an 18-byte position may end the body.
TEST(KelvoSimOffline, BodyLayout) {
    struct Case {
        const char* name;
        OfflineOptions options;
        std::string want;  // hex
    };
    auto with = [](auto change) {
        OfflineOptions o;
        o.time = EventTime{12, 30, 9, 10, 7};
        change(o);
        return o;
    };
    const std::string card = "0123456789\x01" "ABCDEFGHIJKLMN"s;
    const Case cases[] = {
        {"plain granted entry", with([](OfflineOptions& o) { o.matricula = 42; }),
         "4F 00 00 00 00 00 42 12 30 09 10 07 10 00 00"},
        {"every item in order", with([&](OfflineOptions& o) {
             o.matricula = 1001;
             o.event_class = kClassRefused;
             o.direction = Direction::exit;
             o.sub_code = 9;
             o.extra = 0x05;
             o.tag_a2 = true;
             o.lookup_key = 2;
             o.card = card;
             o.extra_data = "abcdefghij";
             o.tag_fa = 0x12;
             o.vehicle = 987654321098;
             o.end_mark = true;
         }),
         "4F 00 00 00 00 10 01 12 30 09 10 07 86 09 05 A2 00 A4 02 A5" + hex(card) +
             "A6 61 62 63 64 65 66 67 68 69 6A FA 12 FB 98 76 54 32 10 98 FF"},
        {"trailing 4-byte field", with([](OfflineOptions& o) {
             o.tag_fa = 0x33;
             o.field = "\x01\x02\x03\x04"s;
         }),
         "4F 00 00 00 00 00 00 12 30 09 10 07 10 00 00 FA 33 01 02 03 04"},
        {"trailing position field", with([](OfflineOptions& o) {
             o.event_class = 0;
             o.sub_code = 63;
             o.position = kPosition;
         }),
         "4F 00 00 00 00 00 00 12 30 09 10 07 00 3F 00" + hex(kPosition)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(offline_body(c.options)), hex(unhex(c.want)));
    }
}

// Sizes are exact (25-byte card, 10 bytes of extra data, 4-byte field), only one trailing field is
// allowed, and a trailing field starting with a tag such as A2, FF or FB is refused, since a
// reader would take it for that item. Each lambda delays the build so its throw happens inside
// EXPECT_THROW.
TEST(KelvoSimNotice, WhatTheLayoutCannotCarryIsRefused) {
    auto notice = [](auto change) {
        return [change] {
            NoticeOptions o;
            o.time = kMorning;
            change(o);
            return notice_body(o);
        };
    };
    auto offline = [](auto change) {
        return [change] {
            OfflineOptions o;
            o.time = kMorning;
            change(o);
            return offline_body(o);
        };
    };
    const std::pair<const char*, std::function<std::string()>> cases[] = {
        {"I: 13-digit matricula", notice([](NoticeOptions& o) { o.matricula = 1'000'000'000'000; })},
        {"I: weekday 8", notice([](NoticeOptions& o) { o.weekday = 8; })},
        {"I: 7-digit password", notice([](NoticeOptions& o) {
             o.wants_password = true;
             o.password = 1'000'000;
         })},
        {"I: 13-digit vehicle", notice([](NoticeOptions& o) { o.vehicle = 1'000'000'000'000; })},
        {"I: minute 100", notice([](NoticeOptions& o) { o.time->minute = 100; })},
        {"O: 13-digit matricula", offline([](OfflineOptions& o) { o.matricula = 1'000'000'000'000; })},
        {"O: class 128", offline([](OfflineOptions& o) { o.event_class = 128; })},
        {"O: sub-code 64", offline([](OfflineOptions& o) { o.sub_code = 64; })},
        {"O: 24-byte card", offline([](OfflineOptions& o) { o.card = std::string(24, 'c'); })},
        {"O: 11-byte extra data", offline([](OfflineOptions& o) { o.extra_data = std::string(11, 'e'); })},
        {"O: both trailing fields", offline([](OfflineOptions& o) {
             o.field = "ABCD";
             o.position = kPosition;
         })},
        {"O: 5-byte field", offline([](OfflineOptions& o) { o.field = "ABCDE"; })},
        {"O: field read as an A2h item", offline([](OfflineOptions& o) { o.field = "\xA2\x00\x00\x00"s; })},
        {"O: field read as the end mark", offline([](OfflineOptions& o) { o.field = "\xFF\x00\x00\x00"s; })},
        {"O: position read as an FBh item",
         offline([](OfflineOptions& o) { o.position = "\xFB"s + kPosition.substr(1); })},
    };
    for (const auto& [name, build] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(build(), std::invalid_argument);
    }
    // The request for the third template set is the single character "}".
    EXPECT_EQ(third_set_request_body(), "}");
}

// The server's own decoder reads what the builders write.
TEST(KelvoSimNotice, TheServerDecoderReadsTheBuiltBodies) {
    NoticeOptions n;
    n.matricula = 1001;
    n.weekday = 4;
    n.wants_password = true;
    n.function_check = true;
    n.direction = Direction::exit;
    n.checks = kCheckAreaLevel | kCheckGroupWindow;
    n.time = kMorning;
    n.function_key = 0x32;
    n.terminal_level = 7;
    n.sub_code = 0x41;
    n.password = 123456;
    n.tag_a2 = true;
    n.tag_fa = 0x21;
    n.vehicle = 4455;
    const std::string i = notice_body(n);
    DecodedMessage d;
    ASSERT_TRUE(decode_message(reinterpret_cast<const uint8_t*>(i.data()), i.size(), d));
    EXPECT_EQ(d.last_ident, 'I');
    EXPECT_STREQ(d.matricula, "000000001001");
    EXPECT_EQ(d.weekday, 4);
    EXPECT_EQ(d.wants_password, 1);
    EXPECT_EQ(d.function_check, 1);
    EXPECT_EQ(d.direction, 1);
    EXPECT_EQ(d.fingerprint, 0);
    // kCheckAreaLevel and kCheckGroupWindow show up as the first and the last of the eight
    // entries.
    const uint8_t checks[8] = {1, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(d.applied_checks, checks, 8), 0);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(d.event_time), 6)), "08 05 15 03 24 04 ");
    EXPECT_EQ(d.function_key, 0x32);
    EXPECT_EQ(d.terminal_level, 7);
    EXPECT_EQ(d.event_sub, 0x41);
    EXPECT_EQ(std::string(d.typed_password, 6), "123456");
    EXPECT_EQ(d.tag_a2, 1);
    EXPECT_EQ(d.tag_fa, 0x21);
    EXPECT_STREQ(d.vehicle_id, "000000004455");
    EXPECT_EQ(d.scan_stop, i.size());

    OfflineOptions o;
    o.matricula = 1002;
    o.time = kMorning;
    o.direction = Direction::exit;
    o.tag_a2 = true;
    o.lookup_key = 1;
    o.card = std::string(kCardSize, 'c');
    o.extra_data = std::string(kExtraDataSize, 'e');
    o.tag_fa = 0x22;
    o.vehicle = 6677;
    o.position = kPosition;
    const std::string off = offline_body(o);
    d = DecodedMessage{};
    ASSERT_TRUE(decode_message(reinterpret_cast<const uint8_t*>(off.data()), off.size(), d));
    EXPECT_EQ(d.last_ident, 'O');
    EXPECT_STREQ(d.matricula, "000000001002");
    EXPECT_EQ(d.event_code, 1);
    EXPECT_EQ(d.direction, 1);
    EXPECT_EQ(d.tag_a2, 1);
    EXPECT_EQ(d.lookup_key, 1);
    EXPECT_EQ(d.card_present, 1);
    EXPECT_EQ(d.extra_present, 1);
    EXPECT_EQ(d.tag_fa, 0x22);
    EXPECT_STREQ(d.vehicle_id, "000000006677");
    // In the offline body the scan stops where the 18-byte position begins, so the trailing field
    // is not read as tagged items.
    EXPECT_EQ(d.scan_stop, off.size() - kPositionSize);  // where the trailing field starts
}

// ---- acknowledgements -----------------------------------------------------------

TEST(KelvoSimAck, ZIsTheLetterAlone) {
    // Only a text frame whose body is exactly "Z" counts; a data frame, a trailing NUL, another
    // letter and empty bodies do not.
    EXPECT_TRUE(is_ack_z({kText, "Z"}));
    const Frame others[] = {{kData, "Z"}, {kText, "Z\x00"s}, {kText, "J"}, {kText, ""}, {kEmpty, ""}};
    for (const Frame& f : others) EXPECT_FALSE(is_ack_z(f)) << ::testing::PrintToString(f);
}

// 'J', access code, flags and a message flag make four fixed bytes. Message flag 1 adds a 32-byte
// message, and flags bit 0x02 adds a six-byte BCD matricula after it, read back as twelve digits:
// 00 00 00 00 10 01 becomes "000000001001". Message flag 2 adds nothing, and one extra trailing
// byte leaves the acknowledgement incomplete.
TEST(KelvoSimAck, DecodesJ) {
    const std::string message = "Bem-vindo" + std::string(23, ' ');
    struct Case {
        const char* name;
        std::string body;
        NoticeAck want;  // raw is filled in from the body
    };
    auto ack = [](uint8_t code, uint8_t flags, uint8_t message_flag, auto change) {
        NoticeAck a;
        a.access_code = code;
        a.flags = flags;
        a.message_flag = message_flag;
        change(a);
        return a;
    };
    const Case cases[] = {
        {"bare", "J\x10\x00\x00"s, ack(16, 0, 0, [](NoticeAck& a) { a.complete = true; })},
        {"message", "J\x06\x00\x01"s + message, ack(6, 0, 1, [&](NoticeAck& a) {
             a.message = message;
             a.complete = true;
         })},
        {"template captured", "J\x10\x02\x00\x00\x00\x00\x00\x10\x01"s, ack(16, 2, 0, [](NoticeAck& a) {
             a.matricula = "000000001001";
             a.complete = true;
         })},
        {"message and matricula", "J\x0C\x03\x01"s + message + "\x12\x34\x56\x78\x90\x12"s,
         ack(12, 3, 1, [&](NoticeAck& a) {
             a.message = message;
             a.matricula = "123456789012";
             a.complete = true;
         })},
        {"message flag 2 announces nothing", "J\x10\x00\x02"s, ack(16, 0, 2, [](NoticeAck& a) { a.complete = true; })},
        {"a byte too many", "J\x10\x00\x00\x00"s, ack(16, 0, 0, [](NoticeAck&) {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeAck want = c.want;
        want.raw = c.body;
        EXPECT_EQ(decode_ack_j({kText, c.body}), want);
    }
    EXPECT_FALSE(decode_ack_j({kData, "J\x10\x00\x00"s}));
    EXPECT_FALSE(decode_ack_j({kText, "Y\x10\x00\x00"s}));
}

TEST(KelvoSimAck, CutShortJIsReadOnlyAsFarAsItGoes) {
    const std::string message(kReplyMessageSize, 'm');
    const std::string full = "J\x10\x02\x01"s + message + "\x00\x00\x00\x00\x10\x01"s;
    // Every prefix of four bytes or more decodes its fixed part; the message appears only once all
    // 32 bytes are there, the matricula never appears in a cut body, and raw keeps exactly the n
    // bytes given.
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so that a read past it is a read past the buffer.
        const Frame cut{kText, std::string(full.data(), n)};
        std::optional<NoticeAck> a = decode_ack_j(cut);
        if (n < 4) {
            EXPECT_FALSE(a);
            continue;
        }
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->complete);
        EXPECT_EQ(a->access_code, 0x10);
        EXPECT_EQ(a->message.has_value(), n >= 4 + kReplyMessageSize);
        EXPECT_FALSE(a->matricula);
        EXPECT_EQ(a->raw.size(), n);
    }
    std::optional<NoticeAck> whole = decode_ack_j({kText, full});
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->complete);
    EXPECT_EQ(whole->matricula, "000000001001");
}

// ---- the terminal's decision ------------------------------------------------------

AccessReply reply_of(uint8_t status1, uint8_t status2 = 0, uint8_t level = 0x99) {
    AccessReply r;
    r.status1 = status1;
    r.status2 = status2;
    r.area_level = level;
    return r;
}

// decide walks the checks in a fixed order and the first failure picks the class. The lookup
// status in status 1's low two bits comes first: 0x32 carries status 2 and is not registered, and
// 0x01 refuses even with the outside-window bit also set. The special person bit does not refuse,
// and the meal rule shares the outside-window class.
TEST(KelvoSimDecision, FirstFailedCheckChoosesTheRefusal) {
    // Valid and group passed: the bits of a clean reply.
    constexpr uint8_t kClean = kStatus1Valid | kStatus1GroupOk;
    struct Case {
        const char* name;
        AccessReply reply;
        bool granted;
        uint8_t event_class;
    };
    const Case cases[] = {
        {"found, every check passed", reply_of(kClean), true, kClassGranted},
        {"listed, not registered", reply_of(0x38), true, kClassGranted},
        {"special person and a daily message do not refuse", reply_of(kClean, kStatus2SpecialPerson), true,
         kClassGranted},
        {"refused", reply_of(kClean | 1), false, kClassRefused},
        {"not registered", reply_of(0x32), false, kClassNotRegistered},
        {"finger not recognised", reply_of(0x32, kStatus2FingerNotIdentified), false, kClassNotRegistered},
        {"lookup failed", reply_of(0x03, 0, 0), false, kClassLookupFailed},
        {"expired substitute", reply_of(0x10, 0, 0), false, kClassExpired},
        {"group failed", reply_of(kStatus1Valid), false, kClassGroupFailed},
        {"outside the window", reply_of(kClean | kStatus1OutsideWindow), false, kClassOutsideWindow},
        {"break before leave", reply_of(kClean | kStatus1BreakViolation | kStatus1OnLeave), false,
         kClassBreakViolation},
        {"on leave", reply_of(kClean | kStatus1OnLeave), false, kClassOnLeave},
        {"restricted", reply_of(kClean, kStatus2Restricted), false, kClassRestricted},
        {"group outside its window", reply_of(kClean, kStatus2GroupOutsideWindow), false, kClassGroupOutsideWindow},
        {"meal rule", reply_of(kClean, kStatus2MealViolation), false, kClassOutsideWindow},
        {"lookup status before the checks", reply_of(0x01 | kStatus1OutsideWindow), false, kClassRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decision d = decide(c.reply);
        EXPECT_EQ(d.granted, c.granted);
        EXPECT_EQ(int{d.event_class}, int{c.event_class});
        EXPECT_EQ(d.sub_code, 0);
        // The server's event table: only the granted pair is an access event.
        EXPECT_EQ(is_access_event(tarvo::event_code(d.event_class, d.sub_code)), c.granted);
        EXPECT_NE(tarvo::event_table_value(d.event_class, d.sub_code), 0xFF);
    }
}

// action_for copies direction and time from the badge and marks the action granted with no extra
// byte. On entry the level rises by one in BCD, 0x05 to 0x06, 0x09 to 0x10 and 0x98 to 0x99; 0x99
// stays, the non-BCD 0xAB is left as is, and exit keeps the level.
TEST(KelvoSimDecision, ActionForTheReplyCarriesTheBadgeAndTheTerminalLevel) {
    struct Case {
        uint8_t person_level;
        Direction direction;
        uint8_t want_level;
    };
    const Case cases[] = {
        {0x99, Direction::entry, 0x99}, {0x99, Direction::exit, 0x99}, {0x05, Direction::entry, 0x06},
        {0x05, Direction::exit, 0x05},  {0x09, Direction::entry, 0x10}, {0x00, Direction::exit, 0x00},
        {0x98, Direction::entry, 0x99}, {0xAB, Direction::entry, 0xAB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int{c.person_level} << " exit " << int(c.direction));
        BadgeOptions badge;
        badge.matricula = 1001;
        badge.direction = c.direction;
        badge.time = kMorning;
        const ActionOptions a = action_for(reply_of(kStatus1Valid | kStatus1GroupOk, 0, c.person_level), badge);
        EXPECT_EQ(int{a.area_level}, int{c.want_level});
        EXPECT_EQ(a.direction, c.direction);
        EXPECT_EQ(a.time, kMorning);
        EXPECT_EQ(a.event_class, kClassGranted);
        EXPECT_FALSE(a.extra);
    }
    BadgeOptions badge;
    badge.time = kMorning;
    // The class follows decide, so a not-registered reply gives that class.
    EXPECT_EQ(action_for(reply_of(0x32), badge).event_class, kClassNotRegistered);
}

// ---- the access road against a bare listener ----------------------------------------

// A terminal connected to a bare listener, with a road on it.
struct RoadFixture {
    Listener server;
    Fleet fleet;
    Terminal& terminal = fleet.add();
    Road road{terminal};
    int socket = -1;

    RoadFixture() {
        EXPECT_TRUE(terminal.connect("127.0.0.1", server.port()));
        socket = server.accept();
        EXPECT_GE(socket, 0);
    }
    // read waits up to five seconds per part; quiet means no byte within 50 ms.
    std::optional<Frame> read() const { return Listener::read_frame(socket); }
    void write(std::string_view body) const { Listener::write(socket, encode_frame(kText, body)); }
    bool quiet() const { return !Listener::readable(socket, 50ms); }
};

// Matricula 1001 at kMorning in the given direction.
BadgeOptions morning_badge(Direction direction = Direction::entry) {
    BadgeOptions b;
    b.matricula = 1001;
    b.time = kMorning;
    b.direction = direction;
    return b;
}

// start sends the badge as a data frame, the Y reply leads to the W action, and a Z ends the
// passage as done. "}" goes out only when asked for and when the reply's final flags offer the
// set. A not-registered exit gives 0x84, class 4 with the exit bit, and the granted entry at level
// 5 reports 6. The 30 ms pauses make to_reply at least 30 ms and to_ack 30 ms more.
TEST(KelvoSimRoad, OnlinePassageGoesTheWholeRoad) {
    const std::string set3(413, 't');
    struct Case {
        const char* name;
        std::string reply;
        Direction direction;
        bool request_third_set;
        bool granted;
        std::string action;  // hex of the "W" body
    };
    const Case cases[] = {
        {"granted entry at level 5", "Y\x30\x00\x05\x00\x00\x00"s, Direction::entry, false, true,
         "57 10 08 05 15 03 24 06 00"},
        {"not registered exit", "Y\x32\x00\x99\x00\x00\x00"s, Direction::exit, false, false,
         "57 84 08 05 15 03 24 99 00"},
        {"third set offered, not asked for", "Y\x30\x00\x99\x00\x00\x08"s, Direction::entry, false, true,
         "57 10 08 05 15 03 24 99 00"},
        {"third set offered and asked for", "Y\x30\x00\x99\x00\x00\x08"s, Direction::entry, true, true,
         "57 10 08 05 15 03 24 99 00"},
        {"third set asked for, not offered", "Y\x30\x00\x99\x00\x00\x00"s, Direction::entry, true, true,
         "57 10 08 05 15 03 24 99 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoadFixture f;
        PassageOptions o;
        o.badge = morning_badge(c.direction);
        o.request_third_set = c.request_third_set;
        ASSERT_TRUE(f.road.start(o));
        EXPECT_TRUE(f.road.busy());
        EXPECT_EQ(f.read(), (Frame{kData, badge_body(o.badge)}));
        std::this_thread::sleep_for(30ms);
        f.write(c.reply);
        // The reply's last byte is its final flags byte.
        const bool third = c.request_third_set && (c.reply.back() & kFinalThirdSetOffered);
        if (third) {
            EXPECT_EQ(f.read(), (Frame{kData, "}"}));
            f.write("Y" + set3);
        }
        std::optional<Frame> w = f.read();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->type, kData);
        EXPECT_EQ(hex(w->body), hex(unhex(c.action)));
        std::this_thread::sleep_for(30ms);
        f.write("Z");
        const PassageResult r = f.road.wait();
        EXPECT_EQ(r.end, RoadEnd::done) << road_end_name(r.end);
        EXPECT_FALSE(f.road.busy());
        EXPECT_EQ(r.errand, Errand::online);
        EXPECT_EQ(r.sent, badge_body(o.badge));
        ASSERT_TRUE(r.reply);
        EXPECT_EQ(r.reply->raw, c.reply);
        EXPECT_EQ(r.third_set, third ? std::optional<std::string>("Y" + set3) : std::nullopt);
        ASSERT_TRUE(r.decision);
        EXPECT_EQ(r.decision->granted, c.granted);
        EXPECT_EQ(r.action, w->body);
        EXPECT_GE(r.to_reply, 30ms);
        EXPECT_GE(r.to_ack, r.to_reply + 30ms);
        EXPECT_TRUE(f.quiet());
        EXPECT_EQ(f.road.strays(), 0u);
    }
}

// A notice ends with a J acknowledgement, decoded into notice_ack, and an offline passage with a
// Z; neither has a reply or an action.
TEST(KelvoSimRoad, NoticeAndOfflinePassagesEndWithTheirAcknowledgement) {
    NoticeOptions n;
    n.matricula = 1002;
    n.time = kMorning;
    OfflineOptions off;
    off.matricula = 1003;
    off.time = kMorning;
    struct Case {
        Errand errand;
        std::string sent;
        std::string ack;
    };
    const std::string message(kReplyMessageSize, 'm');
    const Case cases[] = {
        {Errand::notice, notice_body(n), "J\x10\x00\x01"s + message},
        {Errand::offline, offline_body(off), "Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(errand_name(c.errand));
        RoadFixture f;
        PassageOptions o;
        o.errand = c.errand;
        o.notice = n;
        o.offline = off;
        ASSERT_TRUE(f.road.start(o));
        EXPECT_EQ(f.read(), (Frame{kData, c.sent}));
        std::this_thread::sleep_for(30ms);
        f.write(c.ack);
        const PassageResult r = f.road.wait();
        EXPECT_EQ(r.end, RoadEnd::done) << road_end_name(r.end);
        EXPECT_EQ(r.sent, c.sent);
        EXPECT_FALSE(r.reply);
        EXPECT_FALSE(r.action);
        EXPECT_GE(r.to_ack, 30ms);
        if (c.errand == Errand::notice) {
            ASSERT_TRUE(r.notice_ack);
            EXPECT_EQ(r.notice_ack->access_code, 16);
            EXPECT_EQ(r.notice_ack->message, message);
        } else {
            EXPECT_FALSE(r.notice_ack);
        }
        EXPECT_TRUE(f.quiet());
    }
}

// Any answer other than the one the road waits for ends the passage as unexpected and is kept; a
// too-short Y, a Z with a trailing byte and a J cut below four bytes are not the awaited answers.
// frames_sent shows no action goes out after a wrong first answer.
TEST(KelvoSimRoad, AnotherAnswerEndsThePassageAsUnexpected) {
    struct Case {
        const char* name;
        Errand errand;
        std::vector<std::string> answers;  // the last one is unexpected
        size_t frames_sent;                // by the terminal in all
    };
    const Case cases[] = {
        {"V answered by Z", Errand::online, {"Z"}, 1},
        {"V answered by a Y shorter than its fixed part", Errand::online, {"Y\x30\x00"s}, 1},
        {"V answered by J", Errand::online, {"J\x10\x00\x00"s}, 1},
        {"W answered by J", Errand::online, {"Y\x30\x00\x99\x00\x00\x00"s, "J\x10\x00\x00"s}, 2},
        {"W answered by a second Y", Errand::online, {"Y\x30\x00\x99\x00\x00\x00"s, "Y\x30\x00\x99\x00\x00\x00"s}, 2},
        {"W answered by Z with a tail", Errand::online, {"Y\x30\x00\x99\x00\x00\x00"s, "Z\x00"s}, 2},
        {"I answered by Z", Errand::notice, {"Z"}, 1},
        {"I answered by a J cut short", Errand::notice, {"J\x10\x00"s}, 1},
        {"O answered by J", Errand::offline, {"J\x10\x00\x00"s}, 1},
        {"O answered by Y", Errand::offline, {"Y\x30\x00\x99\x00\x00\x00"s}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoadFixture f;
        PassageOptions o;
        o.errand = c.errand;
        o.badge = morning_badge();
        ASSERT_TRUE(f.road.start(o));
        for (const std::string& answer : c.answers) {
            ASSERT_TRUE(f.read());
            f.write(answer);
        }
        const PassageResult r = f.road.wait();
        EXPECT_EQ(r.end, RoadEnd::unexpected) << road_end_name(r.end);
        EXPECT_EQ(r.unexpected, (Frame{kText, c.answers.back()}));
        EXPECT_TRUE(f.quiet());
        EXPECT_EQ(f.terminal.counters().frames_out, c.frames_sent);
    }
}

// With no answer the passage times out after 200 ms; the late reply is then a stray, left in the
// queue and counted.
TEST(KelvoSimRoad, SilenceTimesOutAndACloseEndsThePassage) {
    {
        RoadFixture f;
        PassageOptions o;
        o.badge = morning_badge();
        o.timeout = 200ms;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(f.road.start(o));
        const PassageResult r = f.road.wait();
        EXPECT_EQ(r.end, RoadEnd::timed_out);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
        // The late reply is a stray, left queued.
        f.write("Y\x30\x00\x99\x00\x00\x00"s);
        EXPECT_TRUE(f.terminal.wait_frame(2s, with_action('Y')));
        EXPECT_EQ(f.road.strays(), 1u);
    }
    {
        // After the server closes, the road learns of it only when expire() looks: it stays busy
        // until then, and expire() runs the end callback before returning, with closed. run() on
        // the closed terminal ends closed without starting.
        RoadFixture f;
        PassageOptions o;
        o.errand = Errand::offline;
        std::promise<PassageResult> ended;
        ASSERT_TRUE(f.road.start(o, [&ended](const PassageResult& r) { ended.set_value(r); }));
        ASSERT_TRUE(f.read());
        ::shutdown(f.socket, SHUT_RDWR);
        ASSERT_TRUE(f.terminal.wait_closed(2s));
        // Nothing tells the road until a loop looks.
        EXPECT_TRUE(f.road.busy());
        f.road.expire();
        std::future<PassageResult> got = ended.get_future();
        ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(got.get().end, RoadEnd::closed);
        EXPECT_EQ(f.road.run(o).end, RoadEnd::closed);  // cannot even start
    }
}

// A Z with no passage running is a stray. While a passage runs, a second start returns false and
// run throws logic_error, neither sending anything; the passage's own Z is not counted as a stray.
TEST(KelvoSimRoad, OnePassageAtATimeAndStraysStayQueued) {
    RoadFixture f;
    f.write("Z");
    EXPECT_EQ(f.terminal.wait_frame(2s), (Frame{kText, "Z"}));
    EXPECT_EQ(f.road.strays(), 1u);

    PassageOptions o;
    o.errand = Errand::offline;
    ASSERT_TRUE(f.road.start(o));
    EXPECT_FALSE(f.road.start(o));
    EXPECT_THROW(f.road.run(o), std::logic_error);
    ASSERT_TRUE(f.read());
    EXPECT_TRUE(f.quiet());  // the refused starts sent nothing
    f.write("Z");
    EXPECT_EQ(f.road.wait().end, RoadEnd::done);
    EXPECT_EQ(f.road.strays(), 1u);
}

// shape_action edits the action after action_for has filled it: class 31 gives 0x1F, sub-code 9,
// and the extra byte takes the reply's level 0x05, while the level already raised to 0x06 stays.
// The decision still reports the reply's verdict. An action the builder refuses ends the passage
// as bad_action with nothing sent.
TEST(KelvoSimRoad, TheActionCanBeShaped) {
    const std::string granted = "Y\x30\x00\x05\x00\x00\x00"s;
    {
        RoadFixture f;
        PassageOptions o;
        o.badge = morning_badge();
        o.shape_action = [](const AccessReply& reply, ActionOptions& a) {
            a.event_class = 31;
            a.sub_code = 9;
            a.extra = reply.area_level;
        };
        ASSERT_TRUE(f.road.start(o));
        ASSERT_TRUE(f.read());
        f.write(granted);
        std::optional<Frame> w = f.read();
        ASSERT_TRUE(w);
        EXPECT_EQ(hex(w->body), hex(unhex("57 1F 08 05 15 03 24 06 09 05")));
        f.write("Z");
        const PassageResult r = f.road.wait();
        EXPECT_EQ(r.end, RoadEnd::done);
        EXPECT_TRUE(r.decision->granted);  // what the reply said, whatever was sent
    }
    {
        RoadFixture f;
        PassageOptions o;
        o.badge = morning_badge();
        o.shape_action = [](const AccessReply&, ActionOptions& a) { a.field = "ABCD"; };  // no extra byte
        ASSERT_TRUE(f.road.start(o));
        ASSERT_TRUE(f.read());
        f.write(granted);
        EXPECT_EQ(f.road.wait().end, RoadEnd::bad_action);
        EXPECT_TRUE(f.quiet());
    }
}

// Forty roads share one poller, and the mutex guards the result list the end callbacks fill. Each
// step reaches every socket before the next begins, so all passages are in flight at once.
TEST(KelvoSimRoad, ManyPassagesInFlightOnOnePoller) {
    constexpr size_t kCount = 40;
    std::mutex mu;
    std::vector<PassageResult> ended;
    Listener server;
    Fleet fleet;
    std::vector<std::unique_ptr<Road>> roads;
    std::vector<int> sockets;
    for (size_t i = 0; i < kCount; ++i) {
        Terminal& t = fleet.add(*offset_address("10.0.0.1", static_cast<uint32_t>(i)), loopback_source(i));
        ASSERT_TRUE(t.connect("127.0.0.1", server.port())) << t.last_error();
        sockets.push_back(server.accept());
        ASSERT_GE(sockets.back(), 0);
        roads.push_back(std::make_unique<Road>(t));
    }
    for (size_t i = 0; i < kCount; ++i) {
        PassageOptions o;
        o.badge = morning_badge();
        o.badge.matricula = 1000 + i;
        ASSERT_TRUE(roads[i]->start(o, [&](const PassageResult& r) {
            std::lock_guard lk(mu);
            ended.push_back(r);
        }));
    }
    // Every passage is waiting before the first answer goes out.
    for (int s : sockets) ASSERT_TRUE(Listener::read_frame(s));
    for (int s : sockets) Listener::write(s, encode_frame(kText, "Y\x30\x00\x99\x00\x00\x00"s));
    for (int s : sockets) ASSERT_TRUE(Listener::read_frame(s));
    for (int s : sockets) Listener::write(s, encode_frame(kText, "Z"));
    for (auto& road : roads) EXPECT_EQ(road->wait().end, RoadEnd::done);
    std::lock_guard lk(mu);
    EXPECT_EQ(ended.size(), kCount);
}

// The "I" and "O" shares hold over a long run, whatever the starting
// credits: a kind whose turn meets the other's comes one passage later.
TEST(KelvoSimErrandMix, KeepsTheShares) {
    struct Case {
        double notice, offline, start_notice, start_offline;
    };
    for (const Case& c : {Case{0, 0, 0, 0}, Case{10, 20, 0, 0}, Case{10, 20, 99, 42}, Case{50, 50, 0, 0},
                          Case{2.5, 0, 0, 0}, Case{0, 7, 0, 63}}) {
        ErrandMix mix{c.start_notice, c.start_offline};
        int counted[3] = {0, 0, 0};
        for (int k = 0; k < 1000; ++k) ++counted[static_cast<int>(mix.next(c.notice, c.offline))];
        EXPECT_NEAR(counted[static_cast<int>(Errand::notice)], c.notice * 10, 1)
            << c.notice << " from " << c.start_notice;
        EXPECT_NEAR(counted[static_cast<int>(Errand::offline)], c.offline * 10, 1)
            << c.offline << " from " << c.start_offline;
    }
}

}  // namespace
}  // namespace tarvo::sim

// The terminal simulator's own logic: frame encoding and reassembly, address
// helpers, and a simulated terminal against a bare loopback listener written
// here (no server).
#include "sim/kelvo_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <ostream>
#include <set>
#include <thread>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace tarvo::sim {

void PrintTo(const Frame& f, std::ostream* os) {
    *os << "type " << int{f.type} << " body \"";
    for (unsigned char c : f.body) {
        if (c >= 0x20 && c < 0x7F) {
            *os << c;
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            *os << esc;
        }
    }
    *os << '"';
}

namespace {

std::string hex(std::string_view bytes) {
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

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
        ASSERT_EQ(frame.size(), c.body.size() + kHeaderSize);
        EXPECT_EQ(hex(frame.substr(0, kHeaderSize)), hex(c.head));
        EXPECT_EQ(frame.substr(kHeaderSize), c.body);
    }
}

TEST(KelvoSimFrame, HeaderCarriesAnyLengthButEncodeRefusesWhatTheFieldCannotHold) {
    EXPECT_EQ(hex(frame_header(kData, 3)), hex("\xCC\x00\x03\x00\x07\x00"s));
    EXPECT_EQ(hex(frame_header(0, 0xFFFF)), hex("\xCC\x00\xFF\xFF\x00\x00"s));
    // Oversized but encodable: the length stays truthful.
    EXPECT_EQ(hex(encode_frame(kData, std::string(3000, 'x')).substr(2, 2)), hex("\xBE\x0B"s));
    EXPECT_NO_THROW(encode_frame(kData, std::string(0xFFFF - kHeaderSize, 'x')));
    EXPECT_THROW(encode_frame(kData, std::string(0xFFFF - kHeaderSize + 1, 'x')), std::length_error);
}

TEST(KelvoSimFrame, HelloPutsTheAddressFromCharacterEight) {
    const std::string body = hello_body("10.0.0.15");
    EXPECT_EQ(body, "KELVOSM10.0.0.15\0"s);
    EXPECT_EQ(body.substr(7, 9), "10.0.0.15");  // character 8, 1-based
    EXPECT_EQ(hello_body("192.168.100.200", "ABCDEFG"), "ABCDEFG192.168.100.200\0"s);
}

TEST(KelvoSimFrame, StartupAnswerAppendsTheCapabilityHighByteFirst) {
    EXPECT_EQ(startup_answer(), ".");
    EXPECT_EQ(startup_answer(0x0001), ".\x00\x01"s);
    EXPECT_EQ(startup_answer(0xABCD), ".\xAB\xCD"s);
}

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

std::string stream_of(const std::vector<Frame>& frames) {
    std::string s;
    for (const Frame& f : frames) s += encode_frame(f.type, f.body);
    return s;
}

std::vector<Frame> drain(FrameDecoder& d) {
    std::vector<Frame> out;
    while (std::optional<Frame> f = d.next()) out.push_back(std::move(*f));
    return out;
}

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

    d.feed(encode_frame(kText, "ABCDEF").substr(0, 8));
    EXPECT_FALSE(d.next());
    EXPECT_EQ(d.buffered(), 8u);
}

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
        EXPECT_NE(d.error(), "");
        d.feed(encode_frame(kText, "later"));
        EXPECT_FALSE(d.next());

        d.reset();
        EXPECT_EQ(d.error(), "");
        d.feed(encode_frame(kText, "fresh"));
        EXPECT_EQ(drain(d), (std::vector<Frame>{Frame{kText, "fresh"}}));
    }
}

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
    ~Listener() {
        for (int c : peers_) ::close(c);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

    // The accepted connection, or -1; *peer gets its source address.
    int accept(std::string* peer = nullptr) {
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

    static std::optional<Frame> read_frame(int fd) {
        std::string head = read_bytes(fd, kHeaderSize);
        if (head.size() != kHeaderSize || static_cast<uint8_t>(head[0]) != kSignature) return std::nullopt;
        size_t length = static_cast<uint8_t>(head[2]) | size_t{static_cast<uint8_t>(head[3])} << 8;
        if (length < kHeaderSize) return std::nullopt;
        std::string body = read_bytes(fd, length - kHeaderSize);
        if (body.size() != length - kHeaderSize) return std::nullopt;
        return Frame{static_cast<uint8_t>(head[4]), body};
    }

    static void write(int fd, std::string_view bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> peers_;
};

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
        EXPECT_EQ(*hello, (Frame{kHelloAlt, "KELVOSM10.0.0.15\0"s}));

        Listener::write(s, encode_frame(kText, kWelcomeBody) + encode_frame(kText, "."));
        EXPECT_TRUE(t.wait_welcome(2s));
        EXPECT_TRUE(t.welcomed());
        if (c.answer) {
            std::optional<Frame> answer = Listener::read_frame(s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer, (Frame{kData, *c.answer}));
            EXPECT_TRUE(t.startup_requested());
            EXPECT_TRUE(t.take_frames().empty());  // the request was taken by the responder
            EXPECT_EQ(t.counters().frames_out, 2u);
        } else {
            std::optional<Frame> request = t.wait_frame(2s, with_action('.'));
            ASSERT_TRUE(request);
            EXPECT_EQ(request->body, ".");
            EXPECT_FALSE(Listener::readable(s, 100ms));
            EXPECT_EQ(t.counters().frames_out, 1u);
        }
        EXPECT_EQ(t.counters().frames_in, 2u);
        EXPECT_EQ(t.protocol_error(), "");
    }
}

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
    std::this_thread::sleep_for(50ms);
    release.set_value();

    ASSERT_TRUE(t.wait_closed(2s));
    EXPECT_TRUE(t.wait_welcome(0ms));  // the refusal text is there as soon as the close is
    EXPECT_EQ(t.take_frames().size(), 2000u);
    EXPECT_TRUE(t.closed_by_server());
    EXPECT_EQ(t.counters().closed_by_server, 1u);
    EXPECT_FALSE(t.wait_frame(5s));  // returns at once: nothing more can come
    EXPECT_FALSE(t.send_data("V"));
}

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

}  // namespace
}  // namespace tarvo::sim

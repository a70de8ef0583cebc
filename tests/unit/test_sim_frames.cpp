// The simulator's frames: encoding, the address helpers and the reassembly
// of a byte stream.
#include "sim_test_support.h"

#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace tarvo::sim {
namespace {

// ---- encoding ---------------------------------------------------------------

TEST(KelvoSimFrame, EncodeLayout) {
    // The header is 0xCC 0x00, then the total frame length (body plus six) low byte first, then
    // the type byte and 0x00.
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

// frame_header writes whatever length it is given. encode_frame writes the body size plus six, so
// a 3000-byte body gives 3006 = 0x0BBE, stored as BE 0B.
TEST(KelvoSimFrame, HeaderCarriesAnyLengthButEncodeRefusesWhatTheFieldCannotHold) {
    EXPECT_EQ(hex(frame_header(kData, 3)), hex("\xCC\x00\x03\x00\x07\x00"s));
    EXPECT_EQ(hex(frame_header(0, 0xFFFF)), hex("\xCC\x00\xFF\xFF\x00\x00"s));
    // Oversized but encodable: the length stays truthful.
    EXPECT_EQ(hex(encode_frame(kData, std::string(3000, 'x')).substr(2, 2)), hex("\xBE\x0B"s));
    // 0xFFFF - 6 is the largest body whose total still fits the two-byte field; one byte more
    // throws length_error.
    EXPECT_NO_THROW(encode_frame(kData, std::string(0xFFFF - kHeaderSize, 'x')));
    EXPECT_THROW(encode_frame(kData, std::string(0xFFFF - kHeaderSize + 1, 'x')), std::length_error);
}

// The seven-character prefix comes first, so the address starts at index 7. The body ends with one
// zero byte, kept by the s literal.
TEST(KelvoSimFrame, HelloPutsTheAddressFromCharacterEight) {
    const std::string body = hello_body("10.0.0.15");
    EXPECT_EQ(body, "KELVOSM10.0.0.15\0"s);
    EXPECT_EQ(body.substr(7, 9), "10.0.0.15");  // character 8, 1-based
    EXPECT_EQ(hello_body("192.168.100.200", "ABCDEFG"), "ABCDEFG192.168.100.200\0"s);
}

// Unlike the frame length, the capability value is written high byte first. With no argument the
// answer is just ".".
TEST(KelvoSimFrame, StartupAnswerAppendsTheCapabilityHighByteFirst) {
    EXPECT_EQ(startup_answer(), ".");
    EXPECT_EQ(startup_answer(0x0001), ".\x00\x01"s);
    EXPECT_EQ(startup_answer(0xABCD), ".\xAB\xCD"s);
}

// is_welcome needs a text frame whose body is exactly kWelcomeBody, terminator included and
// nothing after it. That body is 22 bytes, making a 28-byte frame.
TEST(KelvoSimFrame, Predicates) {
    const Frame welcome{kText, kWelcomeBody};
    EXPECT_TRUE(is_welcome(welcome));
    EXPECT_FALSE(is_welcome({kText, std::string(kWelcomeText)}));  // no terminator
    EXPECT_FALSE(is_welcome({kData, kWelcomeBody}));
    EXPECT_FALSE(is_welcome({kText, kWelcomeBody + '\0'}));
    EXPECT_EQ(encode_frame(kText, kWelcomeBody).size(), 28u);

    // with_action checks both the text type and the first byte, while of_type checks only the
    // type. action() of an empty body is '\0', so an empty body never matches a letter.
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

// Each value of the third byte holds 250 addresses, ending .1 to .250, so index 999 is group 3
// with last byte 250. 70000 indexes exceed the 64000 that 256 such groups hold, so the loop also
// covers the carry beyond the third byte.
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
    // Covers the welcome, a one-byte body, a frame with no body and the largest body.
    return {
        {kText, kWelcomeBody},
        {kText, "."},
        {kEmpty, ""},
        {kText, std::string(kMaxBody, '\x5A')},
        {kText, "Y\x00\x01\xCC\x02"s},  // signature byte inside a body
    };
}

// Encoded frames are joined into one stream, as several frames can arrive in a single read.
std::string stream_of(const std::vector<Frame>& frames) {
    std::string s;
    for (const Frame& f : frames) s += encode_frame(f.type, f.body);
    return s;
}

// Calls next until it returns nullopt, collecting every complete frame buffered so far.
std::vector<Frame> drain(FrameDecoder& d) {
    std::vector<Frame> out;
    while (std::optional<Frame> f = d.next()) out.push_back(std::move(*f));
    return out;
}

TEST(KelvoSimDecoder, SeveralFramesInOneRead) {
    FrameDecoder d;
    d.feed(stream_of(sample_frames()));
    EXPECT_EQ(drain(d), sample_frames());
    // Returned frames leave the buffer, so nothing remains.
    EXPECT_EQ(d.buffered(), 0u);
    EXPECT_EQ(d.error(), "");
}

TEST(KelvoSimDecoder, FramesSplitAtEveryPointComeOutWhole) {
    // Two frames, cut into two reads at every position; the big frame makes
    // sure a cut inside a long body is covered too.
    const std::vector<Frame> frames = {{kText, "Q12345"}, {kText, std::string(600, 'b')}, {kEmpty, ""}};
    const std::string stream = stream_of(frames);
    // cut runs up to stream.size() inclusive, so an empty first read and an empty second read are
    // both tried.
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

    // Eight bytes are a full header plus two of the six body bytes. They stay buffered, and
    // nothing is returned until the rest arrives.
    d.feed(encode_frame(kText, "ABCDEF").substr(0, 8));
    EXPECT_FALSE(d.next());
    EXPECT_EQ(d.buffered(), 8u);
}

// Each fault is found from header bytes alone: a first byte other than 0xCC, even fed by itself,
// or a length below 6, zero, or over kMaxFrame. The last case shows the length is judged from four
// bytes, before the type byte or the body arrives.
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
        // Once set, the error stops the decoder and later good frames never come out. reset clears
        // both the error and the buffered bytes, as the clean "fresh" frame shows.
        EXPECT_NE(d.error(), "");
        d.feed(encode_frame(kText, "later"));
        EXPECT_FALSE(d.next());

        d.reset();
        EXPECT_EQ(d.error(), "");
        d.feed(encode_frame(kText, "fresh"));
        EXPECT_EQ(drain(d), (std::vector<Frame>{Frame{kText, "fresh"}}));
    }
}

// kMaxFrame counts the header, so its body is kMaxBody bytes, and a length field equal to it is
// accepted.
TEST(KelvoSimDecoder, LargestFrameIsAccepted) {
    FrameDecoder d;
    d.feed(frame_header(kText, kMaxFrame) + std::string(kMaxBody, 'm'));
    std::optional<Frame> f = d.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body.size(), kMaxBody);
    EXPECT_EQ(d.error(), "");
}

}  // namespace
}  // namespace tarvo::sim

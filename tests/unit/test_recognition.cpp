// The recognition request and reply blocks, the technology kinds, and the
// simulator's fingerprint item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "biometrics/recognition_layout.h"
#include "sim/kelvo_sim.h"

namespace recog = tarvo::recog;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(RecognitionLayout, TechnologyKindOfEveryTemplateTech) {
    // Pairs of a template technology character and the expected kind. The digits '1' to '8' map
    // onto kinds 1 to 5, with kinds 2, 3 and 4 each shared by two digits. Every other character
    // tried gives kind 0.
    const std::pair<char, int> cases[] = {{'1', 1}, {'2', 2}, {'3', 2}, {'4', 3}, {'5', 3}, {'6', 4},
                                          {'7', 4}, {'8', 5}, {'9', 0}, {'0', 0}, {' ', 0}, {'~', 0}};
    for (auto [tech, number] : cases) EXPECT_EQ(recog::technology_number(tech), number) << tech;
}

TEST(RecognitionLayout, RequestCarriesKindCheckValueAndSampleUnchanged) {
    // 0x12345 = 292 bytes of FFh (0x122DC) and one of 69h.
    std::vector<uint8_t> sample(292, 0xFF);
    sample.push_back(0x69);
    // The check value keeps the low 16 bits of the byte sum, so 0x12345 becomes 0x2345.
    EXPECT_EQ(recog::check_value(sample.data(), sample.size()), 0x2345);
    uint8_t out[recog::kMaxRequest];
    size_t n = recog::build_request(4, sample.data(), sample.size(), out, sizeof out);
    ASSERT_EQ(n, sample.size() + 3);
    // The request is one ASCII kind digit, then the check value high byte first, then the sample
    // unchanged, hence the size of the sample plus 3.
    EXPECT_EQ(out[0], '4');
    EXPECT_EQ(out[1], 0x23);
    EXPECT_EQ(out[2], 0x45);
    EXPECT_EQ(std::vector<uint8_t>(out + 3, out + n), sample);
    // A technology outside 0-5 asks as kind "0"; a sample that does not fit is refused.
    EXPECT_EQ((recog::build_request(9, sample.data(), 1, out, sizeof out), out[0]), '0');
    // One byte over kMaxSample gives 0 and nothing to send. Exactly kMaxSample fills kMaxRequest,
    // so kMaxRequest is kMaxSample plus the three header bytes.
    std::vector<uint8_t> big(recog::kMaxSample + 1, 1);
    EXPECT_EQ(recog::build_request(1, big.data(), big.size(), out, sizeof out), 0u);
    EXPECT_EQ(recog::build_request(1, big.data(), recog::kMaxSample, out, sizeof out), recog::kMaxRequest);
}

TEST(RecognitionLayout, ReplyIsIdentifiedOnlyWhenWholeAndForThisRequest) {
    using K = recog::ReplyKind;
    struct Case {
        const char* name;
        std::string reply;
        K kind;
    };
    // The expected check value 0x2345 as it travels, high byte first.
    const std::string check("\x23\x45", 2);
    // A reply is the check value, an outcome character and an optional 12-character matricula. Not
    // identified is accepted short or whole, identified only whole. The NUL case is built with an
    // explicit length so the NUL stays inside, and the split literal keeps "\0" and "1" from
    // merging into "\01".
    const Case cases[] = {
        {"whole identification", check + "1000000001001", K::identified},
        {"not identified, short form", check + "0", K::not_identified},
        {"not identified, whole form keeps no matricula", check + "0000000001001", K::not_identified},
        // "1" without the matricula would leave the badge's number in place.
        {"identified without matricula", check + "1", K::wrong_size},
        {"identified, one byte short", check + "100000000100", K::wrong_size},
        {"identified, one byte too many", check + "10000000010011", K::wrong_size},
        {"not identified, odd size", check + "0abc", K::wrong_size},
        {"two bytes", check, K::wrong_size},
        {"empty", "", K::wrong_size},
        {"another request's check value", std::string("\x23\x46", 2) + "1000000001001", K::wrong_check},
        {"matricula with a NUL", check + std::string("10000000010\0" "1", 13), K::bad_matricula},
        {"matricula in lower case", check + "100000000100a", K::bad_matricula},
    };
    for (const Case& c : cases) {
        auto b = bytes(c.reply);
        recog::Reply r = recog::parse_reply(b.data(), b.size(), 0x2345);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        // A matricula is handed back only for a whole identification; every other kind leaves it
        // empty.
        EXPECT_STREQ(r.matricula, c.kind == K::identified ? "000000001001" : "") << c.name;
    }
}

TEST(RecognitionLayout, BuiltRepliesReadBack) {
    uint8_t out[recog::kFullReply];
    // Upper-case letters pass as matricula characters, unlike the lower-case case above.
    recog::build_reply(0xBEEF, "0000000010AB", out);
    recog::Reply r = recog::parse_reply(out, sizeof out, 0xBEEF);
    EXPECT_EQ(r.kind, recog::ReplyKind::identified);
    EXPECT_STREQ(r.matricula, "0000000010AB");
    // A null matricula builds a not-identified reply that still parses at the full reply size.
    recog::build_reply(0xBEEF, nullptr, out);
    EXPECT_EQ(recog::parse_reply(out, sizeof out, 0xBEEF).kind, recog::ReplyKind::not_identified);
}

TEST(KelvoSimFingerprint, ItemAndOutcomes) {
    using namespace tarvo::sim;
    // The item is the byte FD, then the sample length in two bytes high first, then the sample;
    // 300 is 0x012C.
    EXPECT_EQ(fingerprint_item("ABC"), std::string("\xFD\x00\x03" "ABC", 6));
    EXPECT_EQ(fingerprint_item(std::string(300, 'x')).substr(0, 3), std::string("\xFD\x01\x2C", 3));
    EXPECT_THROW(fingerprint_item(""), std::invalid_argument);
    EXPECT_THROW(fingerprint_item(std::string(kMaxFingerprintSample + 1, 'x')), std::invalid_argument);

    // Dereferences decode_reply's result directly, so each body here must decode as a text frame.
    auto reply = [](const std::string& body) { return *decode_reply(Frame{kText, body}); };
    EXPECT_EQ(finger_outcome(reply(std::string("Y\x32\x08\x00\x00\x00\x00", 7))), FingerOutcome::not_identified);
    EXPECT_EQ(finger_outcome(reply(std::string("Y\x32\x00\x00\x00\x00\x80", 7))), FingerOutcome::not_sent);
    // The identified person not registered: the not-registered reply.
    EXPECT_EQ(finger_outcome(reply(std::string("Y\x32\x00\x99\x00\x00\x00", 7))), FingerOutcome::looked_up);
    EXPECT_EQ(finger_outcome(reply(std::string("Y\x30\x00\x99\x00\x00\x00", 7))), FingerOutcome::looked_up);
}

}  // namespace

// The alarm and input-state records built from the simulator's bodies, and
// the event text of a body that is not stored. Bodies are read from heap
// blocks of exactly their size, so a read past the length is caught under
// AddressSanitizer.
#include "services/alarm_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "sim/kelvo_sim.h"

namespace tarvo {
namespace {

using sim::EventTime;
using sim::InputOptions;

constexpr char kAddr[] = "010.000.000.015";

// The body in a block of exactly its size.
std::unique_ptr<uint8_t[]> exact(const std::string& body) {
    auto p = std::make_unique<uint8_t[]>(body.size());
    std::memcpy(p.get(), body.data(), body.size());
    return p;
}

std::string alarm_record(const std::string& body) {
    auto b = exact(body);
    char out[kAlarmRecordSize];
    build_alarm_record(kAddr, b.get(), out);
    return std::string(out, sizeof out);
}

std::string input_record(const std::string& body, std::string* states = nullptr) {
    auto b = exact(body);
    char out[kInputRecordSize];
    char s24[24];
    build_input_record(kAddr, b.get(), body.size(), out, s24);
    if (states) *states = std::string(s24, 24);
    return std::string(out, sizeof out);
}

TEST(Alarms, RecordOfEachKind) {
    struct Case {
        uint8_t kind;
        const char* code;
    } cases[] = {{1, "55"}, {2, "56"}, {3, "57"}, {4, "58"}, {0, "59"}, {99, "59"}, {5, "59"}};
    for (const Case& c : cases) {
        sim::AlarmOptions o;
        o.kind = c.kind;
        o.digit = 0xAB;  // only the low four bits count
        o.time = EventTime{7, 45, 5, 3, 26};
        EXPECT_EQ(alarm_record(sim::alarm_body(o)), std::string(kAddr) + c.code + "1" "050326" "0745" "B    ")
            << int(c.kind);
    }
    // A kind byte that is not BCD counts as other; so does 0x14.
    for (uint8_t kind : {0x1A, 0x0B, 0xFF, 0x14}) EXPECT_EQ(alarm_code(kind), 59) << int(kind);
}

TEST(Inputs, ShortFormOneBitPerInput) {
    InputOptions o;
    o.states[0] = 1;
    o.states[23] = 1;
    o.flags[1] = true;
    o.time = EventTime{7, 45, 5, 3, 26};
    o.second = 12;
    o.status = 0x11;
    std::string body = sim::input_body(o);
    ASSERT_EQ(body.size(), kInputShortBody);
    EXPECT_EQ(body.substr(1, 3), std::string("\x80\x00\x01", 3));
    std::string states;
    EXPECT_EQ(input_record(body, &states), std::string(kAddr) + "050326074512" "0" +
                                               "1" + std::string(22, '0') + "1" "1" "0000" "0" +
                                               "01" + std::string(22, '0') + "1" "0000");
    EXPECT_EQ(states, "1" + std::string(22, '0') + "1");
}

TEST(Inputs, LongFormThreeBitsPerInputWithTheExtension) {
    InputOptions o;
    o.long_form = true;
    o.states[0] = 7;
    o.states[1] = 7;
    o.states[2] = 6;
    o.states[23] = 3;
    o.flags[23] = true;
    o.time = EventTime{23, 59, 31, 12, 99};
    o.second = 59;
    o.extension = 0x13;
    std::string body = sim::input_body(o);
    ASSERT_EQ(static_cast<uint8_t>(body[1]), 0xFF);  // inputs 1, 2 and the first bits of 3
    std::string states;
    std::string rec = input_record(body, &states);
    EXPECT_EQ(states, "776" + std::string(20, '0') + "3");
    EXPECT_EQ(rec.substr(15, 12), "311299235959");
    // State characters 25-29: status bit 4, extension bits 4 and 5, "00";
    // flags: status bit 0, extension bits 0 and 1, "00".
    EXPECT_EQ(rec.substr(28 + 24, 5), "01000");
    EXPECT_EQ(rec.substr(58, 24), std::string(23, '0') + "1");
    EXPECT_EQ(rec.substr(58 + 24, 5), "01100");
}

TEST(Inputs, TaggedItemsOfTheLongForm) {
    struct Case {
        const char* name;
        std::string items;
        bool extension;
        uint8_t byte;
        int unknown;
        bool truncated;
    } cases[] = {
        {"None", "", false, 0, 0, false},
        {"SpecExample", std::string("\x01\xC0\x13\xFF", 4), true, 0x13, 1, false},
        {"LastOneWins", std::string("\xC0\x01\xC0\x22", 4), true, 0x22, 0, false},
        {"EndsWithoutFF", std::string("\x05\x06", 2), false, 0, 2, false},
        {"StopsAtFF", std::string("\xFF\xC0\x13", 3), false, 0, 0, false},
        {"C0WithoutItsByte", std::string("\x01\xC0", 2), false, 0, 1, true},
    };
    for (const Case& c : cases) {
        InputOptions o;
        o.long_form = true;
        o.time = EventTime{1, 2, 3, 4, 5};
        o.items = c.items;
        std::string body = sim::input_body(o);
        auto b = exact(body);
        InputItems items = scan_input_items(b.get(), body.size());
        EXPECT_EQ(items.extension, c.extension) << c.name;
        EXPECT_EQ(items.extension_byte, c.byte) << c.name;
        EXPECT_EQ(items.unknown_tags, c.unknown) << c.name;
        EXPECT_EQ(items.truncated, c.truncated) << c.name;
        std::string rec = input_record(body);
        std::string ext = "0000";
        if (c.extension) ext = {char('0' + (c.byte >> 4 & 1)), char('0' + (c.byte >> 5 & 1)), '0', '0'};
        EXPECT_EQ(rec.substr(28 + 25, 4), ext) << c.name;
    }
}

TEST(Inputs, FormsByLength) {
    for (size_t len : {0u, 1u, 13u, 15u, 19u}) EXPECT_EQ(input_form(len), -1) << len;
    EXPECT_EQ(input_form(14), 0);
    EXPECT_EQ(input_form(20), 1);
    EXPECT_EQ(input_form(1024), 1);
    const uint8_t bcd[] = {0x12, 0x99, 0x00};
    const uint8_t not_bcd[] = {0x12, 0x9A};
    EXPECT_TRUE(is_bcd(bcd, 3));
    EXPECT_FALSE(is_bcd(not_bcd, 2));
}

// Event 215's text: the address as sent (unprintable bytes replaced, cut at
// 15 characters), "-" and every body byte in uppercase hexadecimal.
TEST(RawBody, EventText) {
    struct Case {
        const char* address;
        std::string body;
        const char* text;
    } cases[] = {
        {kAddr, std::string("F\x00\xAB\x7f", 4), "010.000.000.015-4600AB7F"},
        {"010.000.000.0151234", "E", "010.000.000.015-45"},
        {"10.0.0.15", "", "10.0.0.15-"},
        {"10.0.0.1\n", "E", "10.0.0.1\\x0A-45"},
    };
    for (const Case& c : cases) {
        auto b = exact(c.body.empty() ? std::string(1, '\0') : c.body);
        EXPECT_EQ(raw_body_text(c.address, b.get(), c.body.size()), c.text) << c.text;
    }
}

}  // namespace
}  // namespace tarvo

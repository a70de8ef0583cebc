// The badge message "V" and the decoding of the access reply "Y".
#include "sim_test_support.h"

#include <ctime>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace tarvo::sim {
namespace {

// ---- badge message ----------------------------------------------------------

TEST(KelvoSimBadge, BodyLayout) {
    // Each case gives the options and the bytes expected after the leading 'V': six matricula
    // bytes with two decimal digits per byte, one flag byte and five time bytes, 13 bytes in all,
    // so 123456789012 becomes 12 34 56 78 90 12.
    struct Case {
        const char* name;
        BadgeOptions options;
        std::string matricula;  // offsets 1-6
        // The low three bits hold the weekday, Sunday being 1 and Saturday 7. The third, fourth
        // and fifth options give 0x08, 0x10 and 0x20, exit gives 0x40 and the last boolean 0x80.
        // Setting all of them with no weekday therefore gives 0xF8.
        uint8_t flags;          // offset 7
        // Hour, minute, day, month and year are each written as two decimal digits in one byte, so
        // 8:05 on 15/03/24 becomes 08 05 15 03 24.
        std::string time;       // offsets 8-12
    };
    // Wraps the time as an optional so it can fill the options' time field inside a brace list.
    auto at = [](unsigned h, unsigned mi, unsigned d, unsigned mo, unsigned y) {
        return std::optional<EventTime>(EventTime{h, mi, d, mo, y});
    };
    // Matricula 42 is right-aligned as 00 00 00 00 00 42, and exit on a Sunday gives 0x40 | 1 =
    // 0x41. With weekday nullopt the day is worked out from the date, and a date that does not
    // exist (29/02/23) gives 0.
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
        // Asserted first so a short body stops the case here rather than making the substr calls
        // below throw.
        ASSERT_EQ(body.size(), kBadgeFixedSize);
        EXPECT_EQ(body[0], 'V');
        EXPECT_EQ(hex(body.substr(1, 6)), hex(c.matricula));
        EXPECT_EQ(hex(body.substr(7, 1)), hex(std::string(1, static_cast<char>(c.flags))));
        EXPECT_EQ(hex(body.substr(8, 5)), hex(c.time));
    }
}

// The fixed part comes out as 'V', then 00 00 00 00 00 07, then a flag byte of just the weekday
// (0x02, the other options at their defaults), then 10 00 01 06 25. The items follow byte for
// byte, their zero bytes included.
TEST(KelvoSimBadge, ItemsFollowTheFixedPartUntouched) {
    // The s suffix keeps the embedded zero bytes, where a plain literal would stop at the first
    // one.
    const std::string items = "\xFA\x05\xA2\x00\x31\xFB\x12\x34\x56\x78\x90\x12\x00"s;
    BadgeOptions o;
    o.matricula = 7;
    o.weekday = 2;
    o.time = EventTime{10, 0, 1, 6, 25};
    o.items = items;
    const std::string body = badge_body(o);
    EXPECT_EQ(hex(body), hex("V\x00\x00\x00\x00\x00\x07\x02\x10\x00\x01\x06\x25"s + items));
}

// With no time given, badge_body reads the clock. The expected bodies are built from times read
// just before and just after the call, so the check holds whichever minute the call fell in.
TEST(KelvoSimBadge, DefaultEventTimeIsTheLocalTimeNow) {
    // Either side of a minute change is accepted.
    std::set<std::string> want;
    // Up to three attempts are made; the test returns on the first match and fails only if none
    // matches.
    for (int tries = 0; tries < 3; ++tries) {
        want.clear();
        const std::time_t before = std::time(nullptr);
        const std::string body = badge_body({});
        const std::time_t after = std::time(nullptr);
        for (std::time_t when : {before, after}) {
            const EventTime t = local_event_time(when);
            BadgeOptions fixed;
            fixed.time = t;
            // Taken from offset 7, so the flag byte is compared too: with no weekday given, it is
            // derived from the same date.
            want.insert(hex(badge_body(fixed).substr(7)));
        }
        // Matching either expected tail ends the test.
        if (want.count(hex(body.substr(7)))) return;
    }
    FAIL() << "event time not taken from the clock";
}

// tm_mon counts from 0 and tm_year from 1900, so March 2024 becomes month 3 and year 24. tm_isdst
// = -1 lets mktime settle daylight saving, so the round trip gives 8:05 again.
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

// Each field must fit its digits: a 13-digit matricula, weekday 8, 100 in any time field and a
// four-digit year all throw invalid_argument. The largest twelve-digit matricula, 999999999999,
// passes. Calendar sense is not checked, since hour 24 and month 13 went through in BodyLayout.
TEST(KelvoSimBadge, ValuesTheLayoutCannotCarryAreRefused) {
    struct Case {
        const char* name;
        BadgeOptions options;
    };
    const EventTime ok{8, 5, 15, 3, 24};
    // Every case starts from a valid time, so the one changed field is the only cause of the
    // throw. The time must be set before change runs because the lambdas write through o.time->.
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
    // Technologies '0' and '9' have no known set size and give nullopt; several known technologies
    // have sets of size 0.
    const std::pair<char, std::optional<size_t>> cases[] = {
        {'1', 9},   {'2', 348}, {'3', 0},   {'4', 413},          {'5', 0},
        {'6', 413}, {'7', 0},   {'8', 413}, {'0', std::nullopt}, {'9', std::nullopt},
    };
    for (auto [tech, size] : cases) EXPECT_EQ(template_set_size(tech), size) << tech;
}

// The cases show these block flag bits: 0x01 is a password (three bytes read as six digits), 0x02
// a 32-byte message, and 0x04 and 0x08 the first and second template sets, which are followed by a
// template level byte. Bit 0x01 of the second flag byte announces a 32-byte daily message, and a
// final flag byte closes the body.
TEST(KelvoSimReply, DecodesHandBuiltBodies) {
    // In full, after 'Y', come status1 0x3A, status2 0x40, area level 0x05 and block flags 0x3F,
    // then password 12 34 56, the message, two 9-byte sets, level 0x03, second flags 0x01, the
    // daily message and the final byte 0x2A.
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
        // When a template bit is set and the size is nullopt, decoding stops before the sets,
        // leaving only the head (see "every block, set size unknown").
        std::optional<size_t> template_size;
        // complete is true only when the body ends right after the final flag byte. A cut message,
        // a missing final byte or one byte too many leave it false, while the fields read so far
        // are kept.
        AccessReply want;  // raw is filled in from the frame
    };
    // Sets only the four fixed fields and leaves the rest at their defaults, so each comparison
    // also proves that nothing else was decoded.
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
    // The password bytes 12 34 56 are read as the text "123456".
    const AccessReply full_head = with(reply(0x3A, 0x40, 0x05, 0x3F), [&](AccessReply& r) {
        r.password = "123456";
        r.message = message;
    });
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
             // Three zero bytes decode to "000000", not to an absent password.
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
             // With set size 0, the announced sets decode as present but empty strings.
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
        // raw always holds the whole body, so it is copied from the frame instead of being written
        // into each case.
        AccessReply want = c.want;
        want.raw = c.frame.body;
        EXPECT_EQ(decode_reply(c.frame, c.template_size), want);
    }
}

// lookup_status is the low two bits of status1 (0xFD gives 1, 0x3B gives 3).
// function_key_permission is bits 4 and 5 of the block flags (0x30 gives 3, 0xCF gives 0).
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
        // A five-byte body, exactly the fixed part, is enough for decode_reply to return a reply.
        std::optional<AccessReply> r =
            decode_reply({kText, "Y"s + char(c.status1) + '\0' + '\x99' + char(c.block_flags)});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->lookup_status(), c.lookup_status);
        EXPECT_EQ(r->function_key_permission(), c.permission);
    }
}

// decode_reply needs a text frame whose body starts with 'Y' and holds all five fixed bytes.
// Anything else gives nullopt, including a data frame with the same bytes.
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

}  // namespace
}  // namespace tarvo::sim

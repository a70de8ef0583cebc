// The action report "W", the registration notice "I", the offline
// registration "O" and the acknowledgements "Z" and "J".
#include "sim_test_support.h"
#include "core/decode.h"

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace tarvo::sim {
namespace {

// Each field shows up unchanged in the expected hex ("23 59 31 12 99"), so each time field goes
// out as two decimal digits in one byte; hour 100 in the refusal test cannot fit that way.
const EventTime kLastMinute{23, 59, 31, 12, 99};
// The 18 bytes explain the sizes below: ten bytes of "W" head plus this position gives 28, and
// adding a 4-byte field gives 32. Dropping the first byte leaves 17 bytes, which the builder
// refuses.
const std::string kPosition = "2332S04638W000123" "\x07"s;  // 17 characters and one binary byte

// Checks the "W" layout byte by byte: letter 57h, the class/direction byte, five time bytes, the
// area level, the sub-code, then the optional extra byte and at most one trailing item.
TEST(KelvoSimAction, BodyLayout) {
    struct Case {
        const char* name;
        ActionOptions options;
        std::string want;  // hex
    };
    // Starts every case from kMorning and applies the case's tweak, so each entry states only what
    // differs from the defaults.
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
             // With exit and the refused class the class byte becomes 86h. The next case shows the
             // same rule at its limit: class 127 with exit gives FFh, so the class fills the low
             // seven bits and exit sets the top bit.
             o.event_class = kClassRefused;
             o.direction = Direction::exit;
             o.time = kLastMinute;
             // The sub-code is written as plain binary, not as decimal digits: 63 appears as 3Fh
             // in the next case, and 64 is refused.
             o.sub_code = 5;
             // The extra byte is optional. Without it the body stops after the sub-code, nine
             // bytes in all, as in the first case.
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
             // A raw 4-byte field is appended after the extra byte, making 14 bytes.
             o.field = "\x01\x02\xFC\x04"s;
         }),
         "57 10 08 05 15 03 24 99 00 00 01 02 FC 04"},
        {"vehicle item FCh: 17 bytes", with([](ActionOptions& o) {
             o.extra = 7;
             // A vehicle item is its tag followed by six bytes holding the 12-digit number two
             // decimal digits per byte, so 123456789012 becomes "12 34 56 78 90 12" and the body
             // is 17 bytes.
             o.vehicle = VehicleItem{kActionVehicleFC, 123456789012};
         }),
         "57 10 08 05 15 03 24 99 00 07 FC 12 34 56 78 90 12"},
        {"vehicle item B0h, small number", with([](ActionOptions& o) {
             o.extra = 7;
             // Small numbers are padded with leading zero digits to the full six bytes.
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
             // A position and a 4-byte field may travel together, position first, giving 32 bytes.
             // A vehicle, by contrast, excludes both of them.
             o.field = "ABCD";
         }),
         "57 10 08 05 15 03 24 99 00 01" + hex(kPosition) + "41 42 43 44"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the hex forms rather than the raw strings makes a failure print readable
        // bytes.
        EXPECT_EQ(hex(action_body(c.options)), hex(unhex(c.want)));
    }
}

// Each case changes one thing the "W" layout has no room for, and action_body must throw
// std::invalid_argument instead of writing a body that cannot be read back.
TEST(KelvoSimAction, WhatTheLayoutCannotCarryIsRefused) {
    auto with = [](auto change) {
        ActionOptions o;
        o.time = kMorning;
        // Setting the extra byte by default means each case fails only because of its own change.
        // The three "without the extra byte" cases reset it on purpose.
        o.extra = 0;
        change(o);
        return o;
    };
    const std::pair<const char*, ActionOptions> cases[] = {
        {"class 128", with([](ActionOptions& o) { o.event_class = 128; })},
        {"sub-code 64", with([](ActionOptions& o) { o.sub_code = 64; })},
        {"hour 100", with([](ActionOptions& o) { o.time->hour = 100; })},
        {"field without the extra byte", with([](ActionOptions& o) {
             // Field, vehicle and position all need the extra byte in front of them, so each of
             // them is refused without it.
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
             // Only one trailing kind is allowed when a vehicle is present; a vehicle with a field
             // or with a position is refused.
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

// Checks the "I" layout: letter 49h, matricula in six bytes of decimal digit pairs, a
// weekday/flags byte, the checks byte, five time bytes, function key, terminal level, sub-code,
// then optional password, A2h, FAh, FBh vehicle and raw items, in that order.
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
             // The weekday takes the low three bits, since 0 to 7 fit and 8 is refused.
             // wants_password is 08h, as the next case shows, and the other four flags share the
             // high nibble: F8h plus weekday 2 gives FAh.
             o.wants_password = o.break_check = o.function_check = o.fingerprint = true;
             o.direction = Direction::exit;
             o.checks = 0xFF;
             o.time = kLastMinute;
             o.function_key = 0x31;
             o.terminal_level = 3;
             // Unlike the "W" sub-code, this byte is not capped at 63; 85h goes out as is.
             o.sub_code = 0x85;
             // The password is sent as three bytes of decimal digit pairs: 123456 becomes "12 34
             // 56". Seven digits are refused.
             o.password = 123456;
             o.tag_a2 = true;
             o.tag_fa = 7;
             // The vehicle follows an FBh tag and is padded to twelve digits: 99 becomes "00 00 00
             // 00 00 99".
             o.vehicle = 99;
             // Items are copied raw at the very end, after every tagged item.
             o.items = "\xFF"s;
         }),
         "49 00 00 00 00 00 01 FA FF 23 59 31 12 99 31 03 85 12 34 56 A2 00 FA 07 FB 00 00 00 00 00 99 FF"},
        {"password zero still takes three bytes", with([](NoticeOptions& o) {
             o.weekday = 0;
             o.wants_password = true;
             // The checks byte is the OR of the chosen check bits, here 18h.
             o.checks = kCheckWindow | kCheckGroups;
             o.tag_a2 = true;
         }),
         "49 00 00 00 00 00 00 08 18 08 05 15 03 24 FF 00 00 00 00 00 A2 00"},
        {"a password without the bit is not sent", with([](NoticeOptions& o) {
             o.weekday = 0;
             // The password bytes depend only on wants_password. Here the bit is clear, so 999999
             // is dropped and FAh follows the sub-code directly.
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

// Checks the "O" layout: letter 4Fh, six matricula bytes, five time bytes, class/direction byte,
// sub-code, extra byte, then the tagged items in a fixed order and at most one untagged trailing
// field.
TEST(KelvoSimOffline, BodyLayout) {
    struct Case {
        const char* name;
        OfflineOptions options;
        std::string want;  // hex
    };
    auto with = [](auto change) {
        OfflineOptions o;
        // The time fields appear in order as "12 30 09 10 07".
        o.time = EventTime{12, 30, 9, 10, 7};
        change(o);
        return o;
    };
    // 25 bytes including one binary byte. The refusal test shows that a 24-byte card is rejected.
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
             // The 4-byte field is untagged and goes last, after FAh.
             o.field = "\x01\x02\x03\x04"s;
         }),
         "4F 00 00 00 00 00 00 12 30 09 10 07 10 00 00 FA 33 01 02 03 04"},
        {"trailing position field", with([](OfflineOptions& o) {
             o.event_class = 0;
             // The class byte is 00h here and the sub-code 3Fh; the position then follows the
             // extra byte with no tag.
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

// Both builders must throw std::invalid_argument for values that do not fit the layout, and for
// trailing fields whose first byte a reader would take for a tag.
TEST(KelvoSimNotice, WhatTheLayoutCannotCarryIsRefused) {
    // Wraps each tweak in a callable that builds the body, so "I" and "O" cases can share one
    // table and EXPECT_THROW can invoke the build.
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
             // "O" allows only one untagged trailing field, since a reader could not tell where
             // one ends and the other begins.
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
    // The third-set request is the single byte "}", which the terminal sends in the road test when
    // the reply offers a third set.
    EXPECT_EQ(third_set_request_body(), "}");
}

// The server's own decoder reads what the builders write.
TEST(KelvoSimNotice, TheServerDecoderReadsTheBuiltBodies) {
    // Every option is set so the check covers each field the decoder fills from an "I" body.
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
    // The decoder gives the matricula back as a 12-character zero-padded string.
    EXPECT_STREQ(d.matricula, "000000001001");
    EXPECT_EQ(d.weekday, 4);
    EXPECT_EQ(d.wants_password, 1);
    EXPECT_EQ(d.function_check, 1);
    EXPECT_EQ(d.direction, 1);
    EXPECT_EQ(d.fingerprint, 0);
    // Two check bits set yield two entries set to 1 in the 8-entry applied_checks array, at
    // indexes 0 and 7.
    const uint8_t checks[8] = {1, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(d.applied_checks, checks, 8), 0);
    // The decoded event_time is the five time bytes followed by the weekday (04).
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(d.event_time), 6), " "), "08 05 15 03 24 04");
    EXPECT_EQ(d.function_key, 0x32);
    EXPECT_EQ(d.terminal_level, 7);
    EXPECT_EQ(d.event_sub, 0x41);
    EXPECT_EQ(std::string(d.typed_password, 6), "123456");
    EXPECT_EQ(d.tag_a2, 1);
    EXPECT_EQ(d.tag_fa, 0x21);
    EXPECT_STREQ(d.vehicle_id, "000000004455");
    // scan_stop equal to the body size means the decoder consumed every byte the builder wrote.
    EXPECT_EQ(d.scan_stop, i.size());

    OfflineOptions o;
    o.matricula = 1002;
    o.time = kMorning;
    o.direction = Direction::exit;
    o.tag_a2 = true;
    o.lookup_key = 1;
    // kCardSize and kExtraDataSize are the lengths the builder accepts; one byte off is refused
    // above.
    o.card = std::string(kCardSize, 'c');
    o.extra_data = std::string(kExtraDataSize, 'e');
    o.tag_fa = 0x22;
    o.vehicle = 6677;
    o.position = kPosition;
    const std::string off = offline_body(o);
    // Reset so that no field left over from the "I" decode can pass a check.
    d = DecodedMessage{};
    ASSERT_TRUE(decode_message(reinterpret_cast<const uint8_t*>(off.data()), off.size(), d));
    EXPECT_EQ(d.last_ident, 'O');
    EXPECT_STREQ(d.matricula, "000000001002");
    // The default class with exit decodes as event_code 1 and direction 1.
    EXPECT_EQ(d.event_code, 1);
    EXPECT_EQ(d.direction, 1);
    EXPECT_EQ(d.tag_a2, 1);
    EXPECT_EQ(d.lookup_key, 1);
    EXPECT_EQ(d.card_present, 1);
    EXPECT_EQ(d.extra_present, 1);
    EXPECT_EQ(d.tag_fa, 0x22);
    EXPECT_STREQ(d.vehicle_id, "000000006677");
    // The decoder stops scanning at the untagged position, so scan_stop lands kPositionSize bytes
    // before the end.
    EXPECT_EQ(d.scan_stop, off.size() - kPositionSize);  // where the trailing field starts
}

// ---- acknowledgements -----------------------------------------------------------

TEST(KelvoSimAck, ZIsTheLetterAlone) {
    // is_ack_z accepts only a text frame whose body is exactly "Z": a data frame, a trailing byte,
    // another letter or an empty body all fail.
    EXPECT_TRUE(is_ack_z({kText, "Z"}));
    const Frame others[] = {{kData, "Z"}, {kText, "Z\x00"s}, {kText, "J"}, {kText, ""}, {kEmpty, ""}};
    for (const Frame& f : others) EXPECT_FALSE(is_ack_z(f)) << ::testing::PrintToString(f);
}

// Checks the "J" layout: letter, access code, flags, message flag, then a kReplyMessageSize
// message when the message flag is 1, then six matricula bytes when flags bit 02h is set.
TEST(KelvoSimAck, DecodesJ) {
    // 9 letters plus 23 spaces makes 32 bytes, the message length the decoder expects.
    const std::string message = "Bem-vindo" + std::string(23, ' ');
    struct Case {
        const char* name;
        std::string body;
        NoticeAck want;  // raw is filled in from the body
    };
    // Builds the expected acknowledgement from its three head bytes plus a tweak for the optional
    // parts and the complete flag.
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
        // raw always holds the whole body, so it is set from the case body instead of being
        // repeated in every entry.
        NoticeAck want = c.want;
        want.raw = c.body;
        EXPECT_EQ(decode_ack_j({kText, c.body}), want);
    }
    // A data frame or a letter other than J gives no acknowledgement at all.
    EXPECT_FALSE(decode_ack_j({kData, "J\x10\x00\x00"s}));
    EXPECT_FALSE(decode_ack_j({kText, "Y\x10\x00\x00"s}));
}

// Feeds every prefix of a full "J" body and checks that the decoder reads no further than the
// bytes it was given.
TEST(KelvoSimAck, CutShortJIsReadOnlyAsFarAsItGoes) {
    const std::string message(kReplyMessageSize, 'm');
    // Flags 02h and message flag 1 make a full body of 4 + kReplyMessageSize + 6 bytes.
    const std::string full = "J\x10\x02\x01"s + message + "\x00\x00\x00\x00\x10\x01"s;
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        // A copy of exactly n bytes, so that a read past it is a read past the buffer.
        const Frame cut{kText, std::string(full.data(), n)};
        std::optional<NoticeAck> a = decode_ack_j(cut);
        // Fewer than four bytes cannot hold the head, so nothing is decoded.
        if (n < 4) {
            EXPECT_FALSE(a);
            continue;
        }
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->complete);
        EXPECT_EQ(a->access_code, 0x10);
        // The message counts only once all its bytes are there; a partial message leaves it empty.
        EXPECT_EQ(a->message.has_value(), n >= 4 + kReplyMessageSize);
        // The loop stops one byte short of the full body, so the six matricula bytes are never all
        // present.
        EXPECT_FALSE(a->matricula);
        EXPECT_EQ(a->raw.size(), n);
    }
    std::optional<NoticeAck> whole = decode_ack_j({kText, full});
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->complete);
    EXPECT_EQ(whole->matricula, "000000001001");
}

}  // namespace
}  // namespace tarvo::sim

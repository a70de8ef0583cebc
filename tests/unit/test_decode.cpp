// Data message decoding: the event code table, the fixed fields of every
// message kind, the tagged items with their per-kind rules, short and
// truncated bodies (read under AddressSanitizer from exact-size blocks).
#include "core/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/harness.h"

namespace tarvo {
namespace {

using test::hex;

using Bytes = std::vector<uint8_t>;

// Appends the parts in the order given, so a body reads left to right exactly as its pieces are
// listed at the call.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Takes the body by value, so the caller's vector is untouched; callers pass non-empty bodies and
// get one byte less, which puts a body one short of its fixed part.
Bytes drop_last(Bytes b) {
    b.pop_back();
    return b;
}

Bytes repeat(uint8_t value, size_t n) {
    return Bytes(n, value);
}

// Bytes count up from `first`, wrapping at 256 through the cast; sequence(0x40, 25) gives 0x40 to
// 0x58, all distinct, so a copy from a shifted offset shows as a difference.
Bytes sequence(uint8_t first, size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(first + i);
    }
    return out;
}

// Decodes `len` bytes of `body` from a heap block of exactly that size, so
// that any read past `len` is caught under AddressSanitizer.
bool decode_exact(const Bytes& body, size_t len, DecodedMessage& out) {
    // The block is exactly `len` bytes, not the vector's storage, whose spare capacity could hide
    // a read past `len`.
    auto block = std::make_unique<uint8_t[]>(len);
    // The copy is skipped for length 0 because an empty vector's data() need not point anywhere.
    if (len > 0) {
        std::memcpy(block.get(), body.data(), len);
    }
    return decode_message(block.get(), len, out);
}

// Decodes the whole body; the three-argument form is for prefixes.
bool decode_exact(const Bytes& body, DecodedMessage& out) {
    return decode_exact(body, body.size(), out);
}

// Every field that differs between two decodings, by name, so that a wrong
// value and a stray write show the same way.
std::vector<std::string> differences(const DecodedMessage& got, const DecodedMessage& want) {
    // Each field is compared as raw bytes over its full size, so bytes after a text terminator
    // count too and a write past the text is reported like a wrong value; each failure shows both
    // sides in space-separated hex.
    std::vector<std::string> d;
    auto field = [&](const char* name, const void* a, const void* b, size_t n) {
        if (std::memcmp(a, b, n) != 0) {
            d.push_back(std::string(name) + ": got " + hex(static_cast<const uint8_t*>(a), n, " ") +
                        " want " + hex(static_cast<const uint8_t*>(b), n, " "));
        }
    };
// The name is stringified and the size taken from `got`'s member, so array fields are compared
// whole. Only the fields named below are compared.
#define FIELD(f) field(#f, &got.f, &want.f, sizeof got.f)
    FIELD(last_ident);
    FIELD(matricula);
    FIELD(matricula_orig);
    FIELD(matricula_log);
    FIELD(weekday);
    FIELD(wants_password);
    FIELD(break_check);
    FIELD(template_flag);
    FIELD(direction);
    FIELD(fingerprint);
    FIELD(event_code);
    FIELD(event_raw);
    FIELD(event_sub);
    FIELD(event_time);
    FIELD(function_key);
    FIELD(function_check);
    FIELD(applied_checks);
    FIELD(terminal_level);
    FIELD(typed_password);
    FIELD(tag_fa);
    FIELD(vehicle_present);
    FIELD(vehicle_id);
    FIELD(tag_fe);
    FIELD(tag_a2);
    FIELD(lookup_key);
    FIELD(card_present);
    FIELD(card_data);
    FIELD(extra_present);
    FIELD(extra_data);
    FIELD(searchtempl);
    FIELD(template_sum);
    FIELD(template_buf);
    FIELD(terminal_type);
    FIELD(lookup_first);
    FIELD(scan_stop);
#undef FIELD
    return d;
}

// Reports every differing field as its own non-fatal failure, so one run shows all of them rather
// than stopping at the first.
void expect_same(const DecodedMessage& got, const DecodedMessage& want) {
    for (const std::string& line : differences(got, want)) {
        ADD_FAILURE() << line;
    }
}

// Copies the text with its terminator, so `dst` must hold strlen(text) + 1 bytes.
void set_text(char* dst, const char* text) {
    std::memcpy(dst, text, std::strlen(text) + 1);
}

void set_matriculas(DecodedMessage& m, const char* text) {
    set_text(m.matricula, text);
    set_text(m.matricula_orig, text);
    set_text(m.matricula_log, text);
}

// ---------------------------------------------------------------------------
// Hand-built bodies.

const Bytes kMat = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
// The six bytes of kMat written as twelve upper-case hex digits, the form the matricula fields are
// expected to hold.
constexpr char kMatText[] = "0123456789AB";
const Bytes kTime = {0x14, 0x35, 0x27, 0x06, 0x24};  // 14:35 27/06/24

// 1 identifier + 6 matricula + 1 flags + 5 time = 13 bytes of fixed part, which is why v_base
// expects a scan end of 13 when there are no items.
Bytes v_body(uint8_t flags, const Bytes& items = {}) {
    return cat({{'V'}, kMat, {flags}, kTime, items});
}

// "I": flags A, flags B, time, function key 0x31, level 0x07, sub-code 0xC7.
Bytes i_body(uint8_t flags_a, const Bytes& password, const Bytes& items = {}) {
    // Fixed part is 1 + 6 + 2 + 5 + 3 = 17 bytes; the password bytes follow, then the items.
    return cat({{'I'}, kMat, {flags_a, 0xA5}, kTime, {0x31, 0x07, 0xC7}, password, items});
}

// 1 + 6 + 5 + 3 = 15 fixed bytes. The high bit of `class_dir` is the direction, as the cases with
// 0x80 | class show. o_base leaves event_time at its default, so these time bytes are expected not
// to be copied.
Bytes o_body(uint8_t class_dir, uint8_t sub, const Bytes& items = {}) {
    return cat({{'O'}, kMat, {0x14, 0x35, 0x27, 0x06, 0x24}, {class_dir, sub, 0x42}, items});
}

// "K": class at 1, tag FA value at 4, sub-code at 9, matricula at 11-16,
// benefit byte at 17, lookup byte at 19; the other bytes are filler.
Bytes k_body(uint8_t cls, uint8_t sub, uint8_t benefit, uint8_t lookup, const Bytes& items = {}) {
    // 11 + 6 + 4 = 21 fixed bytes, the scan start k_base expects.
    return cat({{'K', cls, 0x11, 0x22, 0x37, 0x55, 0x66, 0x77, 0x88, sub, 0x10},
                kMat,
                {benefit, 0x18, lookup, 0x20},
                items});
}

// The weekday is stored twice, on its own and as the sixth byte of event_time after the five time
// bytes.
DecodedMessage v_base(uint8_t weekday) {
    DecodedMessage m;
    m.last_ident = 'V';
    set_matriculas(m, kMatText);
    m.weekday = weekday;
    std::memcpy(m.event_time, kTime.data(), 5);
    m.event_time[5] = weekday;
    m.scan_stop = 13;
    return m;
}

// `items` is the expected scan end: 17 when there is no password, 17 plus the password length when
// there is.
DecodedMessage i_base(uint8_t weekday, size_t items) {
    DecodedMessage m;
    m.last_ident = 'I';
    set_matriculas(m, kMatText);
    m.weekday = weekday;
    // One 0/1 entry per bit of 0xA5; since 10100101 reads the same in both directions, these cases
    // do not pin the bit order.
    const uint8_t checks[8] = {1, 0, 1, 0, 0, 1, 0, 1};  // flags B A5h
    std::memcpy(m.applied_checks, checks, 8);
    std::memcpy(m.event_time, kTime.data(), 5);
    m.event_time[5] = weekday;
    m.function_key = 0x31;
    m.terminal_level = 0x07;
    m.event_sub = 0xC7;
    m.scan_stop = items;
    return m;
}

// `code` is the event_code result and `raw` the event_table_value result for the same pair, which
// differ only outside the table (30 against 0xFF).
DecodedMessage o_base(uint8_t code, uint8_t raw, uint8_t sub, uint8_t direction) {
    DecodedMessage m;
    m.last_ident = 'O';
    set_matriculas(m, kMatText);
    m.event_code = code;
    m.event_raw = raw;
    m.event_sub = sub;
    m.direction = direction;
    m.scan_stop = 15;
    return m;
}

// matricula_log and event_time stay default for K. tag_fa is the 0x37 that k_body puts at byte 4,
// and '0' is the terminal type every non-0x99 benefit byte here gives.
DecodedMessage k_base(uint8_t code, uint8_t raw, uint8_t sub) {
    DecodedMessage m;
    m.last_ident = 'K';
    set_text(m.matricula, kMatText);
    set_text(m.matricula_orig, kMatText);
    m.event_code = code;
    m.event_raw = raw;
    m.event_sub = sub;
    m.tag_fa = 0x37;
    m.terminal_type = '0';
    m.scan_stop = 21;
    return m;
}

// `want` starts from a default DecodedMessage, so any field the lambda does not set must also come
// out of decoding at its default.
struct Case {
    const char* name;
    Bytes body;
    std::function<void(DecodedMessage&)> want;  // applied to a default record
};

// The ASSERT returns from run_cases, so a refused body skips the remaining cases of that list.
void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedMessage got;
        ASSERT_TRUE(decode_exact(c.body, got));
        DecodedMessage want;
        c.want(want);
        expect_same(got, want);
    }
}

// ---------------------------------------------------------------------------

TEST(EventCode, TableValues) {
    struct Row {
        uint8_t cls, sub, want;
    };
    const Row rows[] = {
        {0, 0, 30},  {0, 1, 8},   {0, 2, 12},  {0, 3, 10},  {0, 4, 11},  {0, 5, 30},
        {0, 6, 20},  {0, 7, 1},   {0, 8, 1},   {0, 9, 2},   {0, 10, 30},
        {14, 1, 21}, {14, 2, 30}, {14, 13, 21}, {15, 1, 20}, {15, 10, 20},
        {16, 0, 1},  {16, 1, 3},  {16, 5, 18}, {16, 6, 30}, {16, 9, 2},  {16, 10, 4},
        {16, 11, 5}, {16, 12, 6}, {16, 13, 7},
        {21, 0, 51}, {21, 5, 30}, {22, 0, 99}, {23, 0, 65}, {30, 0, 63}, {30, 5, 30},
        {31, 0, 72}, {31, 1, 3},  {31, 6, 30}, {31, 7, 72}, {31, 9, 2},  {31, 13, 7},
        {32, 10, 73}, {32, 12, 73}, {32, 13, 7},
        {35, 0, 74}, {39, 0, 78}, {44, 0, 83}, {45, 0, 31}, {49, 0, 35}, {49, 1, 30},
        // High bits of class and sub-code are not part of the pair.
        {0x80 | 16, 0x40 | 1, 3}, {0x80 | 31, 0xC0 | 13, 7}, {0x80 | 45, 0x80, 31},
        // Outside the table.
        {55, 0, 30}, {127, 0, 30}, {16, 16, 30}, {16, 63, 30}, {0xFF, 0xFF, 30},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "class " << int(r.cls) << " sub " << int(r.sub));
        EXPECT_EQ(event_code(r.cls, r.sub), r.want);
        // The class and sub-code pairs in the rows below are also what the O and K cases feed
        // through the byte at 12 or 9.
        EXPECT_EQ(event_table_value(r.cls, r.sub), r.want == 30 ? 0xFF : r.want);
    }
}

// Most classes share one shape: value at 0 and 6-9, 18 at 5, nothing else.
TEST(EventCode, CommonRowShape) {
    const uint8_t rows[][2] = {
        {1, 46},  {3, 47},  {4, 22},  {5, 27},  {6, 24},  {7, 24},  {8, 26},  {9, 28},
        {10, 49}, {11, 48}, {12, 45}, {13, 29}, {17, 15}, {18, 9},  {19, 16}, {20, 17},
        {25, 66}, {26, 67}, {27, 68}, {28, 70}, {29, 71}, {33, 53}, {34, 52},
    };
    for (const auto& r : rows) {
        for (uint8_t sub = 0; sub < 16; ++sub) {
            SCOPED_TRACE(testing::Message() << "class " << int(r[0]) << " sub " << int(sub));
            uint8_t want = 30;
            if (sub == 0 || (sub >= 6 && sub <= 9)) {
                want = r[1];
            } else if (sub == 5) {
                want = 18;
            }
            EXPECT_EQ(event_code(r[0], sub), want);
        }
    }
}

TEST(EventCode, EmptyRowsAndLastSubCodesGive30) {
    // Classes whose row holds no value give 30 at every sub-code 0 to 15, as do sub-codes 14 and
    // 15 in every class from 0 to 54.
    for (uint8_t cls : {2, 24, 40, 41, 42, 43, 50, 51, 52, 53, 54}) {
        for (uint8_t sub = 0; sub < 16; ++sub) {
            EXPECT_EQ(event_code(cls, sub), 30) << int(cls) << "/" << int(sub);
        }
    }
    for (uint8_t cls = 0; cls < 55; ++cls) {
        EXPECT_EQ(event_code(cls, 14), 30) << int(cls);
        EXPECT_EQ(event_code(cls, 15), 30) << int(cls);
    }
}

TEST(EventCode, AccessEvents) {
    // All 256 byte values are checked, so exactly the codes 1 to 7, 18, 21 and 72 count as access
    // events.
    for (int code = 0; code < 256; ++code) {
        const bool want = (code >= 1 && code <= 7) || code == 18 || code == 21 || code == 72;
        EXPECT_EQ(is_access_event(static_cast<uint8_t>(code)), want) << code;
    }
}

// ---------------------------------------------------------------------------

TEST(DecodeFixedFields, EveryKind) {
    // Three password bytes become six hex characters in typed_password, with no terminator copied,
    // and move the scan start from 17 to 20.
    const Bytes pw = {0x98, 0x76, 0x54};
    const std::vector<Case> cases = {
        {"V flags DDh (weekday 5, password, break, exit, finger)", v_body(0xDD),
         [](DecodedMessage& m) {
             m = v_base(5);
             m.wants_password = 1;
             m.break_check = 1;
             m.direction = 1;
             m.fingerprint = 1;
         }},
        {"V flags 22h (weekday 2, template flag)", v_body(0x22),
         [](DecodedMessage& m) {
             m = v_base(2);
             m.template_flag = 1;
         }},
        {"I flags 2Fh (weekday 7, password, function check)", i_body(0x2F, pw),
         [](DecodedMessage& m) {
             m = i_base(7, 20);
             m.wants_password = 1;
             m.function_check = 1;
             std::memcpy(m.typed_password, "987654", 6);
         }},
        {"I flags D1h (weekday 1, break, exit, finger; no password)", i_body(0xD1, {}),
         [](DecodedMessage& m) {
             m = i_base(1, 17);
             m.break_check = 1;
             m.direction = 1;
             m.fingerprint = 1;
         }},
        {"O exit, class 16 sub 1", o_body(0x80 | 16, 0x40 | 1),
         [](DecodedMessage& m) { m = o_base(3, 3, 1, 1); }},
        {"O entry, class 5 sub 5", o_body(5, 5),
         [](DecodedMessage& m) { m = o_base(18, 18, 5, 0); }},
        {"K benefit terminal, exit, lookup first", k_body(0x80 | 16, 0x47, 0x99, 1),
         [](DecodedMessage& m) {
             m = k_base(1, 1, 7);
             m.direction = 1;
             m.terminal_type = '5';
             m.lookup_first = 1;
         }},
        {"K ordinary terminal", k_body(15, 10, 0x98, 2),
         [](DecodedMessage& m) { m = k_base(20, 20, 10); }},
        {"T matricula only", cat({{'T'}, kMat, {0xFA, 0x01}}),
         [](DecodedMessage& m) { set_text(m.matricula, kMatText); }},
        {"y matricula only", cat({{'y'}, kMat}),
         [](DecodedMessage& m) { set_text(m.matricula, kMatText); }},
        {"8 matricula only", cat({{'8'}, kMat}),
         [](DecodedMessage& m) { set_text(m.matricula, kMatText); }},
        {"E nothing", cat({{'E'}, kMat}), [](DecodedMessage&) {}},
        {"F nothing", cat({{'F'}, kMat}), [](DecodedMessage&) {}},
        {"7 nothing", {'7'}, [](DecodedMessage&) {}},
        {"G nothing", cat({{'G'}, kMat}), [](DecodedMessage&) {}},
        {"L nothing", cat({{'L'}, kMat}), [](DecodedMessage&) {}},
    };
    run_cases(cases);
}

// Both the O and K paths give 30 and 0xFF for pairs outside the table and still keep the masked
// sub-code and the direction bit.
TEST(DecodeFixedFields, UnknownKindPairGives30) {
    const std::vector<Case> cases = {
        {"O class 55", o_body(55, 0), [](DecodedMessage& m) { m = o_base(30, 0xFF, 0, 0); }},
        {"O empty class 2, exit", o_body(0x82, 0), [](DecodedMessage& m) { m = o_base(30, 0xFF, 0, 1); }},
        {"O sub-code 14", o_body(16, 14), [](DecodedMessage& m) { m = o_base(30, 0xFF, 14, 0); }},
        {"O sub-code 16", o_body(16, 16), [](DecodedMessage& m) { m = o_base(30, 0xFF, 16, 0); }},
        {"K class 100", k_body(100, 0, 0, 0), [](DecodedMessage& m) { m = k_base(30, 0xFF, 0); }},
        {"K dash cell 16/6", k_body(16, 6, 0, 0), [](DecodedMessage& m) { m = k_base(30, 0xFF, 6); }},
    };
    run_cases(cases);
    // Decodes each body again so the access check runs on the decoder's own code; 30 is not an
    // access event.
    for (const Case& c : cases) {
        DecodedMessage got;
        ASSERT_TRUE(decode_exact(c.body, got));
        EXPECT_FALSE(is_access_event(got.event_code)) << c.name;
    }
}

// Too short for the fixed fields: false and nothing taken, whatever `out`
// held before.
TEST(DecodeFixedFields, ShortBodiesAreRefused) {
    // A full V decoding first fills many fields, so a refusal that left `out` alone would show as
    // differences from the default record.
    DecodedMessage full;
    ASSERT_TRUE(decode_exact(v_body(0xFF, {0xFA, 0x01, 0x31}), full));

    struct Short {
        const char* name;
        Bytes body;
    };
    const Short cases[] = {
        {"empty", {}},
        {"V 12 bytes", drop_last(v_body(0x01))},
        {"I 16 bytes", drop_last(i_body(0x01, {}))},
        {"I with password bit, 19 bytes", i_body(0x08, {0x12, 0x34})},
        {"O 14 bytes", drop_last(o_body(16, 1))},
        {"K 20 bytes", drop_last(k_body(16, 1, 0, 0))},
        {"T 6 bytes", {'T', 1, 2, 3, 4, 5}},
        {"y 1 byte", {'y'}},
        {"8 6 bytes", {'8', 1, 2, 3, 4, 5}},
        {"unknown identifier", cat({{'Q'}, kMat, kTime})},
        {"reply identifier", cat({{'Y'}, kMat, kTime})},
    };
    for (const Short& c : cases) {
        SCOPED_TRACE(c.name);
        DecodedMessage out = full;
        EXPECT_FALSE(decode_exact(c.body, out));
        expect_same(out, DecodedMessage{});
    }
    // A null pointer with length 0 is refused and resets `out` the same way.
    DecodedMessage out = full;
    EXPECT_FALSE(decode_message(nullptr, 0, out));
    expect_same(out, DecodedMessage{});

    // The fixed part alone is enough.
    EXPECT_TRUE(decode_exact(i_body(0x00, {}), out));
    EXPECT_TRUE(decode_exact(i_body(0x08, {0x12, 0x34, 0x56}), out));
}

// ---------------------------------------------------------------------------

TEST(DecodeItems, OnlineRegistration) {
    const Bytes card = sequence(0x40, 25);
    const Bytes extra = sequence(0x70, 10);
    // 300 × 255 = 76500; only the low 16 bits, 2AD4h, reach template_buf.
    const Bytes long_template = repeat(0xFF, 300);  // sum 76500 = 12AD4h
    const std::vector<Case> cases = {
        {"exactly 13 bytes: no items", v_body(0x80), [](DecodedMessage& m) {
             m = v_base(0);
             m.fingerprint = 1;
         }},
        {"every item", v_body(0x00, cat({{0xA2, 0x55, 0xA4, 0x02, 0xA5}, card, {0xA6}, extra,
                                          {0xFA, 0x12, 0xFB, 0x00, 0x98, 0x76, 0x54, 0x32, 0x10,
                                           0xFE, 0x07}})),
         [&](DecodedMessage& m) {
             m = v_base(0);
             m.tag_a2 = 1;
             m.lookup_key = 2;
             m.card_present = 1;
             std::memcpy(m.card_data, card.data(), 25);
             m.extra_present = 1;
             std::memcpy(m.extra_data, extra.data(), 10);
             m.tag_fa = 0x12;
             m.vehicle_present = 1;
             // The six FBh bytes are expected as twelve hex digits with a terminator.
             set_text(m.vehicle_id, "009876543210");
             m.tag_fe = 0x07;
             m.scan_stop = 13 + 2 + 2 + 26 + 11 + 2 + 7 + 2;
         }},
        {"FDh template, then the next item", v_body(0x80, {0xFD, 0x00, 0x04, 0x01, 0xFF, 0xA2, 0x03,
                                                           0xFA, 0x33}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.fingerprint = 0;  // cleared by the template
             m.searchtempl = 4;
             // 1 + 255 + 162 + 3 = 421 = 1A5h, stored big-endian as the first two bytes of
             // template_buf ahead of the template; the scan end is 13 + 3 + 4 + 2 = 22.
             m.template_sum = 0x01 + 0xFF + 0xA2 + 0x03;
             const uint8_t buf[] = {0x01, 0xA5, 0x01, 0xFF, 0xA2, 0x03};
             std::memcpy(m.template_buf, buf, sizeof buf);
             m.tag_fa = 0x33;
             m.scan_stop = 22;
         }},
        {"FDh sum above 16 bits", v_body(0x00, cat({{0xFD, 0x01, 0x2C}, long_template})),
         [&](DecodedMessage& m) {
             m = v_base(0);
             m.searchtempl = 300;
             m.template_sum = 76500;
             m.template_buf[0] = 0x2A;
             m.template_buf[1] = 0xD4;
             std::memcpy(m.template_buf + 2, long_template.data(), 300);
             m.scan_stop = 13 + 3 + 300;
         }},
        {"FDh of length 0", v_body(0x80, {0xFD, 0x00, 0x00, 0xA2, 0x00}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.tag_a2 = 1;
             m.scan_stop = 18;
         }},
        {"unknown bytes are function keys, the last wins",
         v_body(0x00, {0x31, 0xA2, 0x00, 0x45, 0xFA, 0x10, 0x00}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.function_key = 0x00;
             m.tag_a2 = 1;
             m.tag_fa = 0x10;
             m.scan_stop = 20;
         }},
        {"A3h, A7h, FCh are function keys too", v_body(0x00, {0xA3, 0xFC, 0xA7}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.function_key = 0xA7;
             m.scan_stop = 16;
         }},
        {"FFh ends the scan", v_body(0x00, {0xFA, 0x01, 0xFF, 0xA2, 0x00, 0x31}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.tag_fa = 0x01;
             m.scan_stop = 15;
         }},
        {"repeated item: the last wins", v_body(0x00, {0xFA, 0x01, 0xFA, 0x02}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.tag_fa = 0x02;
             m.scan_stop = 17;
         }},
    };
    run_cases(cases);
}

// A last item that does not fit the body is not taken and the scan ends at
// it; what came before stays.
TEST(DecodeItems, CutShortLastItem) {
    const std::vector<Case> cases = {
        {"FAh without its byte", v_body(0x00, {0xA2, 0x00, 0xFA}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.tag_a2 = 1;
             m.scan_stop = 15;
         }},
        {"FBh with 2 of 6 bytes", v_body(0x00, {0x31, 0xFB, 0x12, 0x34}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.function_key = 0x31;
             m.scan_stop = 14;
         }},
        {"A5h with 24 of 25 bytes", v_body(0x00, cat({{0xA5}, repeat(0x11, 24)})),
         [](DecodedMessage& m) { m = v_base(0); }},
        {"A6h with 9 of 10 bytes", v_body(0x00, cat({{0xA6}, repeat(0x11, 9)})),
         [](DecodedMessage& m) { m = v_base(0); }},
        {"FDh template 1 byte short", v_body(0x80, {0xFD, 0x00, 0x05, 1, 2, 3, 4}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.fingerprint = 1;
         }},
        {"FDh length cut", v_body(0x80, {0xFE, 0x09, 0xFD, 0x00}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.fingerprint = 1;
             m.tag_fe = 0x09;
             m.scan_stop = 15;
         }},
        {"FDh length far beyond the body", v_body(0x80, {0xFD, 0xFF, 0xFF, 1, 2, 3}),
         [](DecodedMessage& m) {
             m = v_base(0);
             m.fingerprint = 1;
         }},
        {"I FBh cut", i_body(0x00, {}, {0xA2, 0x00, 0xFB, 0x01}),
         [](DecodedMessage& m) {
             m = i_base(0, 19);
             m.tag_a2 = 1;
         }},
        {"O A5h cut", o_body(16, 1, cat({{0xFA, 0x05, 0xA5}, repeat(0, 20)})),
         [](DecodedMessage& m) {
             m = o_base(3, 3, 1, 0);
             m.tag_fa = 0x05;
             m.scan_stop = 17;
         }},
        {"K A2h cut", k_body(16, 1, 0, 0, {0xA2}),
         [](DecodedMessage& m) { m = k_base(3, 3, 1); }},
    };
    run_cases(cases);
}

// Which items each kind knows; any other tag ends the scan, and "I" starts
// its items after the password when the password bit is set.
TEST(DecodeItems, PerKindRules) {
    const Bytes vehicle = {0xFB, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const std::vector<Case> cases = {
        {"I with password bit: items at 20", i_body(0x08, {0xFA, 0x11, 0xA2}, vehicle),
         [](DecodedMessage& m) {
             m = i_base(0, 27);
             m.wants_password = 1;
             std::memcpy(m.typed_password, "FA11A2", 6);
             m.vehicle_present = 1;
             set_text(m.vehicle_id, "112233445566");
         }},
        {"I without password bit: items at 17", i_body(0x00, {0xFA, 0x11, 0xA2}, cat({{0x00}, vehicle})),
         [](DecodedMessage& m) {
             m = i_base(0, 28);
             m.tag_fa = 0x11;
             m.tag_a2 = 1;
             m.vehicle_present = 1;
             set_text(m.vehicle_id, "112233445566");
         }},
        {"I: A4h ends the scan", i_body(0x00, {}, {0xA4, 0x01, 0xFA, 0x05}),
         [](DecodedMessage& m) { m = i_base(0, 17); }},
        {"I: a function-key byte ends the scan", i_body(0x00, {}, {0x32, 0xFA, 0x05}),
         [](DecodedMessage& m) { m = i_base(0, 17); }},
        {"I: FDh ends the scan", i_body(0x00, {}, {0xFD, 0x00, 0x01, 0x09}),
         [](DecodedMessage& m) { m = i_base(0, 17); }},
        {"O: A4h, flags of A5h and A6h, FAh, FBh",
         o_body(16, 1, cat({{0xA4, 0x01, 0xA5}, repeat(0x33, 25), {0xA6}, repeat(0x44, 10),
                            {0xFA, 0x06}, vehicle, {0xA2, 0x00}})),
         [](DecodedMessage& m) {
             m = o_base(3, 3, 1, 0);
             m.lookup_key = 1;
             m.card_present = 1;
             m.extra_present = 1;
             m.tag_fa = 0x06;
             m.vehicle_present = 1;
             set_text(m.vehicle_id, "112233445566");
             m.tag_a2 = 1;
             m.scan_stop = 15 + 2 + 26 + 11 + 2 + 7 + 2;
         }},
        {"O: trailing field after the items", o_body(16, 1, {0xFA, 0x06, 0x12, 0x34, 0x56, 0x78}),
         [](DecodedMessage& m) {
             m = o_base(3, 3, 1, 0);
             m.tag_fa = 0x06;
             m.scan_stop = 17;
         }},
        {"O: FEh ends the scan", o_body(16, 1, {0xFE, 0x01, 0xA2, 0x00}),
         [](DecodedMessage& m) { m = o_base(3, 3, 1, 0); }},
        {"K: A2h and FBh", k_body(16, 1, 0x99, 0, cat({{0xA2, 0x00}, vehicle})),
         [](DecodedMessage& m) {
             m = k_base(3, 3, 1);
             m.terminal_type = '5';
             m.tag_a2 = 1;
             m.vehicle_present = 1;
             set_text(m.vehicle_id, "112233445566");
             m.scan_stop = 30;
         }},
        {"K: FAh ends the scan, tag_fa stays byte 4", k_body(16, 1, 0, 0, {0xFA, 0x01, 0xA2, 0x00}),
         [](DecodedMessage& m) { m = k_base(3, 3, 1); }},
    };
    run_cases(cases);
}

// When the class and sub-code map to 31, K skips the item scan and leaves terminal_type and
// scan_stop at 0 while still setting lookup_first.
TEST(DecodeItems, SmartcardEventSkipsTheScan) {
    const Bytes items = {0xA2, 0x00};
    const std::vector<Case> cases = {
        {"class 45 sub 0 maps to 31", k_body(45, 0x40, 0x99, 1, items),
         [](DecodedMessage& m) {
             m = k_base(31, 31, 0);
             m.terminal_type = 0;  // not taken from byte 17 either
             m.lookup_first = 1;
             m.scan_stop = 0;
         }},
        {"class 45 sub 1 is unknown and scanned", k_body(45, 1, 0x99, 1, items),
         [](DecodedMessage& m) {
             m = k_base(30, 0xFF, 1);
             m.terminal_type = '5';
             m.lookup_first = 1;
             m.tag_a2 = 1;
             m.scan_stop = 23;
         }},
    };
    run_cases(cases);
}

// ---------------------------------------------------------------------------

// Every prefix of bodies that end in items of every size: decoding never
// reads past the given length, refuses exactly the prefixes shorter than the
// fixed part, and never reports a scan end past the body.
TEST(DecodeTruncation, EveryPrefixOfEveryKind) {
    // `fixed` is the shortest accepted prefix of each body: 13, 17, 20 with the password, 15, 21
    // and 7 for T.
    const Bytes vehicle = {0xFB, 1, 2, 3, 4, 5, 6};
    struct Full {
        const char* name;
        Bytes body;
        size_t fixed;
    };
    const Full bodies[] = {
        {"V", v_body(0xFF, cat({{0x31, 0xA2, 0x00, 0xA4, 0x01, 0xA5}, repeat(7, 25), {0xA6},
                                repeat(8, 10), {0xFA, 0x01}, vehicle, {0xFD, 0x00, 0x05},
                                repeat(9, 5), {0xFE, 0x02, 0x45}})),
         13},
        {"I", i_body(0x00, {}, cat({{0xA2, 0x00, 0xFA, 0x01}, vehicle})), 17},
        {"I password", i_body(0x08, {1, 2, 3}, cat({{0xA2, 0x00, 0xFA, 0x01}, vehicle})), 20},
        {"O", o_body(16, 1, cat({{0xA4, 0x01, 0xA5}, repeat(7, 25), {0xA6}, repeat(8, 10),
                                 {0xFA, 0x01}, vehicle, {0x12, 0x34, 0x56, 0x78}})),
         15},
        {"K", k_body(16, 1, 0x99, 1, cat({{0xA2, 0x00}, vehicle})), 21},
        {"K smartcard", k_body(45, 0, 0x99, 1, cat({{0xA2, 0x00}, vehicle})), 21},
        {"T", cat({{'T'}, kMat, repeat(0xFD, 4)}), 7},
    };
    for (const Full& f : bodies) {
        // The length runs to size() inclusive, so the full body is decoded too; refused prefixes
        // must also leave scan_stop within `len`, which the reset of `out` gives.
        for (size_t len = 0; len <= f.body.size(); ++len) {
            SCOPED_TRACE(testing::Message() << f.name << " prefix " << len);
            DecodedMessage out;
            const bool ok = decode_exact(f.body, len, out);
            EXPECT_EQ(ok, len >= f.fixed);
            EXPECT_LE(out.scan_stop, len);
        }
    }
}

// Random item bytes after valid fixed parts, favouring the known tags and
// their lengths so that items are cut at every point.
TEST(DecodeTruncation, RandomItemsStayInsideTheBody) {
    // A fixed seed makes every run decode the same 2000 bodies, so a failing round number can be
    // replayed.
    std::mt19937 rng(1365);
    const uint8_t tags[] = {0xA2, 0xA4, 0xA5, 0xA6, 0xFA, 0xFB, 0xFD, 0xFE, 0xFF, 0x00, 0x31};
    const Bytes heads[] = {v_body(0x80), i_body(0x08, {1, 2, 3}), i_body(0x00, {}),
                           o_body(16, 1), k_body(16, 1, 0x99, 0)};
    for (int round = 0; round < 2000; ++round) {
        Bytes body = heads[round % 5];
        const size_t extra = rng() % 80;
        for (size_t i = 0; i < extra; ++i) {
            // One byte in four is fully random; the rest come from the tag list, which also holds
            // bytes that act as function keys or length bytes, so items are cut at many points.
            const unsigned pick = rng() % 4;
            body.push_back(pick == 0 ? static_cast<uint8_t>(rng()) : tags[rng() % sizeof tags]);
        }
        DecodedMessage out;
        ASSERT_TRUE(decode_exact(body, out)) << round;
        ASSERT_LE(out.scan_stop, body.size()) << round;
        // searchtempl is a template length taken from the body, so it must never exceed the body
        // size.
        ASSERT_LE(static_cast<size_t>(out.searchtempl), body.size()) << round;
    }
}

}  // namespace
}  // namespace tarvo

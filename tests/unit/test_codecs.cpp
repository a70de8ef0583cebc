// Hex and decimal-digit codecs: values, odd inputs, and that each conversion
// writes exactly its output (no terminator, nothing past the end).
#include "core/codecs.h"
#include "sim/kelvo_sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {
namespace {

constexpr uint8_t kByteGuard = 0xEE;
constexpr char kCharGuard = '#';
constexpr size_t kRoom = 16;

// Source text in a heap block of exactly its length (no trailing NUL), so a
// read past the counted characters is caught under AddressSanitizer.
std::unique_ptr<char[]> exact(std::string_view text) {
    auto block = std::make_unique<char[]>(text.empty() ? 1 : text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        block[i] = text[i];
    }
    return block;
}

std::string shown(std::string_view text) { return tarvo::sim::printable(text); }

TEST(HexDigitValue, OnlyDigitsAndUpperCaseLettersAreHex) {
    struct Case {
        char c;
        uint8_t want;
    };
    const Case cases[] = {
        {'0', 0},    {'5', 5},    {'9', 9},    {'A', 10},   {'C', 12},
        {'F', 15},   {'a', 255},  {'f', 255},  {'G', 255},  {'/', 255},
        {':', 255},  {'@', 255},  {'`', 255},  {' ', 255},  {'\0', 255},
        {'\xB0', 255}, {'\xC1', 255}, {'\xFF', 255},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(shown(std::string_view(&k.c, 1)));
        EXPECT_EQ(hex_digit_value(k.c), k.want);
    }

    int hex_chars = 0;
    for (int c = -128; c < 128; ++c) {
        if (hex_digit_value(static_cast<char>(c)) != 255) {
            ++hex_chars;
        }
    }
    EXPECT_EQ(hex_chars, 16) << "exactly 0-9 and A-F are hex digits";
}

TEST(NibbleToHex, GivesUpperCaseDigitAndRoundTrips) {
    const std::string_view want = "0123456789ABCDEF";
    for (int v = 0; v < 16; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(nibble_to_hex(v), want[v]);
        EXPECT_EQ(hex_digit_value(nibble_to_hex(v)), v);
    }
}

TEST(HexToBytes, PairsOfCharactersGiveBytes) {
    struct Case {
        std::string_view text;
        int n;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {"0A1F", 4, {0x0A, 0x1F}},
        {"00FF7E", 6, {0x00, 0xFF, 0x7E}},
        // A bad digit counts as the nibble 15, in either position.
        {"1a", 2, {0x1F}},
        {"a1", 2, {0xF1}},
        {"ab", 2, {0xFF}},
        {"G0", 2, {0xF0}},
        {"\xC1" "2", 2, {0xF2}},
        // n counts characters: an odd last one is left alone, and a shorter n
        // converts only the front of the text.
        {"ABC", 3, {0xAB}},
        {"0A1F", 2, {0x0A}},
        {"7", 1, {}},
        {"", 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(shown(k.text));
        auto src = exact(k.text);
        uint8_t dst[kRoom];
        std::fill(std::begin(dst), std::end(dst), kByteGuard);
        hex_to_bytes(src.get(), k.n, dst);
        EXPECT_EQ(std::vector<uint8_t>(dst, dst + k.want.size()), k.want);
        for (size_t i = k.want.size(); i < kRoom; ++i) {
            ASSERT_EQ(dst[i], kByteGuard) << "written past the end at " << i;
        }
    }
}

TEST(HexToInts, BadFirstDigitGivesNumberAbove255) {
    struct Case {
        std::string_view text;
        int n;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {"0A1F", 4, {0x0A, 0x1F}},
        {"FF00", 4, {255, 0}},
        {"a1", 2, {0xFF1}},
        {"G0", 2, {0xFF0}},
        {"1a", 2, {0x1F}},
        {"zz", 2, {0xFFF}},
        {"12345", 5, {0x12, 0x34}},
        {"", 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(shown(k.text));
        auto src = exact(k.text);
        int32_t dst[kRoom];
        std::fill(std::begin(dst), std::end(dst), -7);
        hex_to_ints(src.get(), k.n, dst);
        EXPECT_EQ(std::vector<int32_t>(dst, dst + k.want.size()), k.want);
        for (size_t i = k.want.size(); i < kRoom; ++i) {
            ASSERT_EQ(dst[i], -7) << "written past the end at " << i;
        }
    }
}

TEST(BytesToHex, TwoUpperCaseDigitsPerByteCountTakenModulo256) {
    std::vector<uint8_t> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(0xA0 + i);
    }
    bytes[0] = 0x00;
    bytes[1] = 0xAB;
    bytes[2] = 0x10;

    struct Case {
        int n;
        std::string want;
    };
    const Case cases[] = {
        {3, "00AB10"},
        {1, "00"},
        {0, ""},
        {256, ""},
        {257, "00"},
        {259, "00AB10"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.n);
        char dst[kRoom];
        std::fill(std::begin(dst), std::end(dst), kCharGuard);
        bytes_to_hex(bytes.data(), k.n, dst);
        EXPECT_EQ(std::string(dst, k.want.size()), k.want);
        for (size_t i = k.want.size(); i < kRoom; ++i) {
            ASSERT_EQ(dst[i], kCharGuard) << "written past the end at " << i;
        }
    }

    // 255 is the largest count: every byte value, in order.
    std::vector<uint8_t> all(255);
    for (int i = 0; i < 255; ++i) {
        all[i] = static_cast<uint8_t>(i + 1);
    }
    std::vector<char> text(2 * 255 + 1, kCharGuard);
    bytes_to_hex(all.data(), 255, text.data());
    EXPECT_EQ(std::string(text.data(), 4), "0102");
    EXPECT_EQ(std::string(text.data() + 2 * 254, 2), "FF");
    EXPECT_EQ(text[2 * 255], kCharGuard);

    // Back through hex_to_bytes gives the same bytes.
    std::vector<uint8_t> back(255);
    hex_to_bytes(text.data(), 2 * 255, back.data());
    EXPECT_EQ(back, all);
}

TEST(DigitsToInt, LeadingDigitsOnlyNoDigitGivesZero) {
    struct Case {
        std::string_view text;
        int want;
    };
    const Case two[] = {
        {"07", 7},  {"12", 12}, {"99", 99}, {"00", 0}, {"1x", 1},
        {"x1", 0},  {"  ", 0},  {" 5", 0},  {"-5", 0}, {"+5", 0},
        {std::string_view("5\0", 2), 5}, {"\xB2" "1", 0},
    };
    for (const Case& k : two) {
        SCOPED_TRACE(shown(k.text));
        EXPECT_EQ(two_digits_to_int(exact(k.text).get()), k.want);
    }

    const Case three[] = {
        {"123", 123}, {"007", 7}, {"045", 45}, {"999", 999}, {"12x", 12},
        {"1x3", 1},   {"x12", 0}, {"-12", 0},  {std::string_view("4\0" "9", 3), 4},
    };
    for (const Case& k : three) {
        SCOPED_TRACE(shown(k.text));
        EXPECT_EQ(three_digits_to_int(exact(k.text).get()), k.want);
    }
}

TEST(IntToDigits, FixedWidthFirstDigitsNoTerminator) {
    struct Case {
        int v;
        std::string_view want;
    };
    // Only the low byte counts; three or more digits keep the first two.
    const Case two[] = {
        {0, "00"},    {7, "07"},    {10, "10"},   {99, "99"},
        {100, "10"},  {123, "12"},  {255, "25"},  {256, "00"},
        {263, "07"},  {0x1234, "52"}, {-1, "25"}, {INT_MIN, "00"},
    };
    for (const Case& k : two) {
        SCOPED_TRACE(k.v);
        char dst[kRoom];
        std::fill(std::begin(dst), std::end(dst), kCharGuard);
        int_to_two_digits(k.v, dst);
        EXPECT_EQ(std::string_view(dst, 2), k.want);
        EXPECT_EQ(dst[2], kCharGuard);
    }

    // Four or more digits keep the first three; a negative number keeps its
    // sign as the first character.
    const Case three[] = {
        {0, "000"},     {5, "005"},      {45, "045"},    {99, "099"},
        {100, "100"},   {999, "999"},    {1000, "100"},  {1234, "123"},
        {INT_MAX, "214"}, {-5, "-05"},   {INT_MIN, "-21"},
    };
    for (const Case& k : three) {
        SCOPED_TRACE(k.v);
        char dst[kRoom];
        std::fill(std::begin(dst), std::end(dst), kCharGuard);
        int_to_three_digits(k.v, dst);
        EXPECT_EQ(std::string_view(dst, 3), k.want);
        EXPECT_EQ(dst[3], kCharGuard);
    }

    for (int v = 0; v < 1000; ++v) {
        char dst[3];
        int_to_three_digits(v, dst);
        ASSERT_EQ(three_digits_to_int(dst), v);
        if (v < 100) {
            int_to_two_digits(v, dst);
            ASSERT_EQ(two_digits_to_int(dst), v);
        }
    }
}

TEST(DigitsToBcd, PairsOfCharactersPackIntoBytes) {
    struct Case {
        std::string_view text;
        int n;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
        {"20150622", 4, {0x20, 0x15, 0x06, 0x22}},
        {"0099", 2, {0x00, 0x99}},
        {"20150622", 1, {0x20}},
        {"", 0, {}},
        // Other characters are not rejected: the first counts as its code
        // times 16 and the second as its distance from '0', cut to 8 bits.
        {"2A", 1, {0x31}},
        {"2/", 1, {0xFF}},
        {"A0", 1, {0x10}},
        {"5 ", 1, {0xF0}},
        {"\xC5" "\xC5", 1, {0xD5}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(shown(k.text));
        auto src = exact(k.text);
        uint8_t dst[kRoom];
        std::fill(std::begin(dst), std::end(dst), kByteGuard);
        digits_to_bcd(src.get(), k.n, dst);
        EXPECT_EQ(std::vector<uint8_t>(dst, dst + k.want.size()), k.want);
        for (size_t i = k.want.size(); i < kRoom; ++i) {
            ASSERT_EQ(dst[i], kByteGuard) << "written past the end at " << i;
        }
    }
}

TEST(DigitsToBcd, DatabaseClockSurvivesPackingAndHexText) {
    // The database clock comes as 14 digits, is packed into 7 BCD bytes and
    // goes out as hex text; for decimal digits the text is unchanged.
    const std::string_view clock = "31129923595907";
    uint8_t packed[7];
    digits_to_bcd(exact(clock).get(), 7, packed);
    char text[14];
    bytes_to_hex(packed, 7, text);
    EXPECT_EQ(std::string_view(text, 14), clock);
}

}  // namespace
}  // namespace tarvo

// Outside text on a message line: control bytes escaped, all else as it was.
TEST(Printable, EscapesControlBytesAndKeepsEverythingElse) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"010.000.000.015", "010.000.000.015"},
        {"Erro na funcao sqlle_info_bloq ", "Erro na funcao sqlle_info_bloq "},
        {"campo\tvalor", "campo\tvalor"},                   // a tab breaks no line
        {"N\xE3o cadastrado \\x", "N\xE3o cadastrado \\x"},  // LATIN1 and a backslash stay
        {"linha 1\nlinha 2", "linha 1\\x0Alinha 2"},
        {"a\r\nb", "a\\x0D\\x0Ab"},
        {std::string("\0\x1F\x7F", 3), "\\x00\\x1F\\x7F"},
        {"\x1B[2J", "\\x1B[2J"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarvo::printable(c.in), c.out) << c.in;
        EXPECT_EQ(tarvo::has_control_bytes(c.in), c.in != c.out) << c.in;
    }
}

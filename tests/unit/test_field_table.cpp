// The smartcard field table: every form once with its edge values, both
// directions, and the field lists split into blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "services/field_table.h"
#include "support/harness.h"

using namespace tarvo;
using tarvo::test::hex;

namespace {

// Encodes into a 64-byte scratch buffer and turns a negative result into "ERR", so one string
// compares both a refusal and the exact bytes; only the n bytes reported are shown.
std::string encode_hex(int field, const std::string& text) {
    uint8_t buf[64];
    int n = encode_field(field, text, buf, sizeof buf);
    return n < 0 ? "ERR" : hex(buf, n);
}

// One row of the encoding table: a field number, the text handed to the encoder and the result
// expected from it.
struct EncodeCase {
    int field;
    std::string text;
    std::string bytes;     // hexadecimal, or "ERR" when it cannot be encoded
};

const std::vector<EncodeCase> kEncodeCases = {
    // packed digits
    {0, "123456789012", "123456789012"},
    {0, "1234567890129999", "123456789012"},   // only the first 12 digits
    {0, "12345678901", "ERR"},                 // too short
    {0, "1234567890A2", "ERR"},
    // number: higher bits dropped, no digits / too many digits refused
    {1, "300", "2C"},
    {1, "255", "FF"},
    {1, "0", "00"},
    {24, "300", "012C"},
    {24, "65535", "FFFF"},
    {24, "65536", "0000"},
    {1, "", "ERR"},
    {1, "12a", "ERR"},
    {1, "-1", "ERR"},
    {1, "1234567890123456789", "ERR"},
    // two-digit number
    {16, "42", "2A"},
    {16, "99xyz", "63"},
    {16, "4", "ERR"},
    // digit pairs: 2 x size digits read
    {15, "010203", "010203"},
    {15, "99999912", "636363"},
    {15, "01020", "ERR"},
    {15, "01 203", "ERR"},
    // text: cut or padded
    {13, "ABCDEFGH", "414243444546"},
    {13, "AB", "414220202020"},
    {13, "", "202020202020"},
    // letter and digit pairs
    {18, "A0102030405", "410102030405"},
    {18, "           ", "202020202020"},
    {18, "A010203040", "ERR"},
    {18, "", "ERR"},
    // one time band
    {53, "07301200", "C212D0"},
    {53, "00002359", "00059F"},
    {53, "24002400", "A055A0"},
    {53, "07601200", "ERR"},   // minute 60
    {53, "2401", "ERR"},
    // seven bands
    {23, std::string("07301200") + "00002359" + "07301200" + "07301200" + "07301200" + "07301200" + "07301200",
     "C212D000059FC212D0C212D0C212D0C212D0C212D0"},
    {39, "07301200", "ERR"},
    // date and address
    {67, "0102030405010.000.000.001", "01020304050A000001"},
    {67, "01020304050607", "010203040506070000"},
    {67, "0102030405256.000.000.001", "ERR"},   // group above 255
    {67, "0102030405010.000.000", "ERR"},
    {67, "010203040506", "ERR"},
    // packed, pairs and digit
    {80, "1234567890120102030405" "7", "1234567890120102030405" "07"},
    {81, "1234567890120102030405" "255", "123456789012010203040" "5FF"},
    {80, "1234567890120102030405", "ERR"},        // the final number missing
    {80, "1234567890120102030405" "256", "ERR"},
    // reserved
    {68, "whatever", "0000"},
    {75, "", "0000"},
    // unknown fields
    {82, "1", "ERR"},
    {-1, "1", "ERR"},
};

}  // namespace

// Summing every field from 0 up to kFieldCount checks the whole table at once: any row changing
// size moves the total away from 532. Field 82 lies past the table and reports -1 instead of a
// size.
TEST(FieldTable, SizesAddUpAndEveryFieldHasItsRow) {
    int total = 0;
    for (int f = 0; f < kFieldCount; ++f) {
        // ASSERT stops at the first field without a positive size and names it, since a zero or -1
        // would also corrupt the total.
        ASSERT_GT(field_size(f), 0) << f;
        total += field_size(f);
    }
    EXPECT_EQ(total, 532);
    EXPECT_EQ(field_size(82), -1);
    EXPECT_EQ(field_size(22), 32);
    EXPECT_EQ(field_size(67), 9);
}

// Each failing row prints its field and text, so one broken row is found without stopping the
// others.
TEST(FieldTable, EncodesEachFormWithItsEdges) {
    for (const EncodeCase& c : kEncodeCases)
        EXPECT_EQ(encode_hex(c.field, c.text), c.bytes) << "field " << c.field << " text '" << c.text << "'";
}

// The buffer starts filled with 0xEE so any byte written shows. Field 22 needs 32 bytes, so a
// 31-byte room is refused with nothing touched; a refused value writes nothing either; and with
// exactly 32 bytes of room the 33rd byte still holds 0xEE.
TEST(FieldTable, EncoderNeverWritesPastItsDestination) {
    uint8_t buf[40];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(encode_field(22, "x", buf, 31), -1);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(encode_field(1, "12x", buf, sizeof buf), -1);
    EXPECT_EQ(buf[0], 0xEE);   // nothing written on a refused value
    EXPECT_EQ(encode_field(22, "x", buf, 32), 32);
    EXPECT_EQ(buf[32], 0xEE);
}

// Each case starts from "old", so a decoder that appended instead of replacing would fail. Packed
// bytes 9A BC in field 80 come back as the digits "9ABC", and six spaces in field 18 come back as
// twelve.
TEST(FieldTable, DecodesEachForm) {
    struct Case {
        int field;
        std::vector<uint8_t> bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12}, "000000"},
        {1, {0xFF}, "255"},
        {24, {0x01, 0x2C}, "300"},
        {16, {0x63}, "99"},
        {15, {1, 2, 99}, "010299"},
        {13, {'A', 'B', ' ', ' ', ' ', ' '}, "AB    "},
        {18, {'A', 1, 2, 3, 4, 5}, "A0102030405"},
        {18, {' ', ' ', ' ', ' ', ' ', ' '}, "            "},
        {53, {0xC2, 0x12, 0xD0}, "07301200"},
        {67, {1, 2, 3, 4, 5, 10, 0, 0, 1}, "0102030405010000000001"},
        {80, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 1, 2, 3, 4, 5, 7}, "123456789ABC01020304057"},
        {70, {0, 0}, "00"},
    };
    for (const Case& c : cases) {
        std::string text = "old";
        // Decoding reports the bytes it consumed, which must be the field's size from the table,
        // not the length of the text.
        EXPECT_EQ(decode_field(c.field, c.bytes.data(), c.bytes.size(), text), field_size(c.field)) << c.field;
        EXPECT_EQ(text, c.text) << c.field;
    }
    std::string text;
    uint8_t two[2] = {1, 2};
    // One source byte is shorter than field 24's two, so the decoder refuses; field 90 is not in
    // the table at all.
    EXPECT_EQ(decode_field(24, two, 1, text), -1);   // short source
    EXPECT_EQ(decode_field(90, two, 2, text), -1);
}

// Only forms whose decoded text equals the encoded one are listed; field 0 is absent, since its
// decoded text above differs from what was encoded.
TEST(FieldTable, RoundTripsWhereTheFormIsLossless) {
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "7"},        {24, "65535"},        {29, "0"},       {16, "42"},
        {14, "0102030499"}, {13, "ABCDEF"},   {22, std::string(32, 'z')},
        {18, "Z0102030405"}, {18, "           "},
        {53, "07301200"}, {58, "00002359"},
        {23, "0000235907301200000023590730120000002359073012000000"  "2359"},
        {80, "0123456789010102030405" "9"},
    };
    for (const auto& [field, text] : cases) {
        uint8_t buf[64];
        int n = encode_field(field, text, buf, sizeof buf);
        // Every accepted value fills the field's whole size, so n must match the table before the
        // bytes are decoded back.
        ASSERT_EQ(n, field_size(field)) << field;
        std::string back;
        ASSERT_EQ(decode_field(field, buf, static_cast<size_t>(n), back), n);
        // Field 18 with a blank letter writes six spaces, and the decoder reads those as twelve
        // spaces rather than the eleven given, so that case compares against twelve.
        if (field == 18 && text[0] == ' ')
            EXPECT_EQ(back, "            ");   // six spaces read back as twelve
        else
            EXPECT_EQ(back, text) << field;
    }
}

// Fields map to bitmap bits out of field order: 80 and 81 take bits 12 and 13, 69 takes bit 14,
// and 13 starts at bit 16. Fields 0, 70, 79 and 82 have no bit and report -1.
TEST(FieldTable, PresenceBits) {
    const std::vector<std::pair<int, int>> bits = {
        {1, 0}, {8, 7}, {9, 8}, {12, 11}, {80, 12}, {81, 13}, {69, 14}, {13, 16}, {20, 23},
        {21, 24}, {28, 31}, {36, 39}, {44, 47}, {52, 55}, {60, 63}, {61, 64}, {68, 71},
        {0, -1}, {70, -1}, {79, -1}, {82, -1},
    };
    for (const auto& [field, bit] : bits) EXPECT_EQ(field_bit(field), bit) << field;
}

// Both lists put "[" after each item and the field list ends with ";". The three values give 6 + 1
// + 3 = 10 bytes: "ANA" padded with spaces to six, 300 as 2C and the band as three bytes. The
// bitmap's set bytes are byte 0 for field 1's bit 0, byte 2 for field 13's bit 16, and byte 7 for
// field 53.
TEST(FieldTable, BuildsABlockWithItsBitmap) {
    const std::string fields = "13[1[53[;";
    const std::string values = "ANA[300[07301200[";
    FieldBlock blocks[kMaxFieldBlocks];
    ASSERT_EQ(split_field_blocks(fields, values, blocks, kMaxFieldBlocks), 1);
    EXPECT_EQ(blocks[0].entries, 3);
    uint8_t bitmap[kFieldBitmapSize];
    uint8_t bytes[1024];
    int n = build_field_block(fields, values, blocks[0], true, bitmap, bytes, sizeof bytes);
    ASSERT_EQ(n, 10);
    EXPECT_EQ(hex(bitmap, 9), "010001000000000100");
    EXPECT_EQ(hex(bytes, n), "414E41202020" "2C" "C212D0");
}

// Field 0 in the list ends the block: only field 1's single byte is built and only its bit set, so
// field 2 and its value after the zero never reach the output.
TEST(FieldTable, FieldZeroEndsTheLastBlock) {
    const std::string fields = "1[0[2[;";
    const std::string values = "5[123456789012[6[";
    FieldBlock blocks[kMaxFieldBlocks];
    ASSERT_EQ(split_field_blocks(fields, values, blocks, kMaxFieldBlocks), 1);
    uint8_t bitmap[kFieldBitmapSize];
    uint8_t bytes[64];
    EXPECT_EQ(build_field_block(fields, values, blocks[0], true, bitmap, bytes, sizeof bytes), 1);
    EXPECT_EQ(hex(bitmap, 9), "010000000000000000");
}

// Each value is seven bands of eight zeros, 56 digits, which field 23 above encodes as 21 bytes;
// the fields cycle through 39 to 52. The second block starts with the 43rd entry, field 39 + 42 %
// 14 = 39.
TEST(FieldTable, LongListsSplitBelowTheBlockLimit) {
    // 40 bands of 21 bytes = 840; the 43rd field would reach 903.
    std::string fields, values;
    for (int k = 0; k < 50; ++k) {
        fields += std::to_string(39 + k % 14) + "[";
        values += std::string(7, '0') + "0000000" + std::string(42, '0') + "[";
    }
    fields += ";";
    FieldBlock blocks[kMaxFieldBlocks];
    ASSERT_EQ(split_field_blocks(fields, values, blocks, kMaxFieldBlocks), 2);
    EXPECT_EQ(blocks[0].entries, 42);
    EXPECT_EQ(blocks[1].entries, 8);
    EXPECT_EQ(blocks[1].first_field, 39 + 42 % 14);
    uint8_t bitmap[kFieldBitmapSize];
    uint8_t bytes[1024];
    // The flag is false for the first block and true for the last; each block builds only its own
    // entries, 42 × 21 and 8 × 21 bytes.
    EXPECT_EQ(build_field_block(fields, values, blocks[0], false, bitmap, bytes, sizeof bytes), 42 * 21);
    EXPECT_EQ(build_field_block(fields, values, blocks[1], true, bitmap, bytes, sizeof bytes), 8 * 21);
}

// split_field_blocks checks only the lists' shape and field numbers, returning -1 for a missing
// ";", fewer values than fields, an unknown or non-numeric field, or an empty text; a bare ";" is
// a valid empty list with zero blocks.
TEST(FieldTable, MalformedListsAndBadValuesAreRefused) {
    FieldBlock blocks[kMaxFieldBlocks];
    EXPECT_EQ(split_field_blocks("1[2[", "1[2[", blocks, kMaxFieldBlocks), -1);     // no ";"
    EXPECT_EQ(split_field_blocks("1[2[;", "1[", blocks, kMaxFieldBlocks), -1);      // a value missing
    EXPECT_EQ(split_field_blocks("1[99[;", "1[2[", blocks, kMaxFieldBlocks), -1);   // no field 99
    EXPECT_EQ(split_field_blocks("1[x[;", "1[2[", blocks, kMaxFieldBlocks), -1);
    EXPECT_EQ(split_field_blocks("", "", blocks, kMaxFieldBlocks), -1);
    EXPECT_EQ(split_field_blocks(";", "", blocks, kMaxFieldBlocks), 0);
    // "3x0" passes the split because values are checked only when built; building then returns -1
    // and names field 24 through its last argument.
    ASSERT_EQ(split_field_blocks("1[24[;", "7[3x0[", blocks, kMaxFieldBlocks), 1);
    uint8_t bitmap[kFieldBitmapSize];
    uint8_t bytes[64];
    int bad = 0;
    EXPECT_EQ(build_field_block("1[24[;", "7[3x0[", blocks[0], true, bitmap, bytes, sizeof bytes, &bad), -1);
    EXPECT_EQ(bad, 24);
    // The block needs 1 + 2 = 3 bytes, so a 2-byte destination is refused.
    EXPECT_EQ(build_field_block("1[24[;", "7[300[", blocks[0], true, bitmap, bytes, 2, &bad), -1);   // no room
}

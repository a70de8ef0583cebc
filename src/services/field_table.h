// The smartcard field table: for each card field number 0-81 its size on the
// card and the pair of conversions between the database's text value and the
// terminal's bytes, the presence bitmap of a field block and the field lists
// the database delivers ("13[22[;" with the values "ABC[DEF[").
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

constexpr int kFieldCount = 82;
constexpr int kFieldBitmapSize = 9;
constexpr int kFieldBlockLimit = 900;   // a block's bytes stay below this
constexpr int kMaxFieldBlocks = 10;

enum class FieldForm : uint8_t {
    PackedDigits,      // 12 digits packed two per byte; reads back as zeros
    Number,            // decimal text, big-endian unsigned of the field's size
    TwoDigitNumber,    // the first two digits, one byte
    DigitPairs,        // two digits per byte
    Text,              // cut or padded with spaces
    LetterPairs,       // a character, then ten digits as pairs
    OneBand,           // "HHMMHHMM" in three bytes
    SevenBands,        // seven bands of eight digits
    DateAddress,       // ten digits, then a dotted address or four digits
    PackedPairsDigit,  // 12 packed digits, ten digits as pairs, one digit
    Reserved,          // zero bytes
};

struct FieldRow {
    uint8_t size;
    FieldForm form;
};

extern const std::array<FieldRow, kFieldCount> kFieldTable;

// The field's size in bytes, or -1 for a number outside 0-81.
int field_size(int field);

// Writes the card bytes of one field into dst (cap bytes). Returns the size;
// -1 when the field number is unknown, dst is too small, or the text cannot
// be encoded (digits missing where digits are read, a time or address group
// out of range, a number of more than 18 digits). Nothing is written then.
int encode_field(int field, std::string_view text, uint8_t* dst, size_t cap);

// Reads one field from src (len bytes) into text (replaced). Returns the
// number of bytes read (the size), or -1 for an unknown field or a short src.
int decode_field(int field, const uint8_t* src, size_t len, std::string& text);

// The field's bit in the presence bitmap: byte index * 8 + bit, or -1 for
// the fields without a bit (0 and 70-79) and unknown numbers.
int field_bit(int field);

// One block of a field list: where its entries start in the two lists, its
// first field number and how many entries it holds.
struct FieldBlock {
    size_t field_pos = 0;
    size_t value_pos = 0;
    int first_field = 0;
    int entries = 0;
};

// Splits a field list and its value list into blocks whose bytes stay below
// kFieldBlockLimit (at most kMaxFieldBlocks). Returns the number of blocks,
// or -1 when the lists are malformed (a field number that is not 0-81, a
// missing "[" or ";", fewer values than fields, more than the block limit).
int split_field_blocks(std::string_view fields, std::string_view values, FieldBlock* blocks, int max_blocks);

// Builds one block: the presence bitmap and the concatenated field bytes
// (at most cap). In the last block a field numbered 0 ends the block.
// Returns the byte count, or -1 when a value cannot be encoded (bad_field
// then names it) or the bytes do not fit.
int build_field_block(std::string_view fields, std::string_view values, const FieldBlock& block, bool last,
                      uint8_t bitmap[kFieldBitmapSize], uint8_t* dst, size_t cap, int* bad_field = nullptr);

}  // namespace tarvo

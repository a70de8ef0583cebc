/*
 * Converts field values between text and fixed-size bytes, using a per-field table of byte size
 * and encoding form built at compile time from inclusive ranges. encode_field and decode_field
 * look up a field's row and dispatch on its form, and field_bit maps a field to its bit in a
 * block's presence bitmap. A field list of "NN[" entries ending in ';' is walked in step with a
 * value list of "text[" entries. split_field_blocks first divides the list into blocks whose
 * summed sizes stay under kFieldBlockLimit and records where each block starts. build_field_block
 * is then called once per block to encode its entries and fill its bitmap.
 */
#include "services/field_table.h"

#include <array>
#include <cstring>

namespace tarvo {

namespace {

// Fields first through last inclusive share one byte size and one form.
struct FieldRange {
    int first, last;
    uint8_t size;
    FieldForm form;
};

using F = FieldForm;

// The ranges run contiguously from field 0 to 81 without overlap, so each of those fields gets
// exactly one row.
constexpr FieldRange kRanges[] = {
    {0, 0, 6, F::PackedDigits},      {1, 12, 1, F::Number},         {13, 13, 6, F::Text},
    {14, 14, 5, F::DigitPairs},      {15, 15, 3, F::DigitPairs},    {16, 16, 1, F::TwoDigitNumber},
    {17, 17, 1, F::Number},          {18, 18, 6, F::LetterPairs},   {19, 20, 3, F::DigitPairs},
    {21, 21, 1, F::Number},          {22, 22, 32, F::Text},         {23, 23, 21, F::SevenBands},
    {24, 26, 2, F::Number},          {27, 28, 5, F::DigitPairs},    {29, 29, 2, F::Number},
    {30, 31, 5, F::DigitPairs},      {32, 32, 2, F::Number},        {33, 34, 5, F::DigitPairs},
    {35, 38, 2, F::Number},          {39, 52, 21, F::SevenBands},   {53, 58, 3, F::OneBand},
    {59, 60, 5, F::DigitPairs},      {61, 66, 1, F::Number},        {67, 67, 9, F::DateAddress},
    {68, 68, 2, F::Reserved},        {69, 69, 1, F::Number},        {70, 79, 2, F::Reserved},
    {80, 81, 12, F::PackedPairsDigit},
};

constexpr std::array<FieldRow, kFieldCount> make_table() {
    std::array<FieldRow, kFieldCount> t{};
    for (const FieldRange& r : kRanges)
        for (int f = r.first; f <= r.last; ++f) t[static_cast<size_t>(f)] = FieldRow{r.size, r.form};
    return t;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Also false when the string is shorter than from + n, so every caller gets the length check with
// the digit check.
bool all_digits(std::string_view s, size_t from, size_t n) {
    if (s.size() < from + n) return false;
    for (size_t i = from; i < from + n; ++i)
        if (!is_digit(s[i])) return false;
    return true;
}

// Assumes all_digits has already passed; there is no sign or overflow handling.
int digit_value(std::string_view s, size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// n pairs of digits starting at `from`, each pair one byte 0-99.
bool pairs(std::string_view s, size_t from, size_t n, uint8_t* dst) {
    // Example: "0712" with n 2 gives bytes 7 and 12.
    if (!all_digits(s, from, 2 * n)) return false;
    for (size_t k = 0; k < n; ++k) dst[k] = static_cast<uint8_t>(digit_value(s, from + 2 * k, 2));
    return true;
}

// 2n digits packed two per byte, high digit in the high nibble.
bool packed(std::string_view s, size_t from, size_t n, uint8_t* dst) {
    // Example: "1234" with n 2 gives 0x12 and 0x34.
    if (!all_digits(s, from, 2 * n)) return false;
    for (size_t k = 0; k < n; ++k)
        dst[k] = static_cast<uint8_t>(((s[from + 2 * k] - '0') << 4) | (s[from + 2 * k + 1] - '0'));
    return true;
}

// "HHMMHHMM" at `from` into three bytes.
bool band(std::string_view s, size_t from, uint8_t* dst) {
    // Each half is a minute of the day, at most 1440 and so 11 bits. The bytes hold t1's low 8
    // bits, then t1's top 3 bits in the high nibble with t2's top bits in the low nibble, then
    // t2's low 8 bits. Example: "08301730" gives t1 510 and t2 1050, so the bytes are 254, 0x14,
    // 26.
    if (!all_digits(s, from, 8)) return false;
    int m1 = digit_value(s, from + 2, 2), m2 = digit_value(s, from + 6, 2);
    int t1 = digit_value(s, from, 2) * 60 + m1;
    int t2 = digit_value(s, from + 4, 2) * 60 + m2;
    // Hours are bounded only through the total: "2400" gives 1440 and passes, "2500" gives 1500
    // and fails.
    if (m1 > 59 || m2 > 59 || t1 > 1440 || t2 > 1440) return false;
    dst[0] = static_cast<uint8_t>(t1 & 0xFF);
    dst[1] = static_cast<uint8_t>(((t1 >> 8) & 7) * 16 + t2 / 256);
    dst[2] = static_cast<uint8_t>(t2 & 0xFF);
    return true;
}

void put_two(std::string& out, int v) {
    out += static_cast<char>('0' + (v / 10) % 10);
    out += static_cast<char>('0' + v % 10);
}

void put_three(std::string& out, int v) {
    out += static_cast<char>('0' + (v / 100) % 10);
    put_two(out, v % 100);
}

void put_minutes(std::string& out, int t) {
    put_two(out, t / 60);
    put_two(out, t % 60);
}

void read_band(const uint8_t* b, std::string& out) {
    // The inverse of band: 254 + (0x14 / 16) * 256 = 510 prints "0830", and 26 + 4 * 256 = 1050
    // prints "1730".
    put_minutes(out, b[0] + (b[1] / 16) * 256);
    put_minutes(out, b[2] + (b[1] % 16) * 256);
}

bool encode_number(std::string_view s, int size, uint8_t* dst) {
    // At most 18 digits, so the value fits in 64 bits. It is written big-endian into size bytes,
    // and any higher bytes are dropped. Example: "300" with size 2 gives 0x01 0x2C.
    if (s.empty() || s.size() > 18 || !all_digits(s, 0, s.size())) return false;
    uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
    for (int k = size - 1; k >= 0; --k) {
        dst[k] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
    return true;
}

bool encode_date_address(std::string_view s, uint8_t* dst) {
    if (!pairs(s, 0, 5, dst)) return false;
    // A '.' at index 13 selects the dotted form. Otherwise characters 10-13 are two more pairs in
    // bytes 5 and 6, and bytes 7 and 8 are zeroed. Example: "0102030405010.020.030.040" gives 1,
    // 2, 3, 4, 5, 10, 20, 30, 40.
    if (s.size() >= 14 && s[13] == '.') {
        // Four 3-digit groups of a dotted address at 10, 14, 18 and 22.
        if (s.size() < 25 || s[17] != '.' || s[21] != '.') return false;
        for (int g = 0; g < 4; ++g) {
            size_t at = static_cast<size_t>(10 + 4 * g);
            if (!all_digits(s, at, 3)) return false;
            int v = digit_value(s, at, 3);
            if (v > 255) return false;
            dst[5 + g] = static_cast<uint8_t>(v);
        }
        return true;
    }
    if (!pairs(s, 10, 2, dst + 5)) return false;
    dst[7] = dst[8] = 0;
    return true;
}

bool encode_packed_pairs_digit(std::string_view s, uint8_t* dst) {
    // The pairs check needs at least 22 characters, so substr(22) cannot throw. The 1-3 digit tail
    // must be at most 255 and fills byte 11, for 12 bytes in all.
    if (!packed(s, 0, 6, dst) || !pairs(s, 12, 5, dst + 6)) return false;
    std::string_view tail = s.substr(22);
    if (tail.empty() || tail.size() > 3 || !all_digits(tail, 0, tail.size())) return false;
    int v = digit_value(tail, 0, tail.size());
    if (v > 255) return false;
    dst[11] = static_cast<uint8_t>(v);
    return true;
}

bool encode_form(const FieldRow& row, std::string_view s, uint8_t* dst) {
    const int size = row.size;
    // dst must hold the row's size in bytes. Text beyond what a form reads is ignored, except in
    // Number and the PackedPairsDigit tail, which use all the rest.
    switch (row.form) {
        case F::PackedDigits:
            return packed(s, 0, 6, dst);
        case F::Number:
            return encode_number(s, size, dst);
        case F::TwoDigitNumber:
            if (!all_digits(s, 0, 2)) return false;
            dst[0] = static_cast<uint8_t>(digit_value(s, 0, 2));
            return true;
        case F::DigitPairs:
            return pairs(s, 0, static_cast<size_t>(size), dst);
        case F::Text: {
            // Text is cut to the row size and padded with spaces, so it never fails, even on empty
            // input.
            size_t n = s.size() < static_cast<size_t>(size) ? s.size() : static_cast<size_t>(size);
            std::memset(dst, ' ', static_cast<size_t>(size));
            if (n) std::memcpy(dst, s.data(), n);
            return true;
        }
        case F::LetterPairs:
            // Eleven leading spaces mean an empty value, stored as six spaces. Otherwise the first
            // character is kept as a byte, and characters 1-10 become five pairs.
            if (s.size() >= 11 && s.substr(0, 11) == std::string_view("           ")) {
                std::memset(dst, ' ', 6);
                return true;
            }
            if (s.empty()) return false;
            dst[0] = static_cast<uint8_t>(s[0]);
            return pairs(s, 1, 5, dst + 1);
        case F::OneBand:
            return band(s, 0, dst);
        case F::SevenBands:
            for (size_t k = 0; k < 7; ++k)
                if (!band(s, 8 * k, dst + 3 * k)) return false;
            return true;
        case F::DateAddress:
            return encode_date_address(s, dst);
        case F::PackedPairsDigit:
            return encode_packed_pairs_digit(s, dst);
        case F::Reserved:
            // Reserved rows are zeroed whatever the text.
            std::memset(dst, 0, static_cast<size_t>(size));
            return true;
    }
    return false;
}

void decode_form(const FieldRow& row, const uint8_t* b, std::string& out) {
    const int size = row.size;
    out.clear();
    switch (row.form) {
        case F::PackedDigits:
            out.assign(6, '0');
            break;
        case F::Number:
        case F::TwoDigitNumber: {
            uint64_t v = 0;
            // Bytes are read big-endian and printed in decimal without leading zeros, so 0x01 0x2C
            // prints "300".
            for (int k = 0; k < size; ++k) v = (v << 8) | b[k];
            out = std::to_string(v);
            break;
        }
        case F::DigitPairs:
            for (int k = 0; k < size; ++k) put_two(out, b[k]);
            break;
        case F::Text:
            out.assign(reinterpret_cast<const char*>(b), static_cast<size_t>(size));
            break;
        case F::LetterPairs:
            if (std::memcmp(b, "      ", 6) == 0) {
                out.assign(12, ' ');
                break;
            }
            out += static_cast<char>(b[0]);
            for (int k = 1; k < 6; ++k) put_two(out, b[k]);
            break;
        case F::OneBand:
            read_band(b, out);
            break;
        case F::SevenBands:
            for (int k = 0; k < 7; ++k) read_band(b + 3 * k, out);
            break;
        case F::DateAddress:
            for (int k = 0; k < 5; ++k) put_two(out, b[k]);
            // The four address bytes are written as 3-digit groups, with no dots between them.
            for (int k = 5; k < 9; ++k) put_three(out, b[k]);
            break;
        case F::PackedPairsDigit: {
            static const char hex[] = "0123456789ABCDEF";
            for (int k = 0; k < 6; ++k) {
                out += hex[b[k] >> 4];
                out += hex[b[k] & 15];
            }
            for (int k = 6; k < 11; ++k) put_two(out, b[k]);
            out += static_cast<char>(b[11] + 0x30);
            break;
        }
        case F::Reserved:
            out.assign(static_cast<size_t>(size), '0');
            break;
    }
}

// Reads one field-list entry ("NN[") at pos; false at ";" or when malformed.
bool next_field(std::string_view fields, size_t& pos, int& field, bool& malformed) {
    malformed = false;
    // Running out of text before a ';' counts as malformed, so every field list must end with ';'.
    if (pos >= fields.size()) {
        malformed = true;
        return false;
    }
    if (fields[pos] == ';') return false;
    size_t end = fields.find('[', pos);
    // The number is one or two digits directly before '['; a field number at or above kFieldCount
    // is malformed too.
    if (end == std::string_view::npos || end == pos || end - pos > 2 || !all_digits(fields, pos, end - pos)) {
        malformed = true;
        return false;
    }
    field = digit_value(fields, pos, end - pos);
    if (field >= kFieldCount) {
        malformed = true;
        return false;
    }
    pos = end + 1;
    return true;
}

bool next_value(std::string_view values, size_t& pos, std::string_view& value) {
    // A value runs up to the next '[' and may be empty; text after the last '[' is never read.
    if (pos > values.size()) return false;
    size_t end = values.find('[', pos);
    if (end == std::string_view::npos) return false;
    value = values.substr(pos, end - pos);
    pos = end + 1;
    return true;
}

}  // namespace

const std::array<FieldRow, kFieldCount> kFieldTable = make_table();

int field_size(int field) {
    if (field < 0 || field >= kFieldCount) return -1;
    return kFieldTable[field].size;
}

int encode_field(int field, std::string_view text, uint8_t* dst, size_t cap) {
    int size = field_size(field);
    if (size < 0 || static_cast<size_t>(size) > cap) return -1;
    uint8_t bytes[256];  // any size a row can hold (uint8_t)
    // Encoding into the local buffer first leaves dst untouched when the text is rejected.
    if (!encode_form(kFieldTable[field], text, bytes)) return -1;
    std::memcpy(dst, bytes, static_cast<size_t>(size));
    return size;
}

int decode_field(int field, const uint8_t* src, size_t len, std::string& text) {
    int size = field_size(field);
    // len must cover the row size; the bytes themselves are not checked.
    if (size < 0 || static_cast<size_t>(size) > len) return -1;
    decode_form(kFieldTable[field], src, text);
    return size;
}

int field_bit(int field) {
    // Bitmap layout: fields 1-8 use bits 0-7, fields 9-12 bits 8-11, fields 80-81 bits 12-13,
    // field 69 bit 14, and fields 13-68 bits 16-71; field 0 and fields 70-79 have no bit. Example:
    // field 40 gives bit 43, so byte 5 gets mask 0x08.
    if (field >= 1 && field <= 8) return field - 1;
    if (field >= 9 && field <= 12) return 8 + (field - 9);
    if (field == 80 || field == 81) return 8 + 4 + (field - 80);
    if (field == 69) return 8 + 6;
    if (field >= 13 && field <= 68) return 16 + (field - 13);
    return -1;
}

int split_field_blocks(std::string_view fields, std::string_view values, FieldBlock* blocks, int max_blocks) {
    // Returns the number of blocks filled, or -1 when max_blocks is below 1, a field has no value,
    // the list is malformed, or more blocks are needed than max_blocks or kMaxFieldBlocks allow.
    if (max_blocks < 1) return -1;
    size_t fpos = 0, vpos = 0;
    int count = 0, total = 0, field = 0;
    bool malformed = false;
    while (true) {
        // The positions before the entry are kept, so build_field_block can re-parse a block from
        // the entry that starts it.
        size_t entry_fpos = fpos, entry_vpos = vpos;
        if (!next_field(fields, fpos, field, malformed)) break;
        std::string_view value;
        if (!next_value(values, vpos, value)) return -1;
        int size = kFieldTable[field].size;
        // A new block opens on the first entry, or when adding this field would bring the total to
        // kFieldBlockLimit or beyond. Each block therefore stays below the limit unless one field
        // alone reaches it.
        if (count == 0 || total + size >= kFieldBlockLimit) {
            if (count == max_blocks || count == kMaxFieldBlocks) return -1;
            blocks[count] = FieldBlock{entry_fpos, entry_vpos, field, 0};
            ++count;
            total = 0;
        }
        total += size;
        ++blocks[count - 1].entries;
    }
    // malformed comes from the last next_field call: false after a ';', true when the list ran out
    // or held a bad entry.
    if (malformed) return -1;
    return count;
}

int build_field_block(std::string_view fields, std::string_view values, const FieldBlock& block, bool last,
                      uint8_t bitmap[kFieldBitmapSize], uint8_t* dst, size_t cap, int* bad_field) {
    // The bitmap is cleared for each block, so it describes only this block's entries.
    std::memset(bitmap, 0, kFieldBitmapSize);
    size_t fpos = block.field_pos, vpos = block.value_pos, used = 0;
    int field = 0;
    bool malformed = false;
    for (int k = 0; k < block.entries; ++k) {
        if (!next_field(fields, fpos, field, malformed)) break;
        // In the last block, a field 0 entry ends the encoding; it and the entries after it add no
        // bytes or bits.
        if (last && field == 0) break;
        std::string_view value;
        if (!next_value(values, vpos, value)) {
            if (bad_field) *bad_field = field;
            return -1;
        }
        // cap - used passes the space still free, so encode_field fails rather than write past
        // cap, and the failing field number goes to bad_field.
        int n = encode_field(field, value, dst + used, cap - used);
        if (n < 0) {
            if (bad_field) *bad_field = field;
            return -1;
        }
        int bit = field_bit(field);
        if (bit >= 0) bitmap[bit / 8] = static_cast<uint8_t>(bitmap[bit / 8] | (1u << (bit % 8)));
        used += static_cast<size_t>(n);
    }
    // The result is the number of value bytes written, summed over the encoded entries.
    return static_cast<int>(used);
}

}  // namespace tarvo

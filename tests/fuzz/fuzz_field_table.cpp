// The smartcard field table: any card bytes decoded for any field, encoded
// back and decoded again give the same text (the card keeps what it was
// given); encoding never writes past its size; and any field list with its
// values splits into blocks that build within their room.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_support.h"
#include "services/field_table.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int field = in.ConsumeIntegralInRange<int>(-1, kFieldCount);
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
    const std::string text = in.ConsumeRandomLengthString(200);
    const std::string fields = in.ConsumeRandomLengthString(300);
    const std::string values = in.ConsumeRemainingBytesAsString();

    const int size_of = field_size(field);
    std::string decoded;
    const int r = decode_field(field, bytes.data(), bytes.size(), decoded);
    FUZZ_CHECK(r == -1 || r == size_of);
    if (r >= 0) {
        std::vector<uint8_t> p = fuzz::padded(bytes.data(), bytes.size(), 16, 0x99);
        std::string again;
        FUZZ_CHECK(decode_field(field, p.data(), bytes.size(), again) == r && again == decoded);
        // Card bytes -> text -> card bytes -> text: the text holds, for the
        // forms whose text can say every byte (a number of more than 18 digits, a one-byte two-digit number
        // above 99, a digit pair above 99 or a time band above 23:59 are not
        // what the card is given).
        const FieldForm form = kFieldTable[static_cast<size_t>(field)].form;
        const bool every_byte = (form == FieldForm::Number && decoded.size() <= 18) || form == FieldForm::Text ||
                                form == FieldForm::Reserved;
        uint8_t card[300];
        const int e = every_byte ? encode_field(field, decoded, card, sizeof card) : -1;
        if (every_byte) FUZZ_CHECK(e == size_of);
        if (e >= 0) {
            FUZZ_CHECK(e == size_of);
            std::string round;
            FUZZ_CHECK(decode_field(field, card, static_cast<size_t>(e), round) == e);
            FUZZ_CHECK(round == decoded);
        }
    }

    // Any text: the bytes stay within the size, or nothing is written.
    uint8_t dst[300];
    std::memset(dst, 0xEE, sizeof dst);
    const size_t cap = static_cast<size_t>(in.remaining_bytes() % 2 ? 300 : (size_of > 0 ? size_of : 0));
    const int e = encode_field(field, text, dst, cap);
    FUZZ_CHECK(e == -1 || e == size_of);
    for (size_t k = e < 0 ? 0 : static_cast<size_t>(e); k < sizeof dst; ++k) FUZZ_CHECK(dst[k] == 0xEE);
    if (e >= 0 && kFieldTable[static_cast<size_t>(field)].form == FieldForm::Number) {
        // A number is stored as its value's low bytes (higher bits are
        // dropped, as the card has always been written).
        std::string t1;
        FUZZ_CHECK(decode_field(field, dst, static_cast<size_t>(e), t1) == e);
        uint64_t v = 0;
        for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
        if (e < 8) v &= (uint64_t{1} << (8 * e)) - 1;
        FUZZ_CHECK(t1 == std::to_string(v));
    }
    // What any accepted text stores reads back as a text that stores the
    // same. Not so by their layout: the packed digits of field 0 read back as
    // zeros; a two-digit number below 10 reads back as one digit, which is not
    // written; a date and address reads back as 3-digit groups without dots,
    // which are written as the four-digit form; the last digit of field 80
    // reads back as one character, whatever the byte.
    const FieldForm tform = field >= 0 && field < kFieldCount ? kFieldTable[static_cast<size_t>(field)].form
                                                             : FieldForm::Reserved;
    if (e >= 0 && tform != FieldForm::PackedDigits && tform != FieldForm::TwoDigitNumber &&
        tform != FieldForm::DateAddress && tform != FieldForm::PackedPairsDigit) {
        std::string t1, t2;
        FUZZ_CHECK(decode_field(field, dst, static_cast<size_t>(e), t1) == e);
        uint8_t dst2[300];
        FUZZ_CHECK(encode_field(field, t1, dst2, sizeof dst2) == e);
        FUZZ_CHECK(decode_field(field, dst2, static_cast<size_t>(e), t2) == e && t2 == t1);
    }

    FieldBlock blocks[kMaxFieldBlocks];
    const int nb = split_field_blocks(fields, values, blocks, kMaxFieldBlocks);
    FUZZ_CHECK(nb >= -1 && nb <= kMaxFieldBlocks);
    for (int b = 0; b < nb; ++b) {
        FUZZ_CHECK(blocks[b].field_pos <= fields.size() && blocks[b].value_pos <= values.size());
        uint8_t bitmap[kFieldBitmapSize];
        uint8_t out[kFieldBlockLimit + 64];
        std::memset(out, 0xEE, sizeof out);
        int bad = -2;
        const int w = build_field_block(fields, values, blocks[b], b == nb - 1, bitmap, out, kFieldBlockLimit, &bad);
        FUZZ_CHECK(w >= -1 && w < kFieldBlockLimit);
        for (size_t k = kFieldBlockLimit; k < sizeof out; ++k) FUZZ_CHECK(out[k] == 0xEE);
    }
    return 0;
}

/*
 * Turns binary "E" and "F" bodies into the fixed-width text records pt_alm and pt_ent, writing
 * characters at fixed offsets into caller buffers without terminators. build_input_record picks
 * its field offsets by input_form and, for the long form, reads the optional C0h item through
 * scan_input_items. The other helpers check for BCD and render bodies as uppercase hexadecimal for
 * logging.
 */
#include "services/alarm_records.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/codecs.h"

namespace tarvo {

namespace {

char bit(uint8_t byte, int n) { return (byte >> n & 1) ? '1' : '0'; }

// Bit i (0 = most significant bit of bytes[0]) of a bit string.
int bit_at(const uint8_t* bytes, int i) { return bytes[i / 8] >> (7 - i % 8) & 1; }

}  // namespace

// Kind 1 gives 55 and kind 4 gives 58; kind 0 or anything above 4 gives 59.
int alarm_code(uint8_t kind) { return kind >= 1 && kind <= 4 ? 54 + kind : 59; }

// Layout of the 33 characters: 0-14 address, 15-16 alarm code, 17 '1', 18-23 body bytes 10-12 in
// hex, 24-27 bytes 8-9 in hex, 28 the low nibble of byte 1, 29-32 blanks.
void build_alarm_record(const char* address15, const uint8_t* body, char* out) {
    std::memcpy(out, address15, 15);
    int_to_two_digits(alarm_code(body[6]), out + 15);
    out[17] = '1';
    bytes_to_hex(body + 10, 3, out + 18);
    bytes_to_hex(body + 8, 2, out + 24);
    out[28] = nibble_to_hex(body[1] & 0x0F);
    std::memset(out + 29, ' ', 4);
}

InputItems scan_input_items(const uint8_t* body, size_t len) {
    InputItems items;
    // Items start after the 20 fixed bytes and FFh ends them, so a body of exactly 20 bytes has
    // none.
    size_t pos = kInputLongFixed;
    while (pos < len && body[pos] != 0xFF) {
        if (body[pos] == kTagInputExtension) {
            // A C0h in the last byte has no value byte: it is flagged and scanning stops there.
            if (pos + 1 >= len) {
                items.truncated = true;
                break;
            }
            items.extension = true;
            items.extension_byte = body[pos + 1];
            pos += 2;
        } else {
            ++items.unknown_tags;
            ++pos;
        }
    }
    return items;
}

int input_form(size_t len) {
    // Exactly 14 bytes is the short form and 20 or more the long form; 17, for example, gives -1.
    if (len == kInputShortBody) return 0;
    return len >= kInputLongFixed ? 1 : -1;
}

void build_input_record(const char* address15, const uint8_t* body, size_t len, char* out, char* states24) {
    const bool short_form = input_form(len) == 0;
    // Positions of the date, the flags and the status byte in each form.
    const size_t flags_at = short_form ? 4 : 10;
    const size_t date_at = short_form ? 7 : 13;
    const size_t status_at = short_form ? 13 : 19;
    // Layout of the 87 characters: 0-14 address, 15-26 date in hex, 27 '0', 28-51 states, 52
    // status bit 4, 53-56 extension states, 57 '0', 58-81 flags, 82 status bit 0, 83-86 extension
    // flags.
    char* states = out + 28;
    char* flags = out + 58;
    std::memcpy(out, address15, 15);
    bytes_to_hex(body + date_at, 6, out + 15);
    out[27] = '0';
    out[57] = '0';
    for (int i = 0; i < 24; ++i) {
        if (short_form) {
            states[i] = static_cast<char>('0' + bit_at(body + 1, i));
        } else {
            // Three bits per input, most significant first, give a digit from 0 to 7; bits 101
            // give '5'.
            int v = bit_at(body + 1, 3 * i) << 2 | bit_at(body + 1, 3 * i + 1) << 1 | bit_at(body + 1, 3 * i + 2);
            states[i] = static_cast<char>('0' + v);
        }
        flags[i] = static_cast<char>('0' + bit_at(body + flags_at, i));
    }
    if (states24) std::memcpy(states24, states, 24);
    const uint8_t status = body[status_at];
    states[24] = bit(status, 4);
    flags[24] = bit(status, 0);
    InputItems items = short_form ? InputItems{} : scan_input_items(body, len);
    if (items.extension) {
        const uint8_t x = items.extension_byte;
        // Extension bits 4 and 5 become two more states and bits 0 and 1 two more flags, each pair
        // padded with "00".
        std::memcpy(states + 25, (std::string{bit(x, 4), bit(x, 5)} + "00").data(), 4);
        std::memcpy(flags + 25, (std::string{bit(x, 0), bit(x, 1)} + "00").data(), 4);
    } else {
        std::memcpy(states + 25, "0000", 4);
        std::memcpy(flags + 25, "0000", 4);
    }
}

bool is_bcd(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if ((bytes[i] >> 4) > 9 || (bytes[i] & 0x0F) > 9) return false;
    return true;
}

std::string body_hex(const uint8_t* body, size_t len) {
    std::string hex(len * 2, '0');
    for (size_t i = 0; i < len; ++i) {
        hex[2 * i] = nibble_to_hex(body[i] >> 4);
        hex[2 * i + 1] = nibble_to_hex(body[i] & 0x0F);
    }
    return hex;
}

std::string raw_body_text(const char* address, const uint8_t* body, size_t len) {
    // strnlen stops at 15, so an address without a terminator is not read past its field.
    return printable(std::string_view(address, strnlen(address, 15))) + "-" + body_hex(body, len);
}

}  // namespace tarvo

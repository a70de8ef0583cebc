#include "core/codecs.h"

#include <cstdio>

namespace tarvo {

namespace {

// Decimal value of the leading digits of the first `width` characters; stops
// at the first non-digit, so no leading digit gives 0.
int leading_digits(const char* src, int width) {
    int value = 0;
    for (int i = 0; i < width && src[i] >= '0' && src[i] <= '9'; ++i) {
        value = value * 10 + (src[i] - '0');
    }
    return value;
}

// Writes the first `width` characters of v in decimal, zero-padded to at
// least `width` digits. A negative value keeps its sign in front ("-05").
void first_digits(int v, int width, char* dst) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*d", width, v);
    for (int i = 0; i < width; ++i) {
        dst[i] = text[i];
    }
}

}  // namespace

uint8_t hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    return 255;
}

// A bad first digit leaves 0xF in the high nibble (255 << 4, cut to 8 bits);
// a bad second digit gives 0xF in the low nibble.
void hex_to_bytes(const char* src, int n, uint8_t* dst) {
    for (int i = 0; i < n / 2; ++i) {
        unsigned hi = hex_digit_value(src[2 * i]);
        unsigned lo = hex_digit_value(src[2 * i + 1]);
        dst[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
    }
}

// Same pairing as hex_to_bytes but kept to 12 bits, so a bad first digit
// shows as a number above 255.
void hex_to_ints(const char* src, int n, int32_t* dst) {
    for (int i = 0; i < n / 2; ++i) {
        unsigned hi = hex_digit_value(src[2 * i]);
        unsigned lo = hex_digit_value(src[2 * i + 1]);
        dst[i] = static_cast<int32_t>(((hi << 4) & 0xFFF) | (lo & 0x0F));
    }
}

// Only the low four bits are used, so any input gives a hex digit.
char nibble_to_hex(int v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return digits[v & 0x0F];
}

// The count is a byte: 256 bytes convert nothing, 257 convert one.
void bytes_to_hex(const uint8_t* src, int n, char* dst) {
    const int count = static_cast<uint8_t>(n);
    for (int i = 0; i < count; ++i) {
        dst[2 * i] = nibble_to_hex(src[i] >> 4);
        dst[2 * i + 1] = nibble_to_hex(src[i]);
    }
}

int two_digits_to_int(const char* src) {
    return leading_digits(src, 2);
}

// Only the low byte of v counts: 0-9 as "0d", 10-255 as the first two digits.
void int_to_two_digits(int v, char* dst) {
    first_digits(v & 0xFF, 2, dst);
}

int three_digits_to_int(const char* src) {
    return leading_digits(src, 3);
}

void int_to_three_digits(int v, char* dst) {
    first_digits(v, 3, dst);
}

// Packed BCD from digit characters. The arithmetic is on the characters
// themselves, so '0'..'9' pairs give the usual BCD byte and any other
// character still gives a defined byte: (c1 * 16) | (c2 - '0'), low 8 bits.
void digits_to_bcd(const char* src, int n, uint8_t* dst) {
    for (int i = 0; i < n; ++i) {
        const int hi = src[2 * i] * 16;
        const int lo = src[2 * i + 1] - '0';
        dst[i] = static_cast<uint8_t>(hi | lo);
    }
}

namespace {
// A tab separates fields on a line and breaks none: it stays.
bool control_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }
}  // namespace

bool has_control_bytes(std::string_view text) {
    for (unsigned char c : text)
        if (control_byte(c)) return true;
    return false;
}

std::string printable(std::string_view text) {
    if (!has_control_bytes(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (unsigned char c : text) {
        if (control_byte(c)) {
            out += "\\x";
            out += nibble_to_hex(c >> 4);
            out += nibble_to_hex(c & 0x0F);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tarvo

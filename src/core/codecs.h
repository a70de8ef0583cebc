// Hex and decimal-digit text conversions on caller buffers. No terminators are
// written and nothing fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

uint8_t hex_digit_value(char c);                                  // 0-15 or 255
void hex_to_bytes(const char* src, int n, uint8_t* dst);          // n chars -> n/2 bytes
void hex_to_ints(const char* src, int n, int32_t* dst);           // n chars -> n/2 numbers
char nibble_to_hex(int v);                                        // 0-15 -> '0'..'F'
void bytes_to_hex(const uint8_t* src, int n, char* dst);          // n % 256 bytes -> 2n chars
int two_digits_to_int(const char* src);
void int_to_two_digits(int v, char* dst);
int three_digits_to_int(const char* src);
void int_to_three_digits(int v, char* dst);
void digits_to_bcd(const char* src, int n, uint8_t* dst);         // 2n digits -> n bytes

// Outside text (terminal bytes, database and recognition server messages) as
// it may appear in a message line, an event or a page: control bytes (below
// 0x20 but the tab, and 0x7F) become "\xHH", so that a CR or LF cannot end or
// forge a line. Every other byte, and so text with no control byte, stays.
std::string printable(std::string_view text);
// Whether printable(text) would change text.
bool has_control_bytes(std::string_view text);

}  // namespace tarvo

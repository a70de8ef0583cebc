// Hex and decimal-digit text conversions on caller buffers. No terminators are
// written and nothing fails.
#pragma once
#include <cstddef>
#include <cstdint>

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

}  // namespace tarvo

/*
 * Lays out the benefit records as fixed-width text. Each field goes at a fixed offset in a buffer
 * filled with spaces, and text is cut to its width. Each byte is written as two hex characters. No
 * terminator is written; the caller adds it.
 */
#include "services/benefit_records.h"

#include <cstring>

#include "core/codecs.h"

namespace tarvo {

void build_debtor_record(const char* matricula, const uint8_t* time5, uint8_t seconds, const char* address,
                         const char* list_name, char status, char* out55) {
    // Layout: matricula at 0-11, time5[2..4] at 12-17, time5[0..1] at 18-21, seconds at 22-23,
    // address at 24-38, list name at 39-53, status at 54.
    std::memset(out55, ' ', 55);
    std::memcpy(out55, matricula, strnlen(matricula, 12));
    bytes_to_hex(time5 + 2, 3, out55 + 12);
    bytes_to_hex(time5, 2, out55 + 18);
    bytes_to_hex(&seconds, 1, out55 + 22);
    std::memcpy(out55 + 24, address, strnlen(address, 15));
    if (list_name) std::memcpy(out55 + 39, list_name, strnlen(list_name, 15));
    out55[54] = status;
}

void build_benefit_passage(const char* matricula, const uint8_t* time5, uint8_t seconds, int event_code,
                           int direction, const char* address, uint8_t extra, bool online, const char* list_name,
                           char* out84) {
    std::memset(out84, ' ', 84);
    std::memcpy(out84, matricula, strnlen(matricula, 12));
    bytes_to_hex(time5 + 2, 3, out84 + 12);
    bytes_to_hex(time5, 2, out84 + 18);
    bytes_to_hex(&seconds, 1, out84 + 22);
    // The first 24 characters match the debtor record. Only the event code's last two digits are
    // kept, so 123 becomes "23". Positions 60-81 stay spaces.
    int_to_two_digits(event_code % 100, out84 + 24);
    out84[26] = direction ? '1' : '0';
    std::memcpy(out84 + 27, address, strnlen(address, 15));
    bytes_to_hex(&extra, 1, out84 + 42);
    out84[44] = online ? '1' : '0';
    if (list_name) std::memcpy(out84 + 45, list_name, strnlen(list_name, 15));
    out84[82] = '0';
    out84[83] = '0';
}

uint8_t benefit_status_byte(int minimum_time, int exhausted, int result_code) {
    // Bit 3 is minimum_time, bit 2 is exhausted and bits 0-1 are result_code, all added to 0x30.
    // For example, minimum 1, exhausted 0 and result 2 give 0x3A.
    return static_cast<uint8_t>(0x30 + 8 * (minimum_time ? 1 : 0) + 4 * (exhausted ? 1 : 0) + (result_code & 3));
}

}  // namespace tarvo

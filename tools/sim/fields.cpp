/*
 * Provides the encoding helpers shared by the message builders: packed two-digit decimal bytes,
 * event times, flag and class bytes, big-endian integers and hexadecimal text of packed bytes. A
 * value that does not fit its field throws std::invalid_argument, with the `what` text naming the
 * field, instead of being truncated. Times come from the caller or from the local clock. The year
 * is kept as two digits and read back as 20YY when working out a weekday.
 */
#include "sim/fields.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace tarvo::sim {

namespace {

unsigned weekday_of(const EventTime& t) {
    using namespace std::chrono;
    // An impossible date such as day 0, month 13 or 30 February fails ok(), and the weekday
    // becomes 0, meaning none.
    const year_month_day date{year{2000 + static_cast<int>(t.year)}, month{t.month}, day{t.day}};
    if (!date.ok()) return 0;
    // Example: a Saturday has c_encoding 6, which becomes 7, the flags byte's code for Saturday.
    return weekday{sys_days{date}}.c_encoding() + 1;  // c_encoding: 0 = Sunday
}

}  // namespace

EventTime local_event_time(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    // tm_mon counts from 0 and tm_year from 1900, so for example tm_year 125 becomes year 25.
    return EventTime{static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                     static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_mon + 1),
                     static_cast<unsigned>(tm.tm_year % 100)};
}

namespace detail {

char packed_pair(unsigned value, const char* what) {
    if (value > 99) throw std::invalid_argument(std::string(what) + " does not fit two digits");
    // Example: 47 becomes 0x47, with the tens digit in the high nibble.
    return static_cast<char>(value / 10 << 4 | value % 10);
}

// `value` as `bytes` packed bytes, two decimal digits each, high digits first.
std::string packed_number(uint64_t value, size_t bytes, const char* what) {
    std::string packed(bytes, '\0');
    // Bytes are filled from the last one backward, two digits at a time. Example: 123456 in 6
    // bytes gives 00 00 00 12 34 56. A remainder left over means more digits than bytes can hold.
    // value % 100 never exceeds 99, so packed_pair cannot throw here.
    for (size_t i = bytes; i-- > 0; value /= 100) packed[i] = packed_pair(static_cast<unsigned>(value % 100), what);
    if (value != 0) {
        throw std::invalid_argument(std::string(what) + " has more than " + std::to_string(2 * bytes) + " digits");
    }
    return packed;
}

EventTime time_or_now(const std::optional<EventTime>& time) {
    return time ? *time : local_event_time(std::time(nullptr));
}

// Hour, minute, day, month, year as five packed bytes.
void append_time(std::string& body, const EventTime& t) {
    body += packed_pair(t.hour, "hour");
    body += packed_pair(t.minute, "minute");
    body += packed_pair(t.day, "day");
    body += packed_pair(t.month, "month");
    body += packed_pair(t.year, "year");
}

char class_byte(uint8_t event_class, Direction direction) {
    if (event_class > 0x7F) throw std::invalid_argument("event class above 127");
    // The class fills the low 7 bits and bit 7 marks an exit, so a class above 7Fh would collide
    // with the direction bit.
    return static_cast<char>(event_class | (direction == Direction::exit ? 0x80u : 0u));
}

char sub_code_byte(uint8_t sub_code) {
    // Only the low 6 bits may carry the sub-code.
    if (sub_code > 0x3F) throw std::invalid_argument("sub-code above 63");
    return static_cast<char>(sub_code);
}

void check_size(const std::optional<std::string>& field, size_t size, const char* what) {
    // An absent field passes; only a present field of the wrong length throws.
    if (field && field->size() != size) {
        throw std::invalid_argument(std::string(what) + " must have " + std::to_string(size) + " bytes");
    }
}

// Each nibble as one uppercase hexadecimal character, the way the server turns
// packed bytes into text.
std::string packed_text(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        // Example: bytes 12h 34h become "1234"; a 3-byte reply password becomes six characters.
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

// The flags byte of "V" and "I": weekday in bits 0-2, bit 5 is the template
// flag in "V" and the function check in "I".
char person_flags(const std::optional<unsigned>& weekday_option, const EventTime& t, bool wants_password,
                  bool break_check, bool bit5, Direction direction, bool fingerprint) {
    const unsigned weekday = weekday_option ? *weekday_option : weekday_of(t);
    // weekday_of never returns more than 7, so only an explicit weekday can trip this check.
    if (weekday > 7) throw std::invalid_argument("weekday outside 0-7");
    return static_cast<char>(weekday | (wants_password ? 0x08u : 0u) | (break_check ? 0x10u : 0u) |
                             (bit5 ? 0x20u : 0u) | (direction == Direction::exit ? 0x40u : 0u) |
                             (fingerprint ? 0x80u : 0u));
}

void append_byte_item(std::string& body, uint8_t tag, uint8_t value) {
    body += static_cast<char>(tag);
    body += static_cast<char>(value);
}

void append_vehicle(std::string& body, uint8_t tag, uint64_t id) {
    body += static_cast<char>(tag);
    body += packed_number(id, 6, "vehicle identification");
}

uint32_t be32(std::string_view b, size_t at) {
    // The caller must ensure at + 4 <= b.size(); there is no bounds check here. The first byte is
    // the most significant.
    return uint32_t{static_cast<unsigned char>(b[at])} << 24 | uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
           uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 | static_cast<unsigned char>(b[at + 3]);
}

void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
}

void put32(std::string& s, uint32_t v) {
    // Most significant byte first, matching be32.
    for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

std::string packed_digits(std::string_view digits) {
    std::string s;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        s += static_cast<char>(((digits[i] - '0') << 4) | (digits[i + 1] - '0'));
    return s;
}

std::string matricula_packed(uint64_t matricula) {
    char digits[16];
    // The modulo keeps the low 12 digits and %012 pads to exactly 12 characters (6 packed bytes),
    // so a larger matricula is cut instead of throwing as packed_number would. The 16-byte buffer
    // holds the 12 digits plus the terminator.
    std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(matricula % 1000000000000ull));
    return packed_digits(digits);
}

}  // namespace detail

}  // namespace tarvo::sim

// What the terminal's messages share: the event time, the direction, the
// event classes and the item tags, and the byte helpers of the builders.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::sim {

// Event time as the terminal reports it; every field is sent as two packed
// decimal digits, so each must be 0-99.
struct EventTime {
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned day = 1;
    unsigned month = 1;
    unsigned year = 0;  // two digits
    bool operator==(const EventTime&) const = default;
};

// The local time of `when` as an event time.
EventTime local_event_time(std::time_t when);

enum class Direction : uint8_t { entry = 0, exit = 1 };

// Event classes a terminal reports ("W", "O"); with sub-code 0 the class gives
// the event code of the passage.
constexpr uint8_t kClassGranted = 16;          // access granted: event code 1, an access event
constexpr uint8_t kClassOutsideWindow = 1;
constexpr uint8_t kClassGroupFailed = 3;
constexpr uint8_t kClassNotRegistered = 4;
constexpr uint8_t kClassLookupFailed = 5;
constexpr uint8_t kClassRefused = 6;
constexpr uint8_t kClassExpired = 17;
constexpr uint8_t kClassBreakViolation = 19;
constexpr uint8_t kClassOnLeave = 20;
constexpr uint8_t kClassRestricted = 28;
constexpr uint8_t kClassGroupOutsideWindow = 29;

// Item tags.
constexpr uint8_t kTagA2 = 0xA2;           // one byte, not kept
constexpr uint8_t kTagLookupKey = 0xA4;    // one byte
constexpr uint8_t kTagCard = 0xA5;         // 25 bytes
constexpr uint8_t kTagExtraData = 0xA6;    // 10 bytes
constexpr uint8_t kTagFA = 0xFA;           // one byte
constexpr uint8_t kTagVehicle = 0xFB;      // 6 packed bytes
constexpr uint8_t kTagEnd = 0xFF;          // ends the items
constexpr uint8_t kActionVehicleB0 = 0xB0; // the two vehicle item tags of "W"
constexpr uint8_t kActionVehicleFC = 0xFC;
constexpr size_t kCardSize = 25;           // 10 bytes, 1 byte, 14 bytes
constexpr size_t kExtraDataSize = 10;
constexpr size_t kFieldSize = 4;           // the 4-byte field of "W" and "O"
constexpr size_t kPositionSize = 18;       // 17 characters and one binary byte

// ---- byte helpers of the message builders (library-internal) ------------------

namespace detail {

// Two decimal digits in one byte; throws std::invalid_argument above 99.
char packed_pair(unsigned value, const char* what);
// `value` as `bytes` packed bytes, two decimal digits each, high digits first.
std::string packed_number(uint64_t value, size_t bytes, const char* what);
// Packed bytes from a string of decimal digits, two per byte.
std::string packed_digits(std::string_view digits);
// The matricula's 12 digits as 6 packed bytes.
std::string matricula_packed(uint64_t matricula);
// Each nibble as one uppercase hexadecimal character, the way the server turns
// packed bytes into text.
std::string packed_text(std::string_view bytes);
EventTime time_or_now(const std::optional<EventTime>& time);
// Hour, minute, day, month, year as five packed bytes.
void append_time(std::string& body, const EventTime& t);
char class_byte(uint8_t event_class, Direction direction);
char sub_code_byte(uint8_t sub_code);
void check_size(const std::optional<std::string>& field, size_t size, const char* what);
// The flags byte of "V" and "I": weekday in bits 0-2, bit 5 is the template
// flag in "V" and the function check in "I".
char person_flags(const std::optional<unsigned>& weekday_option, const EventTime& t, bool wants_password,
                  bool break_check, bool bit5, Direction direction, bool fingerprint);
void append_byte_item(std::string& body, uint8_t tag, uint8_t value);
void append_vehicle(std::string& body, uint8_t tag, uint64_t id);
uint32_t be32(std::string_view b, size_t at);
void put16(std::string& s, uint16_t v);
void put32(std::string& s, uint32_t v);

}  // namespace detail

}  // namespace tarvo::sim

// The emergency alarm "E" and the input states "F".
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include "sim/fields.h"
#include "sim/frames.h"

namespace tarvo::sim {

constexpr char kAlarmAction = 'E';   // terminal -> server: emergency alarm, never answered
constexpr char kInputAction = 'F';   // terminal -> server: state of the 24 inputs, answered by "Z"
constexpr uint8_t kTagInputExtension = 0xC0;  // "F" long form: one extension byte

struct AlarmOptions {
    uint8_t kind = 1;                 // sent as two packed digits: 1-4, anything else is "other"
    uint8_t digit = 0;                // byte 1, its low four bits are recorded
    std::optional<EventTime> time;    // nullopt: the local time now
};

// "E" body (13 bytes): "E", the digit byte, four zero bytes, the kind
// (packed), a zero byte, hour and minute, then day, month and year (packed).
std::string alarm_body(const AlarmOptions& options);

struct InputOptions {
    // Short form: one bit per input, states 0 or 1; long form: three bits per
    // input, states 0-7.
    bool long_form = false;
    std::array<uint8_t, 24> states{};
    std::array<bool, 24> flags{};
    std::optional<EventTime> time;    // nullopt: the local time now
    unsigned second = 0;
    uint8_t status = 0;               // bit 4 a 25th state, bit 0 a 25th flag
    std::optional<uint8_t> extension; // long form: the item C0h and its byte, then FFh
    std::string items;                // long form: raw bytes after the extension
};

// "F" body: "F", the states (3 bytes short, 9 bytes long, input 1 in the most
// significant bits), the flags (3 bytes), day, month, year, hour, minute,
// second (packed), the status byte, and in the long form the items. The short
// form is 14 bytes, the long form 20 and its items. Throws
// std::invalid_argument for a state the form cannot carry or items in the
// short form.
std::string input_body(const InputOptions& options);

}  // namespace tarvo::sim

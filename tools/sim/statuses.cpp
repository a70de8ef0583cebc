/*
 * Builds the bodies of the terminal's emergency alarm "E" and input-state "F" messages as byte
 * strings, taking the local time when no time is given and appending each two-digit field through
 * packed_pair. The alarm body has a fixed layout. The input body packs the 24 states into bits and
 * the 24 flags into three bytes before the time fields, and adds the extension item and the raw
 * items only in the long form.
 */
#include "sim/statuses.h"

#include <stdexcept>

namespace tarvo::sim {

using namespace detail;

std::string alarm_body(const AlarmOptions& o) {
    const EventTime t = time_or_now(o.time);
    std::string body(1, kAlarmAction);
    body += static_cast<char>(o.digit);
    body += std::string(4, '\0');
    body += packed_pair(o.kind, "alarm kind");
    body += '\0';
    body += packed_pair(t.hour, "hour");
    body += packed_pair(t.minute, "minute");
    body += packed_pair(t.day, "day");
    body += packed_pair(t.month, "month");
    body += packed_pair(t.year, "year");
    return body;
}

std::string input_body(const InputOptions& o) {
    const unsigned bits = o.long_form ? 3 : 1;
    if (!o.long_form && (o.extension || !o.items.empty())) {
        throw std::invalid_argument("the short form carries no items");
    }
    std::string states(o.long_form ? 9 : 3, '\0');
    std::string flags(3, '\0');
    for (size_t i = 0; i < 24; ++i) {
        // Rejects a state wider than the form: 2 or more in the short form, 8 or more in the long
        // form.
        if (o.states[i] >> bits != 0) throw std::invalid_argument("input state does not fit the form");
        for (unsigned b = 0; b < bits; ++b) {
            const size_t at = i * bits + b;
            // Bits go most significant first: in the long form, state 5 (101) of the second input
            // (i = 1) lands at positions 3 and 5, setting 0x10 and 0x04 of byte 0.
            if (o.states[i] >> (bits - 1 - b) & 1) states[at / 8] = static_cast<char>(states[at / 8] | 0x80 >> at % 8);
        }
        if (o.flags[i]) flags[i / 8] = static_cast<char>(flags[i / 8] | 0x80 >> i % 8);
    }
    const EventTime t = time_or_now(o.time);
    std::string body(1, kInputAction);
    body += states;
    body += flags;
    body += packed_pair(t.day, "day");
    body += packed_pair(t.month, "month");
    body += packed_pair(t.year, "year");
    body += packed_pair(t.hour, "hour");
    body += packed_pair(t.minute, "minute");
    body += packed_pair(o.second, "second");
    body += static_cast<char>(o.status);
    if (o.extension) {
        body += static_cast<char>(kTagInputExtension);
        body += static_cast<char>(*o.extension);
        body += static_cast<char>(kTagEnd);
    }
    body += o.items;
    return body;
}

}  // namespace tarvo::sim

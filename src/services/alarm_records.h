// Emergency alarms ("E") and input states ("F") as plain data: the
// fixed-width records built from their binary bodies for the database, and
// the raw-body text of the event log.
//
// Nothing here touches the database, the terminal table or the log; the
// recording states (services/alarms.cpp) gather their inputs and pass them in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo {

constexpr size_t kAlarmBodyMin = 13;      // "E": the fixed fields end at byte 12
constexpr size_t kAlarmRecordSize = 33;   // pt_alm
constexpr size_t kInputShortBody = 14;    // "F", one bit per input
constexpr size_t kInputLongFixed = 20;    // "F", three bits per input, then items
constexpr size_t kInputRecordSize = 87;   // pt_ent
constexpr uint8_t kTagInputExtension = 0xC0;

// Alarm code of the kind byte (body byte 6, packed BCD): 55-58 for kinds 1-4,
// 59 for anything else (a byte that is not BCD included).
int alarm_code(uint8_t kind);

// pt_alm of an "E" body of at least kAlarmBodyMin bytes; out gets 33
// characters (no terminator).
void build_alarm_record(const char* address15, const uint8_t* body, char* out);

// What the tagged items of a long "F" body hold.
struct InputItems {
    bool extension = false;    // a complete C0h item was found (the last one wins)
    uint8_t extension_byte = 0;
    int unknown_tags = 0;      // tags other than C0h and FFh (skipped one byte each)
    bool truncated = false;    // a C0h item without its byte at the end of the body
};
InputItems scan_input_items(const uint8_t* body, size_t len);

// The shape of an "F" body: 0 short form, 1 long form, -1 too short for
// either (below 14, or 15 to 19 bytes).
int input_form(size_t len);

// pt_ent of an "F" body whose input_form is 0 or 1; out gets 87 characters.
// states24, when given, gets the 24 state characters.
void build_input_record(const char* address15, const uint8_t* body, size_t len, char* out,
                        char* states24 = nullptr);

// True when every byte holds two decimal digits.
bool is_bcd(const uint8_t* bytes, size_t n);

// The body as uppercase hexadecimal, two digits per byte.
std::string body_hex(const uint8_t* body, size_t len);

// Event 215's text for a body that is not stored: the terminal's address (at
// most 15 characters, unprintable ones replaced), "-" and the whole body in
// hexadecimal.
std::string raw_body_text(const char* address, const uint8_t* body, size_t len);

}  // namespace tarvo

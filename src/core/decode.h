// Decoding of the terminal's data messages into plain fields. Pure functions:
// no database, no terminal state; the data message router copies the fields
// its message kind sets into the terminal record.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarvo {

// Largest body the link delivers; a fingerprint template can fill all of it
// but the FDh item header.
inline constexpr size_t kMaxMessageBody = 1024;
inline constexpr size_t kTemplateCapacity = kMaxMessageBody - 3;

// Every field the router takes from a data message, at the values the router
// starts from. What each kind sets:
//   "V": last_ident, the three matriculas, the flags (weekday, wants_password,
//        break_check, template_flag, direction, fingerprint), event_time, and
//        the items A2h A4h A5h A6h FAh FBh FDh FEh; any other byte at an item
//        position is a function key.
//   "I": last_ident, the three matriculas, flags A (function_check instead of
//        template_flag), applied_checks (flags B), event_time, function_key,
//        terminal_level, event_sub (whole byte), typed_password, items A2h FAh
//        FBh.
//   "O": last_ident, the three matriculas, event_code, event_raw, event_sub,
//        direction, items A2h A4h A5h A6h FAh FBh; A5h and A6h only set their
//        presence flags. Time and area level stay in the body.
//   "K": last_ident, matricula and matricula_orig, event_code, event_raw,
//        event_sub, direction, tag_fa (byte 4), lookup_first; unless event_raw is 31 also
//        terminal_type and items A2h FBh.
//   "T", "y", "8": matricula only.   "E", "F", "7", "G", "L": nothing.
// In "I", "O" and "K" an item tag the kind does not know ends the scan; for
// "O" the rest of the body from scan_stop is its trailing field.
struct DecodedMessage {
    char last_ident = 0;                        // 'V', 'I', 'O', 'K'; 0 for the others
    char matricula[13] = "            ";        // 12 hex digit characters + NUL
    char matricula_orig[13] = "            ";
    char matricula_log[13] = "            ";
    uint8_t weekday = 0;                        // 1 = Sunday ... 7; 0 none
    uint8_t wants_password = 0;
    uint8_t break_check = 0;
    uint8_t template_flag = 0;
    uint8_t direction = 0;                      // 0 entry, 1 exit
    uint8_t fingerprint = 0;
    uint8_t event_code = 0;                     // table value, 30 when unknown
    uint8_t event_raw = 0xFF;                   // table value as looked up, FFh unknown
    uint8_t event_sub = 0;
    uint8_t event_time[6] = {};                 // BCD hour, minute, day, month, year; weekday
    uint8_t function_key = 0xFF;                // FFh none
    uint8_t function_check = 0;
    uint8_t applied_checks[8] = {};             // flags B of "I", one byte per bit
    uint8_t terminal_level = 0;
    char typed_password[6] = {};                // six NULs when absent
    uint8_t tag_fa = 0x99;
    uint8_t vehicle_present = 0;
    char vehicle_id[13] = "            ";       // 12 characters + NUL
    uint8_t tag_fe = 0;
    uint8_t tag_a2 = 0;
    uint8_t lookup_key = 0;                     // 1 card serial number, 2 CPF
    uint8_t card_present = 0;
    uint8_t card_data[25] = {};                 // 10 bytes, 1 byte, 14 bytes
    uint8_t extra_present = 0;
    uint8_t extra_data[10] = {};
    int searchtempl = 0;                        // length of the FDh template
    int template_sum = 0;                       // sum of its bytes
    // Low 16 bits of template_sum (high byte first), then the template: what
    // goes to the recognition server, searchtempl + 2 bytes.
    uint8_t template_buf[2 + kTemplateCapacity] = {};
    char terminal_type = 0;                     // "K": '5' benefit (byte 17 = 99h), else '0'
    uint8_t lookup_first = 0;                   // "K": byte 19 is 1
    size_t scan_stop = 0;                       // offset where the item scan ended; 0 no scan
};

// Internal event code of an event class and sub-code (low seven and low six
// bits): the table value, FFh for an unknown pair.
uint8_t event_table_value(uint8_t cls, uint8_t sub);
// The same with an unknown pair as 30.
uint8_t event_code(uint8_t cls, uint8_t sub);
// Codes of passages that concern a person and are looked up.
bool is_access_event(uint8_t code);

// Six packed bytes as 12 uppercase hex digit characters and a NUL.
void decode_matricula(const uint8_t* packed, char* out13);

// Decodes one data message body (byte 0 is the identifier). `out` is reset to
// the defaults above and then filled for the body's kind. Returns false, with
// `out` left at the defaults, for an empty body, an identifier that is not a
// data message, or a body shorter than its kind's fixed fields ("V" 13, "I" 17
// or 20 with the password bit, "O" 15, "K" 21, "T"/"y"/"8" 7): nothing of such
// a body is taken and it must not be acted on.
// Tagged items never read past `len`: an item that does not fit the body is
// not taken and ends the scan, like the end of the body.
bool decode_message(const uint8_t* body, size_t len, DecodedMessage& out);

}  // namespace tarvo

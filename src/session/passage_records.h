// Passage recording as plain data: the action report "W", the passage and
// document records written to the passage log, the entries of a passage log
// block, the access-table record with its history text, the history update
// of a passage, and the credit-log reference.
//
// Nothing here touches the database, the terminal table or the log; the
// states that record a passage gather their inputs and pass them in.
//
// Records are read and written at fixed positions:
//   person access record  char[kPersonRecordSize]
//   Regisnovo             char[kRegisnovoSize]
//   RegisHA               char[kRegisHaSize], DDMMYYHHMMSS slots at 12, 24,
//                         36, 48, 60
// A passage time is five packed bytes hour, minute, day, month, two-digit
// year: the first five bytes of the event time, "W" bytes 2-6, "O" bytes 7-11.
// Direction is 0 for entry, 1 for exit.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.h"

namespace tarvo {

inline constexpr int kPassageRecordSize = 86;   // with the closing NUL
inline constexpr int kDocumentRecordSize = 48;
inline constexpr int kPositionFieldSize = 18;   // 17 characters and one binary byte
inline constexpr int kCRegistroSize = 83;
inline constexpr int kCRegistroDthoraSize = 60;
inline constexpr int kCreditReferenceSize = 14;

// Fixed texts, NUL-terminated one past their length.
using PassageRecord = std::array<char, kPassageRecordSize>;
using DocumentRecord = std::array<char, kDocumentRecordSize + 1>;
using CRegistro = std::array<char, kCRegistroSize + 1>;
using CRegistroDthora = std::array<char, kCRegistroDthoraSize + 1>;
using CreditReference = std::array<char, kCreditReferenceSize + 1>;
// "DDMMYYHHMMSS" and a NUL.
using PassageDateTime = std::array<char, 13>;

// ---- Action report "W" ----

// The terminal's report of what it did with a reply.
struct ActionReport {
    uint8_t event_class = 0;      // byte 1, low seven bits
    uint8_t exit = 0;             // byte 1, bit 7
    uint8_t time[5] = {};         // bytes 2-6: hour, minute, day, month, year, packed
    uint8_t area_level = 0;       // byte 7, packed: the level after the passage
    uint8_t event_sub = 0;        // byte 8, low six bits
    bool extra_present = false;   // the body is longer than 9 bytes
    uint8_t extra = 0;            // byte 9
    // A 14-byte body: bytes 10-13. A 32-byte body with a position field: the
    // 4 bytes after it (28-31).
    bool field4_present = false;
    uint8_t field4[4] = {};
    // Bodies longer than 16 bytes, items from 10: B0h or FCh and 6 packed
    // bytes; the last complete item wins, a cut one is not taken.
    bool vehicle_present = false;
    char vehicle_id[13] = "            ";
    // Bodies longer than 16 bytes without a vehicle item at 10 and with at
    // least 28 bytes: bytes 10-27.
    bool position_present = false;
    uint8_t position[kPositionFieldSize] = {};
};

// Reads a "W" body. False, with `out` at its defaults, when the body is not a
// "W" or has fewer than 9 bytes. Never reads past `len`.
bool parse_action_report(const uint8_t* body, size_t len, ActionReport& out);

// ---- Passage record ----

// Everything a passage record is built from, whichever message reported the
// passage.
struct PassageFields {
    std::string matricula;          // 12 characters: passage_matricula()
    uint8_t lookup_key = 0;         // 1-3 give "01"-"03" at 83, anything else "00"
    uint8_t time[5] = {};           // the passage time, packed
    uint8_t tag_fa = 0x99;
    uint8_t event_code = 0;
    bool tag_a2 = false;            // event code 1 is logged as 19
    uint8_t direction = 0;
    std::string terminal_address;   // up to 15 characters
    uint8_t extra = 0;              // logged at 43; 0 when the message has none
    bool online = true;             // "1" at 45, offline "0"
    // Positions 46-60: a vehicle identification (12 characters) or a 4-byte
    // field as 8 hex characters; space padded, cut to 15.
    std::string vehicle_field;
    // The position field makes the record kind "V".
    bool position_present = false;
    uint8_t position[kPositionFieldSize] = {};
};

// The matricula a passage carries: matricula_orig for lookup key 0, the
// looked-up matricula_log for every other key.
const char* passage_matricula(uint8_t lookup_key, const char* matricula_orig,
                              const char* matricula_log);

// Event code as logged: with tag A2h, 1 becomes 19; any other code stays.
uint8_t passage_event_code(uint8_t event_code, bool tag_a2);

// The 86-character passage record (positions 0-84 text, 85 NUL):
//   0 kind "T", or "V" with a position field     1 matricula (12)
//   13 date DDMMYY   19 time HHMM   23 tag_fa (2 hex)   25 event code (2 digits)
//   27 direction "0"/"1"   28 terminal address (15)   43 extra byte (2 hex)
//   45 "1" online / "0" offline   46 vehicle_field (15)
//   61-82 the position field: characters 1-2 "." 3-5 6-9 "." 10-11 12-15 "."
//         16-17, then byte 18 as two decimal digits; spaces without it
//   83 lookup key "00"-"03"
// Text fields shorter than their width are space padded; a NUL inside a
// copied field is written as a space so that the record stays one text.
PassageRecord build_passage_record(const PassageFields& f);

// Passage of an action report "W": the time, exit bit and extra byte from
// the report; 46-60 the report's 4-byte field or vehicle item, replaced by
// the terminal's vehicle identification when the query had one; the
// report's position field. Matricula, lookup key, tag_fa, event code and
// tag A2h from the terminal's decoded message, where the lookup and the
// action analysis have left them.
PassageFields action_passage_fields(const ActionReport& w, const DecodedMessage& msg,
                                    const char* terminal_address);

// Passage of a registration notice "I": the event time, `direction`, the
// function key byte (byte 14) at 43, the vehicle identification when present.
PassageFields registration_passage_fields(const DecodedMessage& msg,
                                          const char* terminal_address);

// Passage of an offline registration "O" with what its items carry for the
// document record.
struct OfflinePassage {
    PassageFields fields;
    bool card_present = false;
    uint8_t card_data[25] = {};
    bool extra_present = false;
    uint8_t extra_data[10] = {};
};
// Reads bytes 7-14 (time, direction bit of byte 12, area level byte at 43)
// and the items from 15: A2h (2 bytes) tag A2h; A4h (2) skipped; A5h (26)
// card data; A6h (11) extra data; FAh (2) tag_fa; FBh (7) vehicle
// identification; FFh or the end of the body ends the scan, and so does an
// item cut short by the end of the body (it is not taken). Any other byte
// starts the trailing field, which runs to the end of the body: 4 bytes are
// a 4-byte field (8 hex characters at 46), 18 bytes the position field
// (46-60 spaces), any other length nothing.
// Matricula, lookup key, the starting tag_fa and the event code come from
// the decoded message; the record is marked offline.
// False, with `out` at its defaults, for a body shorter than 15 bytes.
bool offline_passage_fields(const uint8_t* body, size_t len, const DecodedMessage& msg,
                            const char* terminal_address, OfflinePassage& out);

// ---- Document record ----

// The 48-character document record: "0", the matricula (12), the card data
// as 10, 1 and 14 bytes (13-37), the extra data at 38-47 or 10 spaces.
DocumentRecord build_document_record(const char* matricula12, const uint8_t* card_data25,
                                     bool extra_present, const uint8_t* extra_data10);

// ---- Passage log blocks ----

// One entry of a passage log block: the text written (cReg) and its kind
// (nTipo).
struct BlockEntry {
    std::string_view creg;
    int ntipo = 0;
};

// The entries of a block: the block's text runs to its first NUL or `size`;
// each entry is a length byte L and L characters, giving cReg (those
// characters) and nTipo (1 when L is 84, else 3). An entry whose characters
// would run past the end of the text is not taken and ends the walk. The
// views point into `block`.
std::vector<BlockEntry> block_entries(const char* block, size_t size);

// A passage record as a one-entry block: cReg positions 1-84 (to the first
// NUL), nTipo 1 for kind "T", 3 for "V". The view points into `record`.
BlockEntry passage_entry(const PassageRecord& record);

// ---- Access-table records ----

// cRegistro: matricula (0-11), situation code (22), area level (23-24),
// group (25-27), last passage date (237-242) and time (243-246), terminal
// (247-261), break flag and mark (263-273), message count (355-356), the
// meals allowed of the six meal windows (two digits at 357 + 6 × i), last
// meal date-time (393-402), plant (28-30), then Regisnovo 27-28.
CRegistro build_cRegistro(const char* person, const char* regisnovo);
// cRegistro_dthora: RegisHA positions 12-71.
CRegistroDthora build_cRegistro_dthora(const char* regis_ha);

// ---- Passage date-time, area level, history ----

// "DDMMYYHHMM00" from a passage time.
PassageDateTime passage_date_time(const uint8_t* time5);

// The person's area level after the passage: `level`, less one on exit but
// never below 0, as two digits at 23.
void write_passage_area_level(char* person, int level, int direction);

// Inputs of the history update besides the records it changes.
struct HistoryInputs {
    uint8_t break_bits = 0;        // the break evaluation (break_check)
    uint8_t meal_bits = 0;         // the meal-interval result, 0 when not evaluated
    int direction = 0;
    bool extra_rule = false;       // the terminal's extra window rule is on
    PassageDateTime passage{};     // the passage, DDMMYYHHMMSS
    // The break occurrence the passage belongs to, as break_occurrence()
    // writes them (DDMMYYHHMM and NUL).
    char occurrence_start[11] = {};
    char occurrence_end[11] = {};
};

// The break mark and the RegisHA slots after a passage:
//  - outside the break window (bit 4 clear): 263-273 := "00101060000"
//    (flag "0", mark reset);
//  - inside, bit 0 clear: unless bit 5 is set, flag "0" and slot 24 := the
//    passage;
//  - inside, bit 0 set, and the mark (264) neither the occurrence's start
//    nor its end: mark := the start, slot 12 := the passage, and flag "1"
//    unless bit 2 is set.
// Then, with meal bits 2 and 0 set or an entry under the extra rule: slot
// 36 := the passage when more minutes than the extra-window limit
// (Regisnovo 22-24) lie between slot 36 and the passage (a slot after the
// passage counts as 0 minutes). With meal bit 2 set and bit 0 clear or an
// exit under the extra rule: slot 48 := the passage when slot 48 is earlier.
void update_history(char* person, char* regis_ha, const char* regisnovo,
                    const HistoryInputs& in);

// RegisHA slot 60: the passage when the area-level release time
// (`release_minutes`) is not 0 and the person's area level control (493) is
// "1"; otherwise "010106000000".
void update_area_level_slot(char* regis_ha, const char* person, int release_minutes,
                            const PassageDateTime& passage);

// ---- Credit log ----

// The credit-log reference: "20", then year, month, day, hour and minute of
// the passage time as hex characters of their packed bytes, then tag_fa as
// two hex characters.
CreditReference credit_log_reference(const uint8_t* time5, uint8_t tag_fa);

}  // namespace tarvo

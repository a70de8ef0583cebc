/*
 * Decodes the terminal's "W" action report and "O" offline passage bodies, and lays out the
 * fixed-width text records of a passage, a document, the access tables and the credit log. Parsers
 * reset their output, fill a plain struct and return false only for a short or wrong body.
 * PassageFields carries one passage: action_passage_fields, registration_passage_fields and
 * offline_passage_fields fill it, and build_passage_record writes it into a space-filled record
 * ending in NUL. The history helpers edit person and regis_ha text in place, writing passage
 * date-times into their slots.
 */
#include "session/passage_records.h"

#include <algorithm>
#include <cstring>

#include "session/rules.h"
#include "core/codecs.h"
#include "core/person_record.h"

namespace tarvo {

namespace {

// "W" body.
constexpr size_t kActionMinimum = 9;
// A body of exactly 14 bytes carries a 4-byte field at 10; bodies above 16 bytes carry items from
// byte 10, either vehicle items or an 18-byte position field.
constexpr size_t kActionWithField4 = 14;
constexpr size_t kActionItemsAbove = 16;
constexpr size_t kActionItems = 10;
constexpr size_t kActionWithPosition = kActionItems + kPositionFieldSize;   // 28
constexpr size_t kActionWithPositionAndField4 = kActionWithPosition + 4;  // 32
constexpr size_t kVehicleItem = 7;

// "O" body.
constexpr size_t kOfflineFixed = 15;
// Time at byte 7, class byte at 12 (its top bit is the direction), level at 14, tagged items from
// 15.
constexpr size_t kOfflineTime = 7;
constexpr size_t kOfflineClass = 12;
constexpr size_t kOfflineLevel = 14;

// Passage record positions.
constexpr int kRecMatricula = 1;
// Character offsets in the passage record: offset 0 is the 'T' or 'V' type, and the 84 characters
// after it form a log entry.
constexpr int kRecTime = 19;
constexpr int kRecDate = 13;
constexpr int kRecTagFa = 23;
constexpr int kRecEvent = 25;
constexpr int kRecDirection = 27;
constexpr int kRecAddress = 28;
constexpr int kRecExtra = 43;
constexpr int kRecOnline = 45;
constexpr int kRecVehicle = 46;
constexpr int kRecVehicleWidth = 15;
constexpr int kRecPosition = 61;
constexpr int kRecKey = 83;
constexpr int kRecEntryLength = 84;  // positions 1-84

using namespace person_at;

constexpr char kBreakReset[] = "00101060000";  // flag "0", mark 01/01/06 00:00
constexpr char kAreaSlotUnset[] = "010106000000";

// Characters before the first NUL, at most `max`.
size_t text_length(const char* text, size_t max) {
    // memchr is bounded by max, so a buffer without a NUL is read no further.
    const void* nul = std::memchr(text, '\0', max);
    return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : max;
}

bool is_vehicle_tag(uint8_t b) { return b == 0xB0 || b == 0xFC; }

// Copies up to `width` characters of `text` to `dst`, pads with spaces; a
// NUL is written as a space.
void put_text(char* dst, std::string_view text, int width) {
    for (int i = 0; i < width; ++i) {
        const char c = static_cast<size_t>(i) < text.size() ? text[i] : ' ';
        dst[i] = c == '\0' ? ' ' : c;
    }
}

void put_bytes(char* dst, const uint8_t* src, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i] = src[i] == 0 ? ' ' : static_cast<char>(src[i]);
    }
}

std::string hex_text(const uint8_t* bytes, int n) {
    std::string s(2 * n, ' ');
    bytes_to_hex(bytes, n, s.data());
    return s;
}

// 17 characters in pieces with dots, then the binary byte as two digits.
void put_position_field(char* dst, const uint8_t* field) {
    // Writes 22 characters: text bytes 0-16 in pieces with dots at 2, 10 and 17, then field[17].
    // Text "12345678901234567" with byte 7 gives "12.3456789.012345.6707".
    struct Piece {
        int at;
        int from;
        int n;
    };
    static constexpr Piece pieces[] = {{0, 0, 2}, {3, 2, 3}, {6, 5, 4}, {11, 9, 2},
                                       {13, 11, 4}, {18, 15, 2}};
    for (const Piece& p : pieces) {
        put_bytes(dst + p.at, field + p.from, p.n);
    }
    dst[2] = '.';
    dst[10] = '.';
    dst[17] = '.';
    int_to_two_digits(field[17], dst + 20);
}

DateTime slot_date_time(const char* regis_ha, int slot) {
    return text_date_time(regis_ha + slot);
}

// Whether slot `a` is earlier than the passage `b` (DDMMYYHHMMSS), to the
// minute: a passage always has seconds "00".
bool earlier(const char* a, const char* b) {
    return compare_date_time(text_date_time(a), text_date_time(b)) < 0;
}

void put_slot(char* regis_ha, int slot, const PassageDateTime& passage) {
    std::memcpy(regis_ha + slot, passage.data(), regisha_at::kSlotSize);
}

// The matricula follows the lookup key; a null address becomes empty text, which the record writes
// as 15 spaces.
PassageFields common_fields(const DecodedMessage& msg, const char* terminal_address) {
    PassageFields f;
    f.matricula = passage_matricula(msg.lookup_key, msg.matricula_orig, msg.matricula_log);
    f.lookup_key = msg.lookup_key;
    f.tag_fa = msg.tag_fa;
    f.event_code = msg.event_code;
    f.tag_a2 = msg.tag_a2 != 0;
    f.terminal_address = terminal_address != nullptr ? terminal_address : "";
    return f;
}

}  // namespace

// ---- Action report "W" ----

bool parse_action_report(const uint8_t* body, size_t len, ActionReport& out) {
    // Resetting first means a false return leaves an empty report; a body needs at least 9 bytes
    // and a leading 'W'.
    out = ActionReport{};
    if (body == nullptr || len < kActionMinimum || body[0] != 'W') return false;
    // Byte 1 holds the class in its low 7 bits and the exit flag in its top bit.
    out.event_class = body[1] & 0x7F;
    out.exit = body[1] >> 7;
    std::memcpy(out.time, body + 2, sizeof out.time);
    out.area_level = body[7];
    out.event_sub = body[8] & 0x3F;
    if (len > kActionMinimum) {
        out.extra_present = true;
        out.extra = body[9];
    }
    // Lengths 10-13, 15 and 16 carry only the extra byte.
    if (len == kActionWithField4) {
        out.field4_present = true;
        std::memcpy(out.field4, body + kActionItems, sizeof out.field4);
    } else if (len > kActionItemsAbove) {
        size_t pos = kActionItems;
        // Each 7-byte vehicle item is a tag and 6 id bytes, written as 12 hex characters. A later
        // item overwrites an earlier one, and a non-tag byte or fewer than 7 bytes left ends the
        // run.
        while (pos < len && is_vehicle_tag(body[pos]) && len - pos >= kVehicleItem) {
            out.vehicle_present = true;
            bytes_to_hex(body + pos + 1, 6, out.vehicle_id);
            out.vehicle_id[12] = '\0';
            pos += kVehicleItem;
        }
        // A position needs byte 10 not to be a vehicle tag and at least 28 bytes; a body of
        // exactly 32 bytes also has field4 at 28.
        if (!is_vehicle_tag(body[kActionItems]) && len >= kActionWithPosition) {
            out.position_present = true;
            std::memcpy(out.position, body + kActionItems, sizeof out.position);
            if (len == kActionWithPositionAndField4) {
                out.field4_present = true;
                std::memcpy(out.field4, body + kActionWithPosition, sizeof out.field4);
            }
        }
    }
    return true;
}

// ---- Passage record ----

const char* passage_matricula(uint8_t lookup_key, const char* matricula_orig,
                              const char* matricula_log) {
    return lookup_key == 0 ? matricula_orig : matricula_log;
}

uint8_t passage_event_code(uint8_t event_code, bool tag_a2) {
    // Event 1 with the A2 tag is recorded as 19; other codes pass unchanged.
    return tag_a2 && event_code == 1 ? 19 : event_code;
}

// The date comes from time bytes 2-4 and the time from bytes 0-1, both as hex. The event is
// written as two digits, direction and online as '0'/'1', and the position field only when
// present. A key digit of 1-3 goes at 84, and anything else gives '0'. Unset parts stay spaces.
PassageRecord build_passage_record(const PassageFields& f) {
    PassageRecord r;
    r.fill(' ');
    char* p = r.data();
    p[0] = f.position_present ? 'V' : 'T';
    put_text(p + kRecMatricula, f.matricula, 12);
    bytes_to_hex(f.time + 2, 3, p + kRecDate);
    bytes_to_hex(f.time, 2, p + kRecTime);
    bytes_to_hex(&f.tag_fa, 1, p + kRecTagFa);
    int_to_two_digits(passage_event_code(f.event_code, f.tag_a2), p + kRecEvent);
    p[kRecDirection] = f.direction != 0 ? '1' : '0';
    put_text(p + kRecAddress, f.terminal_address, 15);
    bytes_to_hex(&f.extra, 1, p + kRecExtra);
    p[kRecOnline] = f.online ? '1' : '0';
    put_text(p + kRecVehicle, f.vehicle_field, kRecVehicleWidth);
    if (f.position_present) put_position_field(p + kRecPosition, f.position);
    p[kRecKey] = '0';
    p[kRecKey + 1] = f.lookup_key >= 1 && f.lookup_key <= 3 ? static_cast<char>('0' + f.lookup_key)
                                                             : '0';
    p[kPassageRecordSize - 1] = '\0';
    return r;
}

PassageFields action_passage_fields(const ActionReport& w, const DecodedMessage& msg,
                                    const char* terminal_address) {
    PassageFields f = common_fields(msg, terminal_address);
    std::memcpy(f.time, w.time, sizeof f.time);
    f.direction = w.exit;
    f.extra = w.extra_present ? w.extra : 0;
    // The vehicle field takes the W vehicle id, or else field4 as 8 hex characters; a vehicle in
    // the decoded message overrides both.
    if (w.vehicle_present) {
        f.vehicle_field = w.vehicle_id;
    } else if (w.field4_present) {
        f.vehicle_field = hex_text(w.field4, 4);
    }
    if (msg.vehicle_present) f.vehicle_field.assign(msg.vehicle_id, 12);
    f.position_present = w.position_present;
    std::memcpy(f.position, w.position, sizeof f.position);
    return f;
}

PassageFields registration_passage_fields(const DecodedMessage& msg,
                                          const char* terminal_address) {
    PassageFields f = common_fields(msg, terminal_address);
    std::memcpy(f.time, msg.event_time, sizeof f.time);
    f.direction = msg.direction;
    f.extra = msg.function_key;  // "I" byte 14
    if (msg.vehicle_present) f.vehicle_field.assign(msg.vehicle_id, 12);
    return f;
}

bool offline_passage_fields(const uint8_t* body, size_t len, const DecodedMessage& msg,
                            const char* terminal_address, OfflinePassage& out) {
    // Needs the 15-byte fixed part; tag_a2 and online start false because A2 comes only from the
    // items below.
    out = OfflinePassage{};
    if (body == nullptr || len < kOfflineFixed) return false;
    PassageFields& f = out.fields;
    f = common_fields(msg, terminal_address);
    f.tag_a2 = false;  // taken from the items below
    f.online = false;
    std::memcpy(f.time, body + kOfflineTime, sizeof f.time);
    f.direction = body[kOfflineClass] >> 7;
    f.extra = body[kOfflineLevel];

    size_t pos = kOfflineFixed;
    // Each item length counts its tag byte (A5 is a tag and 25 card bytes, FB a tag and 6 vehicle
    // bytes). FF ends the items, and an unknown byte starts a trailing field that ends parsing.
    while (pos < len) {
        const uint8_t tag = body[pos];
        const size_t room = len - pos;
        const uint8_t* v = body + pos + 1;
        size_t item = 0;
        switch (tag) {
        case 0xA2: item = 2; break;
        case 0xA4: item = 2; break;
        case 0xA5: item = 26; break;
        case 0xA6: item = 11; break;
        case 0xFA: item = 2; break;
        case 0xFB: item = 7; break;
        case 0xFF: return true;
        default:
            // The trailing field: the rest of the body from this byte.
            if (room == 4) {
                f.vehicle_field = hex_text(body + pos, 4);
            } else if (room == kPositionFieldSize) {
                f.vehicle_field.clear();
                f.position_present = true;
                std::memcpy(f.position, body + pos, kPositionFieldSize);
            }
            return true;
        }
        // Items already read are kept and true is returned.
        if (room < item) return true;  // cut short by the end of the body
        switch (tag) {
        case 0xA2: f.tag_a2 = true; break;
        case 0xA5:
            out.card_present = true;
            std::memcpy(out.card_data, v, sizeof out.card_data);
            break;
        case 0xA6:
            out.extra_present = true;
            std::memcpy(out.extra_data, v, sizeof out.extra_data);
            break;
        case 0xFA: f.tag_fa = v[0]; break;
        case 0xFB: f.vehicle_field = hex_text(v, 6); break;
        default: break;  // A4h: the lookup key was taken by the router
        }
        pos += item;
    }
    return true;
}

// ---- Document record ----

DocumentRecord build_document_record(const char* matricula12, const uint8_t* card_data25,
                                     bool extra_present, const uint8_t* extra_data10) {
    // Layout: '0', the matricula padded to 12, 25 card bytes at 13 and, when present, 10 extra
    // bytes at 38, with zero bytes as spaces; a missing extra stays spaces.
    DocumentRecord d;
    d.fill(' ');
    d[0] = '0';
    put_text(d.data() + 1, std::string_view(matricula12, text_length(matricula12, 12)), 12);
    put_bytes(d.data() + 13, card_data25, 25);
    if (extra_present) put_bytes(d.data() + 38, extra_data10, 10);
    d[kDocumentRecordSize] = '\0';
    return d;
}

// ---- Passage log blocks ----

std::vector<BlockEntry> block_entries(const char* block, size_t size) {
    // Reads length-prefixed entries up to the first NUL or size: each is one length byte and then
    // that many characters. An 84-character entry is kind 1 and any other is kind 3, so the bytes
    // 02 'a' 'b' give one entry "ab" of kind 3. A length byte of 0 is itself the NUL that ends the
    // text.
    std::vector<BlockEntry> entries;
    if (block == nullptr) return entries;
    const size_t text = text_length(block, size);
    size_t pos = 0;
    while (pos < text) {
        const size_t n = static_cast<uint8_t>(block[pos]);
        // An entry running past the text ends the list; the entries before it are kept.
        if (text - pos - 1 < n) break;
        // The text has no NUL before its end, so the L characters are whole.
        entries.push_back({std::string_view(block + pos + 1, n), n == kRecEntryLength ? 1 : 3});
        pos += 1 + n;
    }
    return entries;
}

BlockEntry passage_entry(const PassageRecord& record) {
    const char* text = record.data() + 1;
    // Skips the type character; a 'T' record is kind 1, any other kind 3.
    return {std::string_view(text, text_length(text, kRecEntryLength)), record[0] == 'T' ? 1 : 3};
}

// ---- Access-table records ----

CRegistro build_cRegistro(const char* person, const char* regisnovo) {
    struct Range {
        int from;
        int n;
    };
    static constexpr Range person_ranges[] = {
        {kMatricula, kMatriculaSize},
        {kSituation, 1},
        {kAreaLevel, 2},
        {kPassageGroup, 3},
        {kLastPassageDate, 10},      // date and time
        {kLastTerminal, 15},
        {kBreakFlag, 11},        // flag and mark
        {kMessageCount, 2},
    };
    CRegistro c{};
    char* out = c.data();
    for (const Range& r : person_ranges) {
        std::memcpy(out, person + r.from, r.n);
        out += r.n;
    }
    for (int i = 0; i < kMealCount; ++i) {
        std::memcpy(out, person + kMealWindows + kMealEntrySize * i, 2);
        out += 2;
    }
    std::memcpy(out, person + kLastMeal, 10);
    out += 10;
    std::memcpy(out, person + kPassagePlant, 3);
    out += 3;
    std::memcpy(out, regisnovo + regisnovo_at::kPassageTag, 2);
    c[kCRegistroSize] = '\0';
    return c;
}

CRegistroDthora build_cRegistro_dthora(const char* regis_ha) {
    CRegistroDthora d{};
    std::memcpy(d.data(), regis_ha + regisha_at::kHistoryFirst, kCRegistroDthoraSize);
    d[kCRegistroDthoraSize] = '\0';
    return d;
}

// ---- Passage date-time, area level, history ----

PassageDateTime passage_date_time(const uint8_t* time5) {
    // Hex of time bytes 2-4, then 0-1, then seconds "00": bytes 11 22 33 44 55 give
    // "334455112200".
    PassageDateTime t{};
    bytes_to_hex(time5 + 2, 3, t.data());
    bytes_to_hex(time5, 2, t.data() + 6);
    t[10] = '0';
    t[11] = '0';
    t[12] = '\0';
    return t;
}

void write_passage_area_level(char* person, int level, int direction) {
    // An exit lowers the level by one, never below 0; an entry keeps it, reading negatives as 0.
    // Level 3 gives 2 on exit, and level 0 stays 0.
    const int after = direction != 0 ? std::max(level - 1, 0) : std::max(level, 0);
    int_to_two_digits(after, person + kAreaLevel);
}

void update_history(char* person, char* regis_ha, const char* regisnovo,
                    const HistoryInputs& in) {
    const uint8_t b = in.break_bits;
    const uint8_t m = in.meal_bits;
    // With bit 10h clear, the flag and mark are reset. With 10h set and 01h clear, the break exit
    // is recorded (flag '0') unless 20h is set. With 01h set, a mark matching neither occurrence
    // bound is replaced by the start and the break slot is set; the flag becomes '1' unless 04h is
    // set.
    if ((b & 0x10) == 0) {
        std::memcpy(person + kBreakFlag, kBreakReset, sizeof kBreakReset - 1);
    } else if ((b & 0x01) == 0) {
        if ((b & 0x20) == 0) {
            person[kBreakFlag] = '0';
            put_slot(regis_ha, regisha_at::kBreakExit, in.passage);
        }
    } else {
        const char* mark = person + kBreakMark;
        if (std::memcmp(mark, in.occurrence_start, 10) != 0 &&
            std::memcmp(mark, in.occurrence_end, 10) != 0) {
            std::memcpy(person + kBreakMark, in.occurrence_start, 10);
            put_slot(regis_ha, regisha_at::kBreak, in.passage);
            if ((b & 0x04) == 0) person[kBreakFlag] = '1';
        }
    }

    // Meal bits 01h and 04h both set mean an entry, and 04h alone an exit; with extra_rule the
    // direction alone chooses.
    const bool meal_entry = (m & 0x05) == 0x05;
    const bool meal_exit = (m & 0x05) == 0x04;
    if (meal_entry || (in.direction == 0 && in.extra_rule)) {
        // The entry slot moves only when more minutes than the three-digit limit have passed since
        // it, and a negative gap counts as 0. With limit 30 and a stored 08:00, a passage at 08:20
        // keeps the slot and one at 08:45 replaces it.
        const long since = minutes_between(slot_date_time(regis_ha, regisha_at::kEntry),
                                           text_date_time(in.passage.data()));
        const long limit = three_digits_to_int(regisnovo + regisnovo_at::kExtraLimit);
        if (std::max(since, 0L) > limit) put_slot(regis_ha, regisha_at::kEntry, in.passage);
    }
    if (meal_exit || (in.direction != 0 && in.extra_rule)) {
        // The exit slot is replaced only when the stored exit is earlier than the passage.
        if (earlier(regis_ha + regisha_at::kExit, in.passage.data())) put_slot(regis_ha, regisha_at::kExit, in.passage);
    }
}

void update_area_level_slot(char* regis_ha, const char* person, int release_minutes,
                            const PassageDateTime& passage) {
    // The slot takes the passage only with nonzero release minutes and area control '1'; otherwise
    // it gets the fixed unset text.
    if (release_minutes != 0 && person[kAreaControl] == '1') {
        put_slot(regis_ha, regisha_at::kArea, passage);
    } else {
        std::memcpy(regis_ha + regisha_at::kArea, kAreaSlotUnset, regisha_at::kSlotSize);
    }
}

// ---- Credit log ----

CreditReference credit_log_reference(const uint8_t* time5, uint8_t tag_fa) {
    CreditReference r{};
    // The reference is "20", then time bytes 4, 3, 2, 0, 1 as hex, then tag_fa: bytes 11 22 33 44
    // 55 with tag 07 give "20554433112207".
    const uint8_t order[5] = {time5[4], time5[3], time5[2], time5[0], time5[1]};
    r[0] = '2';
    r[1] = '0';
    bytes_to_hex(order, 5, r.data() + 2);
    bytes_to_hex(&tag_fa, 1, r.data() + 12);
    r[kCreditReferenceSize] = '\0';
    return r;
}

}  // namespace tarvo

/*
 * Turns a person's card data, a terminal's "K" passage and an "L" cleaning report into the
 * fixed-width texts the database takes. Packed bytes are shown as their hex digits, so a packed
 * byte 0x25 becomes "25". DDMMYYhhmm texts are ordered by a numeric key that puts the year first.
 * The two passage forms change the caller's CardData and work-day copy in place and report what
 * moved through flags and note lines; build_card_record then lays the result out for storage. No
 * function here keeps state between calls.
 */
#include "services/smartcard_records.h"

#include <cstdio>
#include <cstring>

#include "core/codecs.h"

namespace tarvo {

namespace {

// A packed byte holds one decimal digit per nibble: 0x59 passes and 0x5A does not.
bool packed_ok(uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }
int packed_value(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

// Prints the byte's two nibbles. On packed bytes this gives the decimal digits; other bytes can
// show letters A-F, which is how an unreadable date still appears in the logs.
void hex2(uint8_t b, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    out[0] = digits[b >> 4];
    out[1] = digits[b & 0x0F];
}

// Keeps only the last two digits, so 123 becomes "23" and 7 becomes "07". No terminator is
// written.
void two_decimal(int v, char* out) {
    v %= 100;
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}

// Two-digit years pivot at 50: 50 is 2050 and 51 is 1951.
int full_year(int yy) { return yy <= 50 ? 2000 + yy : 1900 + yy; }

// month must be 1-12, and card_date_time checks this before calling. February has 29 days in 2024
// and 2000 but 28 in 1900.
int days_in_month(int month, int year) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return days[month - 1];
}

bool ten_digits(const char* s) {
    for (int k = 0; k < 10; ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    return true;
}

// Builds YYYYMMDDhhmm as a number from DDMMYYhhmm, so plain integer order is time order:
// "2512231430" gives 202312251430. A text with a non-digit in its first ten characters gets -1,
// which is below every real key, and two such texts compare equal.
long long chronological_key(const char* s) {
    if (!ten_digits(s)) return -1;
    auto two = [s](int at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); };
    return static_cast<long long>(full_year(two(4))) * 100000000LL + two(2) * 1000000LL + two(0) * 10000LL +
           two(6) * 100LL + two(8);
}

// dst needs room for n + 1 characters; the source need not be terminated.
void copy_field(char* dst, const char* src, size_t n) {
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// The terminal's value 10 maps to '0'; other values keep their last digit, so 13 gives '3'.
char status_digit(uint8_t byte19) {
    return byte19 == 10 ? '0' : static_cast<char>('0' + byte19 % 10);
}

// The formatted line is cut at 127 characters.
std::string note(const char* format, const char* a, const char* b = nullptr) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

}  // namespace

CardData card_data_from_person(const char* person) {
    using namespace card_at;
    CardData c;
    copy_field(c.counter, person + kCounter, 2);
    copy_field(c.control, person + kControl, 10);
    copy_field(c.address, person + kAddress, 15);
    copy_field(c.value20, person + kValue20, 2);
    copy_field(c.value18, person + kValue18, 2);
    c.meal_band = 0;
    // Non-digit characters are skipped, so " 12" reads as 12 and "   " reads as 0.
    for (int k = 0; k < 3; ++k) {
        char ch = person[kMealBand + k];
        if (ch >= '0' && ch <= '9') c.meal_band = c.meal_band * 10 + (ch - '0');
    }
    copy_field(c.meal, person + kMeal, 10);
    c.status = person[kStatus];
    copy_field(c.group, person + kGroup, 3);
    c.work_day = person[kWorkDay];
    copy_field(c.settings, person + kSettings, 2);
    // Any character other than '1' means no card data, and the card states then leave the card
    // untouched.
    c.present = person[kPresent] == '1';
    return c;
}

bool parse_card_passage(const uint8_t* body, size_t len, CardPassage& out) {
    // Reset first, so that a rejected body leaves every field at its default.
    out = CardPassage{};
    if (body == nullptr || len < static_cast<size_t>(kKMinimum) || body[0] != 'K') return false;
    // Bytes 9 and 11-16 are not read here.
    out.exit = (body[1] >> 7) & 1;
    std::memcpy(out.time, body + 2, 3);
    std::memcpy(out.date, body + 5, 3);
    out.counter = body[8];
    out.extra = body[10];
    out.meal_band = body[17];
    out.value18 = body[18];
    out.status = body[19];
    out.value20 = body[20];
    return true;
}

bool card_date_time(const uint8_t date[3], const uint8_t hm[2], char out[11]) {
    // The text is written before any check, so a caller can log the raw bytes of a rejected date.
    // For example, 29 02 24 with 14 30 gives "2902241430" and passes, while 29 02 23 fails because
    // 2023 has no 29 February.
    hex2(date[0], out);
    hex2(date[1], out + 2);
    hex2(date[2], out + 4);
    hex2(hm[0], out + 6);
    hex2(hm[1], out + 8);
    out[10] = 0;
    for (int k = 0; k < 3; ++k)
        if (!packed_ok(date[k])) return false;
    if (!packed_ok(hm[0]) || !packed_ok(hm[1])) return false;
    int day = packed_value(date[0]), month = packed_value(date[1]), year = full_year(packed_value(date[2]));
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(month, year)) return false;
    return packed_value(hm[0]) < 24 && packed_value(hm[1]) < 60;
}

int compare_card_date_time(const char* a, const char* b) {
    long long ka = chronological_key(a), kb = chronological_key(b);
    return ka < kb ? -1 : ka > kb ? 1 : 0;
}

namespace {

// D as the work-day field: the date-time text, then the seconds.
void set_work_day(char* field12, const char* d, uint8_t seconds) {
    // Fills the 12-character field with no terminator: ten date-time characters, then the seconds
    // byte as two hex digits.
    std::memcpy(field12, d, 10);
    hex2(seconds, field12 + 10);
}

}  // namespace

CardUpdate card_passage_normal(const CardPassage& k, CardData& card, char* work_day60, bool work_day_control,
                               const char* address, const char* group) {
    CardUpdate u;
    // The validity result is not used here; the card states reject an unreadable "K" before
    // calling.
    card_date_time(k.date, k.time, u.passage);
    const char* d = u.passage;
    u.notes.push_back(note("Data passagem %s, data controle %s", d, card.control));
    // start and end point into the caller's 60-character copy, so the work-day edits land there.
    char* start = work_day60 + kWorkDayStart;
    char* end = work_day60 + kWorkDayEnd;
    // Used by both the control path and the meal path. It pads or cuts the address to 15, writes
    // the counter as the hex of its packed byte, writes value18 as two decimals and copies the
    // first three characters of the group.
    auto stamp_card = [&] {
        std::snprintf(card.address, sizeof card.address, "%-15.15s", address);
        hex2(k.counter, card.counter);
        card.meal_band = k.meal_band;
        two_decimal(k.value18, card.value18);
        copy_field(card.group, group, 3);
    };
    // A passage at or after the control date-time brings everything forward. It updates the
    // control, the address and other stamps, value20 and the status, though a card in status '4'
    // keeps it. It also updates the meal date when the passage carries a meal band, and the
    // work-day start or end chosen by the exit bit.
    if (compare_card_date_time(d, card.control) >= 0) {
        u.notes.push_back("data passagem >= data controle");
        u.flags |= kFlagControl;
        copy_field(card.control, d, 10);
        stamp_card();
        u.notes.push_back(note("data nova = %s", card.control));
        if (card.status != '4') card.status = status_digit(k.status);
        two_decimal(k.value20, card.value20);
        if (k.meal_band != 0) {
            copy_field(card.meal, d, 10);
            u.flags |= kFlagMeal;
        }
        if (work_day_control) {
            set_work_day(k.exit ? end : start, d, k.time[2]);
            u.flags |= kFlagWorkDay;
        }
        return u;
    }
    // An older passage may still be the newest meal, or the newest work-day start or end, and each
    // is compared on its own. A start or end field whose first ten characters are not digits
    // counts as older than any passage.
    u.notes.push_back("data passagem < data controle");
    if (k.meal_band != 0 && compare_card_date_time(d, card.meal) >= 0) {
        u.notes.push_back("data passagem > data refeicao");
        copy_field(card.meal, d, 10);
        // The meal path stamps address, counter, band, value18 and group too, but leaves control,
        // value20 and status as they were.
        stamp_card();
        u.flags |= kFlagMeal;
    }
    if (work_day_control) {
        if (!k.exit && compare_card_date_time(d, start) >= 0) {
            u.notes.push_back("data passagem > data inicio jornada trabalho");
            set_work_day(start, d, k.time[2]);
            u.flags |= kFlagWorkDay;
        } else if (k.exit && compare_card_date_time(d, end) >= 0) {
            u.notes.push_back("data passagem > data saida jornada trabalho");
            set_work_day(end, d, k.time[2]);
            u.flags |= kFlagWorkDay;
        }
    }
    return u;
}

CardUpdate card_passage_status(const CardPassage& k, CardData& card) {
    CardUpdate u;
    card_date_time(k.date, k.time, u.passage);
    u.notes.push_back(note("Data passagem %s, data controle %s", u.passage, card.control));
    // A passage older than the control date-time changes nothing and returns flags 0.
    if (compare_card_date_time(u.passage, card.control) < 0) return u;
    u.notes.push_back("data passagem >= data controle");
    // Status '4' steps down to '3'; any other status takes the passage's digit. kFlagControl is
    // set even though the control date-time itself does not move.
    card.status = card.status == '4' ? '3' : status_digit(k.status);
    u.flags = kFlagControl;
    return u;
}

void build_card_record(const char* matricula12, const CardData& card, char out[kCardRecordSize + 1]) {
    // Layout of the 62 characters: matricula 0-11, counter 12-13, "000" 14-16, control DDMMYY
    // 17-22 and hhmm 23-26, address 27-41, value20 42-43, value18 44-45, meal 46-55, status 56,
    // group 57-59, settings 60-61.
    std::memset(out, ' ', kCardRecordSize);
    std::memcpy(out, matricula12, 12);
    std::memcpy(out + 12, card.counter, 2);
    std::memcpy(out + 14, "000", 3);
    std::memcpy(out + 17, card.control, 6);
    std::memcpy(out + 23, card.control + 6, 4);
    std::memcpy(out + 27, card.address, 15);
    std::memcpy(out + 42, card.value20, 2);
    std::memcpy(out + 44, card.value18, 2);
    std::memcpy(out + 46, card.meal, 10);
    out[56] = card.status;
    std::memcpy(out + 57, card.group, 3);
    std::memcpy(out + 60, card.settings, 2);
    out[kCardRecordSize] = 0;
    // A NUL copied in from any field, such as a short matricula, would end the text early, so each
    // NUL becomes a space.
    for (int i = 0; i < kCardRecordSize; ++i)
        if (out[i] == 0) out[i] = ' ';
}

bool parse_cleaning_report(const uint8_t* body, size_t len, const char* address, CleaningReport& out) {
    out = CleaningReport{};
    if (body == nullptr || len < static_cast<size_t>(kLMinimum) || body[0] != 'L') return false;
    // Record layout: bytes 1-7 as 14 hex digits at 0, the big-endian serial of bytes 8-11 as ten
    // decimals at 14, the date hex at 24, the hhmm hex at 30, the address padded to 15 at 34 and
    // "0000" at 49.
    char* r = out.record;
    bytes_to_hex(body + 1, 7, r);
    uint32_t serial = (static_cast<uint32_t>(body[8]) << 24) | (static_cast<uint32_t>(body[9]) << 16) |
                      (static_cast<uint32_t>(body[10]) << 8) | body[11];
    char digits[16];
    // A 32-bit value has at most ten decimal digits (4294967295), so the zero-padded text always
    // fills exactly ten.
    std::snprintf(digits, sizeof digits, "%010u", serial);
    std::memcpy(r + 14, digits, 10);
    bytes_to_hex(body + 12, 3, r + 24);
    bytes_to_hex(body + 15, 2, r + 30);
    std::snprintf(digits, sizeof digits, "%-15.15s", address);
    std::memcpy(r + 34, digits, 15);
    std::memcpy(r + 49, "0000", 4);
    r[kCleaningRecordSize] = 0;
    // Byte 17 is optional, and any nonzero value marks the card expired.
    out.expired = len > 17 && body[17] != 0;
    // The free count needs both of its bytes.
    out.free_count = len > 19 ? body[18] * 256 + body[19] : 1;
    // Date (day, month, year) and time (hour, minute) must be real.
    char check[11];
    // The record is filled before this check, so on false the caller can still log the raw date
    // and time.
    return card_date_time(body + 12, body + 15, check);
}

PassageRecord build_card_passage_record(const CardPassage& k, const DecodedMessage& m, const char* address) {
    PassageFields f;
    // The matricula stops at the first NUL within 12 characters.
    f.matricula.assign(m.matricula_orig, strnlen(m.matricula_orig, 12));
    f.lookup_key = 0;
    // The passage record takes hour and minute followed by day, month and year, all still packed.
    f.time[0] = k.time[0];
    f.time[1] = k.time[1];
    std::memcpy(f.time + 2, k.date, 3);
    f.tag_fa = 0;
    f.event_code = m.event_code;
    f.tag_a2 = m.tag_a2 != 0;
    f.direction = k.exit;
    f.terminal_address = address;
    f.extra = k.extra;
    f.online = true;
    if (m.vehicle_present) f.vehicle_field.assign(m.vehicle_id, 12);
    PassageRecord record = build_passage_record(f);
    // The "T" overwrites the record's first character to mark a card passage.
    record[0] = 'T';
    // The time with its seconds: hhmmss at 19.
    hex2(k.time[0], record.data() + 19);
    hex2(k.time[1], record.data() + 21);
    hex2(k.time[2], record.data() + 23);
    return record;
}

}  // namespace tarvo

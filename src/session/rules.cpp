/*
 * Evaluates access rules against the terminal's fixed-position buffers: the person record,
 * Regisnovo, RegisHA and a packed BCD event time. Text and BCD date-times become DateTime values,
 * and day and minute differences go through std::mktime in local time. Windows are four-byte
 * binary intervals that may wrap past midnight. Higher-level checks chain the smaller ones:
 * time_window_violation runs the weekly check, then the rest rule, then the extra window rule,
 * stopping at the first violation. The person record is written only by the group outcomes, which
 * set the passage group, and by rest_between_work_days, which stores the new last work mark.
 */
#include "session/rules.h"

#include <cstring>
#include <ctime>

#include "core/log.h"
#include "core/codecs.h"
#include "core/person_record.h"

namespace tarvo {

namespace {

using namespace person_at;
using namespace regisnovo_at;

// Eight hours. Meal mode "1" treats exactly 480 minutes as a repeat (<=), while mode "3" does not
// (<).
constexpr int kMealRepeatMinutes = 480;
// Four hours since the RegisHA break slot. With entry rule "3" and the rule flag set, this forces
// bit 0 of the break evaluation back on.
constexpr int kLongBreakMinutes = 240;

// Every index into a per-weekday array depends on this guard, so that weekday − 1 stays in 0..6;
// an event weekday byte of 0 fails it.
bool valid_weekday(int weekday) { return weekday >= 1 && weekday <= 7; }

// Window overlays are binary bytes inside the text record, so they are read as unsigned bytes at
// the given offset.
const uint8_t* window_at(const char* record, int pos) {
    return reinterpret_cast<const uint8_t*>(record + pos);
}

// Weekday 1..7 maps to weekly block 0..6, so callers must validate the weekday first.
const uint8_t* day_windows(const char* person, int weekday) {
    return window_at(person, weekly_windows(weekday - 1));
}

// Minutes of the day from the hour and minute bytes, e.g. bytes 22 and 30 give 1350.
int window_start(const uint8_t* w) { return w[0] * 60 + w[1]; }
int window_end(const uint8_t* w) { return w[2] * 60 + w[3]; }

// Minutes from a RegisHA slot to the event; a slot after the event counts 0.
long minutes_since(const char* regis_ha, int slot, const uint8_t* event_time) {
    // minutes_between also yields 0 when either date cannot be represented, so that case counts as
    // no elapsed time as well.
    long m = minutes_between(text_date_time(regis_ha + slot), event_date_time(event_time));
    return m < 0 ? 0 : m;
}

// Returns true for n ≤ 0, since no character is checked.
bool all_zeros(const char* text, int n) {
    for (int i = 0; i < n; ++i) {
        if (text[i] != '0') return false;
    }
    return true;
}

// memcmp of two ASCII characters orders digit pairs as decimal text, e.g. "07" lies between "01"
// and "31".
bool text_in_range(const char* two, const char* low, const char* high) {
    return std::memcmp(two, low, 2) >= 0 && std::memcmp(two, high, 2) <= 0;
}

// Uses the local time zone. A tm_isdst of −1 lets mktime decide daylight saving, and out-of-range
// fields are normalised by mktime.
bool to_calendar(const DateTime& d, std::time_t* out) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = d.hour;
    tm.tm_min = d.minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // A result of −1 is taken as failure, and *out is left untouched.
    if (t == static_cast<std::time_t>(-1)) return false;
    *out = t;
    return true;
}

// The calendar date `delta` days from d's date; false when not representable.
// Noon keeps daylight-saving shifts away from the day boundary.
bool shift_date(const DateTime& d, int delta, DateTime* out) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    // mktime normalises an overflowing day, e.g. 31 December + 1 becomes 1 January of the next
    // year.
    tm.tm_mday = d.day + delta;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    if (std::mktime(&tm) == static_cast<std::time_t>(-1)) return false;
    // Only the date fields are written, so the hour and minute already in *out are kept;
    // break_occurrence relies on this when it starts from a copy of the event.
    out->year = tm.tm_year + 1900;
    out->month = tm.tm_mon + 1;
    out->day = tm.tm_mday;
    return true;
}

// A found group's seven intervals decide: 2 when none contains the event
// time; 1 when one does, after `write` has put the passage's group at 25-27.
template <class Write>
int window_outcome(char* person, const uint8_t* window, const uint8_t* event_time, Write write) {
    if (!any_window_contains(window, 7, event_minute_of_day(event_time))) return 2;
    // The record is written only on a match, so outcome 2 leaves the passage group unchanged.
    write(person + kPassageGroup);
    return 1;
}

// Intervals first..7 of the day, the first containing t recorded.
int check_day_intervals(const char* person, int weekday, int first, int t,
                        MatchedWindow* matched) {
    const uint8_t* windows = day_windows(person, weekday);
    for (int n = first; n <= 7; ++n) {
        // Intervals are numbered from 1 and are 4 bytes each, so interval 2 occupies bytes 4..7 of
        // the day block.
        const uint8_t* w = windows + 4 * (n - 1);
        if (window_contains(w, t)) {
            matched->start = window_start(w);
            matched->end = window_end(w);
            matched->number = n;
            // The first matching interval wins and later ones are not examined; 0 means no
            // violation.
            return 0;
        }
    }
    // Only the number is cleared, so start and end keep whatever values they had.
    matched->number = 0;
    return 1;
}

}  // namespace

// ---- Conversions and date arithmetic ----

int bcd_byte_value(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

int year_with_century(int two_digit_year) {
    // For example, 50 becomes 2050 and 51 becomes 1951.
    return two_digit_year < 51 ? 2000 + two_digit_year : 1900 + two_digit_year;
}

// Byte order is hour, minute, day, month, year; the weekday in byte 5 is not read. For example, 08
// 45 17 03 24 gives 08:45 on 17/03/2024.
DateTime event_date_time(const uint8_t* event_time) {
    DateTime d;
    d.hour = bcd_byte_value(event_time[0]);
    d.minute = bcd_byte_value(event_time[1]);
    d.day = bcd_byte_value(event_time[2]);
    d.month = bcd_byte_value(event_time[3]);
    d.year = year_with_century(bcd_byte_value(event_time[4]));
    return d;
}

int event_minute_of_day(const uint8_t* event_time) {
    // For example, 0x13 and 0x05 give 13 × 60 + 5 = 785.
    return bcd_byte_value(event_time[0]) * 60 + bcd_byte_value(event_time[1]);
}

DateTime text_date(const char* ddmmyy) {
    // Hour and minute stay at their default 0, which makes the date mean 00:00.
    DateTime d;
    d.day = two_digits_to_int(ddmmyy);
    d.month = two_digits_to_int(ddmmyy + 2);
    d.year = year_with_century(two_digits_to_int(ddmmyy + 4));
    return d;
}

DateTime text_date_time(const char* ddmmyyhhmm) {
    DateTime d = text_date(ddmmyyhhmm);
    d.hour = two_digits_to_int(ddmmyyhhmm + 6);
    d.minute = two_digits_to_int(ddmmyyhhmm + 8);
    return d;
}

int compare_date_time(const DateTime& a, const DateTime& b) {
    // Fields are compared without normalisation, so a month of 13 simply compares as larger.
    const int av[5] = {a.year, a.month, a.day, a.hour, a.minute};
    const int bv[5] = {b.year, b.month, b.day, b.hour, b.minute};
    for (int i = 0; i < 5; ++i) {
        if (av[i] != bv[i]) return av[i] < bv[i] ? -1 : 1;
    }
    return 0;
}

long days_between(const DateTime& from, const DateTime& to) {
    DateTime a = from, b = to;
    // Zeroing the times on both copies makes the result a count of calendar dates, whatever the
    // hours were.
    a.hour = a.minute = b.hour = b.minute = 0;
    std::time_t ta, tb;
    if (!to_calendar(a, &ta) || !to_calendar(b, &tb)) return 0;
    return static_cast<long>((tb - ta) / 86400);
}

long minutes_between(const DateTime& from, const DateTime& to) {
    std::time_t ta, tb;
    if (!to_calendar(from, &ta) || !to_calendar(to, &tb)) return 0;
    // The seconds are 0 on both sides, so the division is exact unless a daylight-saving change
    // lies between the two times.
    return static_cast<long>((tb - ta) / 60);
}

void format_date_time(const DateTime& d, char* out11) {
    // Field order matches the DDMMYYHHMM text that text_date_time reads back.
    const int fields[5] = {d.day, d.month, d.year, d.hour, d.minute};
    for (int i = 0; i < 5; ++i) {
        // Each field is reduced to two non-negative digits, so 2024 becomes "24"; 17/03/2024 08:45
        // becomes "1703240845".
        const int v = (fields[i] % 100 + 100) % 100;
        out11[2 * i] = static_cast<char>('0' + v / 10);
        out11[2 * i + 1] = static_cast<char>('0' + v % 10);
    }
    out11[10] = '\0';
}

// ---- Windows ----

void window_digits_to_bytes(const char* digits, int count, uint8_t* out) {
    for (int i = 0; i < count; ++i) {
        // Each digit pair becomes one byte, e.g. "0830" gives the bytes 8 and 30.
        out[i] = static_cast<uint8_t>(two_digits_to_int(digits + 2 * i));
    }
}

bool window_contains(const uint8_t* window, int t) {
    const int start = window_start(window);
    const int end = window_end(window);
    // Both ends are inclusive. Equal ends give an empty window, e.g. 08:00–08:00 never matches.
    if (end >= start) return start != end && t >= start && t <= end;
    // Wrapping case, e.g. 22:00–06:00 (1320, 360): 23:00 and 05:00 match, noon does not.
    return t >= start || t <= end;
}

bool any_window_contains(const uint8_t* windows, int count, int t) {
    for (int i = 0; i < count; ++i) {
        if (window_contains(windows + 4 * i, t)) return true;
    }
    return false;
}

bool window_class_applies(char terminal_type, const char* person) {
    const char c = person[kWindowClass];
    // A class character other than '1', '2' or '3' never applies, so the weekly check is skipped.
    if (terminal_type == kTypeWindowClass) return c == '3' || c == '1';
    return c == '2' || c == '1';
}

int weekly_window_check(const char* person, int weekday, int t, MatchedWindow* matched) {
    if (!valid_weekday(weekday)) {
        // A missing weekday is not a violation; number 0 still tells callers that no interval
        // matched.
        matched->number = 0;
        return 0;
    }
    return check_day_intervals(person, weekday, 1, t, matched);
}

int meal_window_index(const char* person, int t) {
    for (int i = 0; i < kMealCount; ++i) {
        // When meal windows overlap, the lowest index wins.
        if (window_contains(window_at(person, meal_interval(i)), t)) return i;
    }
    return kNoMealWindow;
}

MealDecision meal_mode_rule(const char* person, const uint8_t* event_time, int window_index,
                            int direction) {
    MealDecision out;
    // Any index outside the meal table is a violation.
    if (window_index < 0 || window_index >= kMealCount) {
        out.violation = 1;
        return out;
    }
    // On exit every field keeps its zero default.
    if (direction != 0) return out;

    // Each entry starts with two digits of meals allowed, followed by its binary interval at
    // offset 2.
    const char* entry = person + kMealWindows + kMealEntrySize * window_index;
    const char* last_text = person + kLastMeal;
    const bool has_last = std::memcmp(last_text, "          ", 10) != 0;
    const DateTime event = event_date_time(event_time);
    const DateTime last = text_date_time(last_text);
    // The last meal was taken in this window, less than two calendar days ago.
    const bool recent_same_window =
        has_last &&
        window_contains(reinterpret_cast<const uint8_t*>(entry + 2), last.hour * 60 + last.minute) &&
        days_between(last, event) < 2;
    // Computed even without a last meal, but it is only consulted through recent_same_window,
    // which requires has_last.
    const long since_last = minutes_between(last, event);

    // An unknown mode character leaves every field zero, which means no violation.
    switch (person[kMealMode]) {
        case '0':
            out.ask_minimum_time = has_last;
            break;
        case '1':
            out.meals_allowed = two_digits_to_int(entry);
            if (out.meals_allowed == 0) {
                out.violation = 1;
            } else if (recent_same_window && since_last <= kMealRepeatMinutes) {
                out.violation = 1;
            } else {
                out.first_meal = 1;
            }
            break;
        case '2':
            out.meals_allowed = two_digits_to_int(entry);
            if (out.meals_allowed == 0) {
                out.violation = 1;
            } else {
                out.first_meal = 1;
                out.ask_minimum_time = has_last;
            }
            break;
        case '3':
            out.violation = recent_same_window && since_last < kMealRepeatMinutes;
            break;
        default:
            break;
    }
    return out;
}

// ---- Dates ----

int validity_compare(int nt, const uint8_t* event_time, const char* limit) {
    // Year, month, day, hour, minute of the event and of the limit.
    const int atu[5] = {bcd_byte_value(event_time[4]), bcd_byte_value(event_time[3]),
                        bcd_byte_value(event_time[2]), bcd_byte_value(event_time[0]),
                        bcd_byte_value(event_time[1])};
    // The limit text is reordered to year, month, day, hour, minute, so both arrays compare field
    // by field.
    const int rec[5] = {two_digits_to_int(limit + 4), two_digits_to_int(limit + 2),
                        two_digits_to_int(limit), two_digits_to_int(limit + 6),
                        two_digits_to_int(limit + 8)};
    log_line(nt, "em data_val :");
    log_line(nt, "Data_rec = %2d %2d %2d %2d %2d ", rec[0], rec[1], rec[2], rec[3], rec[4]);
    for (int i = 0; i < 5; ++i) {
        log_line(nt, "valor I = %d, data_atu = %02d, data_rec = %02d", i, atu[i], rec[i]);
        // The century is applied only to the year, so 99 (1999) sorts before 00 (2000).
        const int a = i == 0 ? year_with_century(atu[i]) : atu[i];
        const int r = i == 0 ? year_with_century(rec[i]) : rec[i];
        if (a > r) return 0;
        if (a < r) return 1;
    }
    // An event equal to the limit in every field still counts as valid.
    return 1;
}

int validity_day_begun(int nt, const uint8_t* event_time, const char* limit) {
    char midnight[10];
    // Ten characters with no NUL, which is exactly what validity_compare reads. For example, limit
    // "1503240930" becomes "1503240000".
    std::memcpy(midnight, limit, 6);
    std::memcpy(midnight + 6, "0000", 4);
    // Event 15/03/24 00:01 is later than midnight, so it gives 1; an event at exactly 00:00 gives
    // 0.
    return validity_compare(nt, event_time, midnight) == 0 ? 1 : 0;
}

int leave_check(const char* person, const uint8_t* event_time) {
    const char* start = person + kLeaveStart;
    const char* end = person + kLeaveEnd;
    if (all_zeros(start, 6) || all_zeros(end, 6)) return 0;
    DateTime event = event_date_time(event_time);
    // The event's time is cleared, so only dates are compared against the DDMMYY leave bounds.
    event.hour = event.minute = 0;
    return compare_date_time(text_date(start), event) <= 0 &&
                   compare_date_time(event, text_date(end)) <= 0
               ? 1
               : 0;
}

int message_date_rule(const char* person, const uint8_t* event_time) {
    const char* date = person + kMessageDate;
    if (std::memcmp(date, "999999", 6) == 0) return 3;
    if (!text_in_range(date, "01", "31") || !text_in_range(date + 2, "01", "12") ||
        !text_in_range(date + 4, "00", "99")) {
        return 2;
    }
    char today[6];
    // The three BCD bytes day, month, year written as hex digits are their decimal digits, e.g.
    // 0x17 0x03 0x24 gives "170324"; the buffer is compared over 6 characters only.
    bytes_to_hex(event_time + 2, 3, today);
    return std::memcmp(date, today, 6) == 0 ? 0 : 1;
}

int date_time_range(const char* start, const char* end, const uint8_t* event_time) {
    // Only the six date characters are tested for zeros; the time digits are ignored by this test.
    if (all_zeros(start, 6) || all_zeros(end, 6)) return 0;
    const DateTime s = text_date_time(start);
    const DateTime e = text_date_time(end);
    // An inverted range is treated as no range at all, not as a window that wraps around.
    if (compare_date_time(s, e) > 0) return 0;
    const DateTime event = event_date_time(event_time);
    return compare_date_time(s, event) <= 0 && compare_date_time(event, e) <= 0 ? 1 : 0;
}

// ---- Groups ----

const char* day_group_code(const char* person, int weekday, bool holiday_today) {
    // A holiday takes precedence over Saturday and Sunday.
    if (holiday_today) return person + kHolidayGroup;
    if (weekday == 1) return person + kSundayGroup;
    if (weekday == 7) return person + kSaturdayGroup;
    return person + kDefaultGroup;
}

int group_window_result(char* person, int sector, const uint8_t* window,
                        const uint8_t* event_time) {
    // A negative sector returns before the window is read, and the record is not written.
    if (sector < 0) return 0;
    return window_outcome(person, window, event_time,
                          [sector](char* group) { int_to_three_digits(sector, group); });
}

int auxiliary_group_check(int nt, const char* person, const uint8_t* event_time,
                          const GroupCheck& group_check) {
    int answer = 0;
    // Each entry has its code at 0–2, its start at 3–12 and its end at 13–22; group_check receives
    // the entry itself, so it reads the code from the entry's first three characters.
    for (int i = 0; i < kAuxCount; ++i) {
        const char* entry = person + kAuxGroups + kAuxEntrySize * i;
        const int in_range = date_time_range(entry + 3, entry + 13, event_time);
        log_line(nt, "i = %d, interv = %d", i, in_range);
        if (in_range != 1) continue;
        const int g = group_check(entry);
        log_line(nt, " grupo_ok = %d", g);
        if (g == 1) return 1;
        // Once an answer of 2 is seen, it stays unless a later group answers 1.
        if (g == 2) answer = 2;
    }
    return answer;
}

bool terminal_group_day(int holiday, int weekday, char* out3) {
    if (holiday < 0) return false;
    // Masking keeps a single digit 0–7. For example, weekday 3 gives "33" on a normal day and "83"
    // on any nonzero holiday result.
    const char day = static_cast<char>('0' + (weekday & 0x07));
    out3[0] = holiday != 0 ? '8' : day;
    out3[1] = day;
    out3[2] = '\0';
    return true;
}

int terminal_group_result(char* person, int found, const uint8_t* window, const char* laces,
                          const uint8_t* event_time) {
    // With no window found, 0 is returned before the window or the code is touched.
    if (found <= 0) return 0;
    return window_outcome(person, window, event_time,
                          [laces](char* group) { std::memcpy(group, laces, 3); });
}

// ---- Break, rest and exit rules ----

bool break_rules_apply(char entry_rule, char exit_rule, int direction) {
    // For example, entry rule '2' with exit rule '0' covers an exit (direction 1) but not an
    // entry.
    const bool entry = direction == 0;
    return (entry_rule == '1' && entry) || (entry_rule == '2' && !entry) ||
           (exit_rule == '1' && entry) || (exit_rule == '2' && !entry) || entry_rule == '3' ||
           exit_rule == '3';
}

bool break_occurrence(const char* person, int weekday, const uint8_t* time, char* start11,
                      char* end11) {
    if (!valid_weekday(weekday)) return false;
    const uint8_t* w = window_at(person, kBreakWindows + kWindowSize * (weekday - 1));
    const int t = event_minute_of_day(time);
    // Only the five date-time bytes are read; the weekday comes in as its own argument.
    const DateTime date = event_date_time(time);
    DateTime s = date, e = date;
    if (window_end(w) < window_start(w)) {
        // For example, with 22:00–06:00, an event on the 10th at 03:00 gives the 9th 22:00 to the
        // 10th 06:00. At 23:00 the end moves to the 11th, and noon (before the start) also shifts
        // the start back.
        const bool ok = t < window_start(w) ? shift_date(date, -1, &s) : shift_date(date, 1, &e);
        // If the shift fails, both ends fall back to the event's own date.
        if (!ok) s = e = date;
    }
    s.hour = w[0];
    s.minute = w[1];
    e.hour = w[2];
    e.minute = w[3];
    format_date_time(s, start11);
    format_date_time(e, end11);
    return true;
}

uint8_t break_evaluation(const char* person, const char* regis_ha, const uint8_t* event_time,
                         int direction, char entry_rule, char exit_rule) {
    const int weekday = event_time[5];
    if (!valid_weekday(weekday)) return 0;
    const int minimum = three_digits_to_int(person + kMinimumBreak);
    const uint8_t* w = window_at(person, kBreakWindows + kWindowSize * (weekday - 1));
    const bool inside = window_contains(w, event_minute_of_day(event_time));
    // This early 0 lacks bit 4, so callers can tell an event outside the interval from any
    // evaluated result.
    if (!inside || minimum <= 0) return 0;

    const long elapsed = minutes_since(regis_ha, regisha_at::kBreak, event_time);
    const bool entry = direction == 0;
    const bool rule_flag = person[kBreakFlag] == '1';
    // This is the entry-rule half of break_rules_apply.
    const bool d = (entry_rule == '1' && entry) || (entry_rule == '2' && !entry) ||
                   entry_rule == '3';

    bool bit0 = d;
    if (rule_flag) {
        // With the rule flag set, an exit rule that covers this direction clears bit 0.
        if ((exit_rule == '2' && !entry) || (exit_rule == '1' && entry) || exit_rule == '3') {
            bit0 = false;
        }
        // Checked after the clearing, so a long-enough break under entry rule "3" overrides it.
        if (entry_rule == '3' && elapsed >= kLongBreakMinutes) bit0 = true;
    }
    // For example, a minimum of 30 with 20 minutes since the break slot sets bit 1; a slot after
    // the event counts as 0 and so also sets it.
    const bool bit1 = elapsed < minimum;
    const bool bit2 = rule_flag && (!d || exit_rule == '3');
    char start[11], end[11];
    // The result is ignored because the weekday was already validated, so both buffers are filled.
    break_occurrence(person, weekday, event_time, start, end);
    const char* mark = person + kBreakMark;
    const bool bit3 = std::memcmp(mark, start, 10) == 0 || std::memcmp(mark, end, 10) == 0;

    // Bit 4 is always set here; for example, bits 0 and 1 alone give 0x13.
    return static_cast<uint8_t>(bit0 | (bit1 << 1) | (bit2 << 2) | (bit3 << 3) | (1 << 4));
}

int rest_between_work_days(int nt, char* person, const uint8_t* event_time,
                           const MatchedWindow& matched) {
    const long minimum = three_digits_to_int(person + kMinimumRest);
    const int t1 = two_digits_to_int(person + kRestTolerance);
    const int t2 = two_digits_to_int(person + kRestTolerance2);
    const int s = matched.start;
    const int e = matched.end;
    // Date at 502 and time at 508 read as one DDMMYYHHMM text.
    const DateTime last = text_date_time(person + kLastWorkDate);
    const DateTime event = event_date_time(event_time);
    const long days = days_between(last, event);
    const int lm = last.hour * 60 + last.minute;
    const int em = event.hour * 60 + event.minute;
    const long since_last = minutes_between(last, event);
    // The minutes by which the last mark fell before the window start plus tolerance, clamped at
    // 0, e.g. s 480, t1 15, last mark 450 gives 45. b is the same for the event.
    const long a = s + t1 - lm > 0 ? s + t1 - lm : 0;
    const long b = s + t1 - em > 0 ? s + t1 - em : 0;
    // Rest since the last mark, less the time before the window's tolerance.
    const long rest_a = since_last - a;
    // Rest left before the next occurrence of a window spanning midnight.
    const long rest_to_next = (1440 - em) - b + (s - t2);

    bool ok;
    bool from_last = false;  // the decision used the rest since the last mark
    // End before start means the work window spans midnight; the branch then depends on how many
    // calendar days have passed since the last mark.
    if (e < s) {
        if (days == 0) {
            if (em > s && lm <= s) {
                ok = minimum <= rest_to_next;
            } else {
                ok = minimum <= rest_a;
                from_last = true;
            }
        } else if (days == 1) {
            if (em < s) {
                ok = minimum <= rest_a;
                from_last = true;
            } else {
                ok = minimum <= rest_to_next;
            }
        } else if (em > e) {
            ok = minimum <= rest_to_next;
        } else {
            ok = minimum <= (e - t2) - em;
        }
    } else if (days <= 0) {
        // Example: window 08:00–17:00, t1 10, last mark 12:00 and event 13:00 the same day. a is 0
        // and rest_a is 60, so a minimum of 660 gives a violation.
        ok = minimum <= rest_a;
        from_last = true;
    } else {
        // Logged for any later calendar day, whatever the gap.
        log_line(nt, "Primeira Marcação");
        ok = minimum <= (e - t2) - em - b;
    }
    // On a violation the last work mark is kept, so the next event is measured from the same mark.
    if (!ok) return 1;
    if (from_last) log_line(nt, "Jornada OK");
    // The BCD day, month and year, then the hour and minute, are written as digit text. Because
    // the time follows the date, the next call reads both back as one DDMMYYHHMM.
    bytes_to_hex(event_time + 2, 3, person + kLastWorkDate);
    bytes_to_hex(event_time, 2, person + kLastWorkTime);
    return 0;
}

bool meal_interval_rule_applies(char rest_rule, const char* regisnovo) {
    return rest_rule == '1' && regisnovo[kMealRuleFlag] == '1';
}

uint8_t meal_interval_rule(const char* regisnovo, const char* regis_ha,
                           const uint8_t* event_time, int direction) {
    // On exit only bit 2 is set, so the all-bits test fails.
    if (direction != 0) return 4;
    const long since_exit = minutes_since(regis_ha, regisha_at::kExit, event_time);
    // The hours become minutes, e.g. "002" is 120. With a minimum of 30 and a maximum of 120, 45
    // minutes gives 7 and exactly 120 gives 5.
    const long max_minutes = three_digits_to_int(regisnovo + kMealMaxHours) * 60L;
    const long min_minutes = three_digits_to_int(regisnovo + kMealMinMinutes);
    const bool within = since_exit < max_minutes && since_exit >= min_minutes;
    return static_cast<uint8_t>(1 | (within ? 2 : 0) | 4);
}

bool extra_window_rule_applies(char extra_rule, const char* regisnovo) {
    return extra_rule == '1' && regisnovo[kExtraRuleFlag] == '1';
}

int extra_window_rule(const char* person, const char* regisnovo, const char* regis_ha,
                      const uint8_t* event_time, int direction, MatchedWindow* matched) {
    // An entry never violates this rule.
    if (direction == 0) return 0;
    const long since_entry = minutes_since(regis_ha, regisha_at::kEntry, event_time);
    // The limit is inclusive: an exit exactly at the limit passes.
    if (since_entry <= three_digits_to_int(regisnovo + kExtraLimit)) return 0;
    const int weekday = event_time[5];
    if (!valid_weekday(weekday)) return 0;
    // The first interval is the working window itself; an extra exit must
    // fall in one of the others.
    return check_day_intervals(person, weekday, 2, event_minute_of_day(event_time), matched);
}

int time_window_violation(int nt, char* person, const char* regisnovo, const char* regis_ha,
                          const uint8_t* event_time, int direction, char terminal_type,
                          char extra_rule, MatchedWindow* matched) {
    const int weekday = event_time[5];
    // The number is reset so callers never see a match left over from an earlier event.
    if (!valid_weekday(weekday) || !window_class_applies(terminal_type, person)) {
        matched->number = 0;
        return 0;
    }
    // The match recorded here is the window that rest_between_work_days measures against.
    int violation = weekly_window_check(person, weekday, event_minute_of_day(event_time), matched);
    if (violation == 0 && person[kRestRuleFlag] == '1') {
        violation = rest_between_work_days(nt, person, event_time, *matched);
    }
    if (violation == 0 && extra_window_rule_applies(extra_rule, regisnovo)) {
        // A call that reaches the interval scan replaces matched with its own result: an interval
        // 2–7, or number 0.
        violation = extra_window_rule(person, regisnovo, regis_ha, event_time, direction, matched);
    }
    return violation;
}

// ---- Area level and plate ----

int area_level_release(const char* regis_ha, const uint8_t* event_time, int release_minutes) {
    // Unlike minutes_since, this is not clamped, so a slot later than the event gives a negative
    // value that fails any positive release time.
    const long since = minutes_between(text_date_time(regis_ha + regisha_at::kArea),
                                       event_date_time(event_time));
    return since >= release_minutes ? 1 : 0;
}

int plate_age_rule(const char* plate_date, const uint8_t* event_time, int plate_age_minutes) {
    std::time_t registered, event;
    if (!to_calendar(text_date_time(plate_date), &registered) ||
        !to_calendar(event_date_time(event_time), &event)) {
        return 0;
    }
    // The comparison is strict, so an age exactly equal to the event time gives 0; a date that
    // cannot be represented also gives 0.
    return registered + static_cast<std::time_t>(plate_age_minutes) * 60 < event ? 1 : 0;
}

}  // namespace tarvo

// Access rules applied to a person at the terminal's event time: weekly, break
// and meal windows, validity and leave dates, the message date, the day,
// auxiliary and per-terminal groups with the holiday rule, the rest between
// work days, the meal interval, the extra exit window, the area-level release
// and the plate age.
//
// Every function here is a plain evaluation of the records it is given. The
// three checks that need the database get its answer as a parameter; the
// lookups themselves belong to the query states.
//
// Records are passed as the terminal's own buffers and read at fixed
// positions:
//   person access record  char[kPersonRecordSize]   text, with binary window
//                         overlays at 31 (weekly), 277 (break), 359.. (meal)
//   Regisnovo             char[kRegisnovoSize]
//   RegisHA               char[kRegisHaSize]        DDMMYYHHMMSS slots at
//                                                   12, 24, 36, 48, 60
//   event time            uint8_t[kEventTimeSize]   packed BCD hour, minute,
//                                                   day, month, two-digit
//                                                   year, then the weekday
//                                                   (1 Sunday .. 7; 0 none)
// Text date-times are DDMMYYHHMM, dates DDMMYY. A window is four binary bytes
// start hour, start minute, end hour, end minute.
// Direction is 0 for entry, 1 for exit.
#pragma once
#include <cstdint>
#include <functional>

#include "core/terminal.h"

namespace tarvo {

inline constexpr int kPersonRecordSize = 1759;
inline constexpr int kRegisnovoSize = 29;
inline constexpr int kRegisHaSize = 72;
inline constexpr int kEventTimeSize = 6;

// A calendar date-time with its century (1951-2050 from two-digit years).
struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
};

// ---- Conversions and date arithmetic ----

// A packed byte as binary: high nibble × 10 + low nibble.
int bcd_byte_value(uint8_t b);
// Century of a two-digit year: below 51 is 20YY, otherwise 19YY.
int year_with_century(int two_digit_year);
// The event time's date and time.
DateTime event_date_time(const uint8_t* event_time);
// The event time in minutes of the day.
int event_minute_of_day(const uint8_t* event_time);
// DDMMYYHHMM and DDMMYY (at 00:00) text; each pair read as decimal digits.
DateTime text_date_time(const char* ddmmyyhhmm);
DateTime text_date(const char* ddmmyy);
// -1, 0 or 1 comparing year, month, day, hour, minute in that order.
int compare_date_time(const DateTime& a, const DateTime& b);
// Whole days from the date of `from` to the date of `to` (both at 00:00 local
// time): seconds / 86400, truncated. 0 when either is not representable.
long days_between(const DateTime& from, const DateTime& to);
// Whole minutes from `from` to `to` in local time: seconds / 60, truncated.
// 0 when either is not representable.
long minutes_between(const DateTime& from, const DateTime& to);
// "DDMMYYHHMM" and a NUL.
void format_date_time(const DateTime& d, char* out11);

// ---- Windows ----

// `count` window bytes from 2 × count decimal digits (the database's HHMMHHMM
// groups): a day's seven intervals are 56 digits into 28 bytes.
void window_digits_to_bytes(const char* digits, int count, uint8_t* out);
// The window contains minute t of the day: start ≤ t ≤ end for end ≥ start
// (empty when start = end); for end < start it spans midnight: t ≥ start or
// t ≤ end.
bool window_contains(const uint8_t* window, int t);
// Some of `count` consecutive windows contains t.
bool any_window_contains(const uint8_t* windows, int count, int t);

// Whether the person's weekly window class (position 495) applies at a
// terminal of this type: "1" everywhere, "2" all but type "3", "3" type "3".
bool window_class_applies(char terminal_type, const char* person);

// Weekly window check on the weekday's seven intervals (position
// 31 + 28 × (weekday − 1)): 0 when one contains t, the first such recorded in
// `matched`; 1 when none does (matched number 0). A weekday outside 1-7 has no
// window to check: 0, matched number 0.
int weekly_window_check(const char* person, int weekday, int t, MatchedWindow* matched);

// The first of the six meal windows (positions 357 + 6 × i: two digits meals
// allowed, then the interval) that contains t: 0-5, kNoMealWindow for none.
int meal_window_index(const char* person, int t);

// What the meal control mode (position 499) decides at a restaurant terminal
// once the meal window index is known.
struct MealDecision {
    int violation = 0;      // meal rule violated; with no window also the time window
    int first_meal = 0;     // the meal-first flag
    int meals_allowed = 0;  // modes "1" and "2": the window's two digits
    // Modes "0" and "2" with a last meal recorded: the minimum meal time is
    // to be asked (lim_min_tempo with the event and last-meal date-times);
    // its answer 0 sets the meal-minimum flag.
    int ask_minimum_time = 0;
};
// No window: violation. On exit nothing else is decided. On entry, with the
// last meal at 393 (ten spaces: none):
//   "0" ask the minimum time;
//   "1" meals allowed 0: violation; no last meal: first meal; last meal in
//       window i less than 2 calendar days and at most 480 minutes ago:
//       violation; otherwise first meal;
//   "2" meals allowed 0: violation; otherwise first meal and ask the minimum
//       time;
//   "3" last meal in window i less than 2 days and less than 480 minutes ago:
//       violation.
MealDecision meal_mode_rule(const char* person, const uint8_t* event_time, int window_index,
                            int direction);

// ---- Dates ----

// 1 when the event is not later than the limit (DDMMYYHHMM), 0 when it is.
// Logs "em data_val :", the limit as "Data_rec = ..." and each comparison
// step up to the deciding one.
int validity_compare(int nt, const uint8_t* event_time, const char* limit);
// Whether the limit's day has begun: the event is later than the limit's
// date at 00:00 (the validity compare with time "0000").
int validity_day_begun(int nt, const uint8_t* event_time, const char* limit);
// 1 when the event date lies within the leave (start at 305, end at 311,
// both inclusive); 0 when either date is "000000".
int leave_check(const char* person, const uint8_t* event_time);
// Message date at 349: "999999" 3 (every day); not a date (day "01"-"31",
// month "01"-"12", year "00"-"99", compared as text) 2; the event date 0;
// another date 1.
int message_date_rule(const char* person, const uint8_t* event_time);
// 1 when start ≤ event ≤ end; 0 when either date part is "000000" or the
// start is later than the end.
int date_time_range(const char* start, const char* end, const uint8_t* event_time);

// ---- Groups ----

// The 3-character group code the day group check asks for: the holiday group
// (490) on a holiday at the terminal, else the Sunday group (487) on weekday
// 1, the Saturday group (484) on weekday 7, the default group (12) otherwise.
const char* day_group_code(const char* person, int weekday, bool holiday_today);

// Outcome of a group found by ver_grp_set: `sector` is its result (negative:
// no group) and `window` its seven intervals converted to 28 bytes. 0 no
// group; 2 outside every interval; 1 inside, with the sector written as three
// digits at 25-27.
int group_window_result(char* person, int sector, const uint8_t* window,
                        const uint8_t* event_time);

// The group check for one group code: the "Grupo" log line, ver_grp_set and
// group_window_result, answering 0, 1 or 2 (a failed lookup is 0).
using GroupCheck = std::function<int(const char* group_code)>;
// Auxiliary group check over the three entries at 415 (code 3, start 10,
// end 10 each). Entries whose range holds the event are checked in order; an
// allowed group answers 1 at once, otherwise 2 when some group was outside its
// window, else 0. Logs each entry and each group answer.
int auxiliary_group_check(int nt, const char* person, const uint8_t* event_time,
                          const GroupCheck& group_check);

// The day characters for sqlver_matkelvo_tcp from the holiday lookup's result
// (ver_feriado): "8" on a holiday, else the weekday digit, then the weekday
// digit; NUL-terminated. False when the holiday lookup failed (negative):
// the terminal group check then answers 0 without the window lookup.
bool terminal_group_day(int holiday, int weekday, char* out3);
// Outcome of sqlver_matkelvo_tcp: `found` its result (not above 0: no
// window), `window` the converted intervals and `laces` the 3-character code.
// 0 no window; 2 outside every interval; 1 inside, with `laces` copied to
// 25-27.
int terminal_group_result(char* person, int found, const uint8_t* window, const char* laces,
                          const uint8_t* event_time);

// ---- Break, rest and exit rules ----

// The terminal's break rules cover this direction: the entry rule "1" on
// entry or "2" on exit, the exit rule "1" on entry or "2" on exit, or either
// rule "3".
bool break_rules_apply(char entry_rule, char exit_rule, int direction);

// Start and end ("DDMMYYHHMM" and NUL) of the occurrence of the weekday's
// break interval (277 + 4 × (weekday − 1)) that the time (five packed bytes
// hour, minute, day, month, year) belongs to. Without midnight both ends are
// on the given date; across midnight a time before the start belongs to the
// occurrence begun the day before, any other to the one ending the next day.
// A date the calendar cannot represent puts both ends on the given date.
// False for a weekday outside 1-7.
bool break_occurrence(const char* person, int weekday, const uint8_t* time, char* start11,
                      char* end11);

// Break evaluation (break rule at 262 enabled and asked by the terminal):
//   bit 0 the direction rule holds, adjusted by the rule flag at 263;
//   bit 1 less time since the break mark in RegisHA (12) than the minimum
//         break at 274;
//   bit 2 rule flag at 263 with the direction rule not holding or the exit
//         rule "3";
//   bit 3 the last break mark (264) is the start or end of the occurrence;
//   bit 4 the event is inside the break interval.
// 0 when outside the interval, with no minimum break, or without a weekday.
// All of bits 1-4 set is a break violation.
uint8_t break_evaluation(const char* person, const char* regis_ha, const uint8_t* event_time,
                         int direction, char entry_rule, char exit_rule);

// Rest between work days (rule flag at 501, event inside `matched`): 1 when
// the rest since the last work mark (502 date, 508 time) is shorter than the
// minimum (512, tolerances at 515 and 517); 0 otherwise, with the event
// becoming the last work mark.
int rest_between_work_days(int nt, char* person, const uint8_t* event_time,
                           const MatchedWindow& matched);

// The meal-interval rule applies: the terminal's rest rule "1" and Regisnovo
// position 21 "1".
bool meal_interval_rule_applies(char rest_rule, const char* regisnovo);
// Meal-interval rule: exit 4; entry bits 0 and 2, and bit 1 when the minutes
// since the last exit (RegisHA 48) are at least the minimum (Regisnovo 18-20)
// and below the maximum (Regisnovo 15-17, hours). All of bits 0-2 set: the
// meal break was respected.
uint8_t meal_interval_rule(const char* regisnovo, const char* regis_ha,
                           const uint8_t* event_time, int direction);

// The extra window rule applies: the terminal's extra rule "1" and Regisnovo
// position 25 "1".
bool extra_window_rule_applies(char extra_rule, const char* regisnovo);
// Extra window rule: an exit more than the limit (Regisnovo 22-24, minutes)
// after the last entry (RegisHA 36) must fall in intervals 2-7 of the day's
// weekly window (recorded in `matched`): 1 when it does not. 0 on entry,
// within the limit, or without a weekday.
int extra_window_rule(const char* person, const char* regisnovo, const char* regis_ha,
                      const uint8_t* event_time, int direction, MatchedWindow* matched);

// The time window decision at a terminal that is not a restaurant terminal:
// no violation without a weekday or when the window class does not apply;
// else the weekly window check, then (rule flag at 501) the rest between work
// days, then (extra rule) the extra window rule, each only while no violation
// was found. 1 for a violation.
int time_window_violation(int nt, char* person, const char* regisnovo, const char* regis_ha,
                          const uint8_t* event_time, int direction, char terminal_type,
                          char extra_rule, MatchedWindow* matched);

// ---- Area level and plate ----

// 1 when the event is at least `release_minutes` (TEMPOANTID) after the last
// area-level passage (RegisHA 60).
int area_level_release(const char* regis_ha, const uint8_t* event_time, int release_minutes);
// 1 when the plate registration (DDMMYYHHMM from sqlver_matplaca) plus
// `plate_age_minutes` (TEMPOSECUROS) is earlier than the event.
int plate_age_rule(const char* plate_date, const uint8_t* event_time, int plate_age_minutes);

}  // namespace tarvo

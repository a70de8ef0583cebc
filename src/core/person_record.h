// The layout of the person's records the access lookup returns (one set per
// terminal, overwritten by every lookup): the person access record, Regisnovo
// and RegisHA. Positions are 0-based; widths follow in comments or as k...Size.
// Digits are ASCII unless said otherwise; dates DDMMYY, date-times DDMMYYHHMM.
#pragma once

namespace tarvo {

namespace person_at {

constexpr int kRecordSize = 1759;       // the person access record
constexpr int kRegistroSize = 600;      // positions 0-599: the Registro text of the lookup

constexpr int kMatricula = 0;           // 12, the person's matricula
constexpr int kMatriculaSize = 12;
constexpr int kDefaultGroup = 12;       // 3, default group code
constexpr int kPassword = 15;           // 6, stored password, scrambled
constexpr int kPasswordSize = 6;
constexpr int kPersonKind = 21;         // 1, "3" validity ends on exit, "4" special person
constexpr int kSituation = 22;          // 1, situation code "0"-"8"; "4" also: no templates
constexpr int kAreaLevel = 23;          // 2, area level; "99" = no area control
constexpr int kPassageGroup = 25;       // 3, group or plant used for the passage
constexpr int kPassagePlant = 28;       // 3, plant used for the passage
constexpr int kGroupSize = 3;
// Overlay: weekly windows, 7 days x 7 intervals x 4 binary bytes.
constexpr int kWeeklyWindows = 31;
constexpr int kDayWindowsSize = 28;
constexpr int kWindowSize = 4;          // start hour, start minute, end hour, end minute
constexpr int kValidity = 227;          // 10, validity limit (date-time)
constexpr int kLastPassageDate = 237;   // 6, date of the last passage
constexpr int kLastPassageTime = 243;   // 4, time of the last passage (HHMM)
constexpr int kLastTerminal = 247;      // 15, terminal address of the last passage
constexpr int kBreakRule = 262;         // 1, "1": break-interval rule enabled
constexpr int kBreakFlag = 263;         // 1, break flag, then its mark
constexpr int kBreakMark = 264;         // 10, date-time of the break mark
constexpr int kMinimumBreak = 274;      // 3, minimum break in minutes
constexpr int kBreakWindows = 277;      // overlay: break window per weekday, 7 x 4 bytes
constexpr int kLeaveStart = 305;        // 6, leave start date
constexpr int kLeaveEnd = 311;          // 6, leave end date
constexpr int kMessageText = 317;       // 32, person message text
constexpr int kMessageTextSize = 32;
constexpr int kMessageDate = 349;       // 6, message date; "999999" = every day
constexpr int kMessageCount = 355;      // 2, remaining message displays
// Meal windows: 6 x (2 digits: meals allowed; overlay 4 bytes: interval).
constexpr int kMealWindows = 357;
constexpr int kMealEntrySize = 6;
constexpr int kMealCount = 6;
constexpr int kMealInterval = 2;        // the interval's place in an entry
constexpr int kLastMeal = 393;          // 10, date-time of the last meal; spaces = none
constexpr int kDateTimeSize = 10;
constexpr int kSubstitute = 403;        // 12, substitute's matricula (situation 4)
// Auxiliary groups: 3 x (group code 3, start date-time 10, end date-time 10).
constexpr int kAuxGroups = 415;
constexpr int kAuxEntrySize = 23;
constexpr int kAuxCount = 3;
constexpr int kSaturdayGroup = 484;     // 3
constexpr int kSundayGroup = 487;       // 3
constexpr int kHolidayGroup = 490;      // 3
constexpr int kAreaControl = 493;       // 1, area level control: "0" off, "1" on
constexpr int kRestriction = 494;       // 1, "1": person restriction flag
constexpr int kWindowClass = 495;       // 1, weekly window class "1"-"3"
constexpr int kGroupCheck = 496;        // 1, group check: "0" off
constexpr int kValidityCheck = 497;     // 1, validity check: "0" off
constexpr int kLeaveCheck = 498;        // 1, leave check: "0" off
constexpr int kMealMode = 499;          // 1, meal control mode "0"-"3"
constexpr int kLevelZeroRefuses = 500;  // 1
constexpr int kRestRuleFlag = 501;      // 1, "1": rest-between-work-days rule
constexpr int kLastWorkDate = 502;      // 6, date of the last work mark
constexpr int kLastWorkTime = 508;      // 4, time of the last work mark
constexpr int kMinimumRest = 512;       // 3, minimum rest in minutes
constexpr int kRestTolerance = 515;     // 2, tolerance minutes
constexpr int kRestTolerance2 = 517;    // 2, second tolerance minutes
constexpr int kTemplateSet1 = 519;      // overlay: template set 1
constexpr int kTemplateSet2 = 932;      // template set 2
constexpr int kTemplateLevel = 1345;    // 1, template level character
constexpr int kTemplateSet3 = 1346;     // template set 3
constexpr int kTemplateSetSize = 413;

// Where day d's (0-6) weekly windows and meal entry k's interval overlay sit.
constexpr int weekly_windows(int d) { return kWeeklyWindows + kDayWindowsSize * d; }
constexpr int meal_interval(int k) { return kMealWindows + kMealEntrySize * k + kMealInterval; }

}  // namespace person_at

// Regisnovo (29 characters).
namespace regisnovo_at {
constexpr int kRecordSize = 29;
constexpr int kRefuses = 13;         // "1" = refuse (1 from a card lookup)
constexpr int kFingerprintRule = 14; // digit of the last reply byte; "2" allows situations 2 and 8
constexpr int kMealMaxHours = 15;    // 3, maximum meal break in hours
constexpr int kMealMinMinutes = 18;  // 3, minimum meal break in minutes
constexpr int kMealRuleFlag = 21;    // "1" = meal-interval rule applies
constexpr int kExtraLimit = 22;      // 3, extra-window limit in minutes
constexpr int kExtraRuleFlag = 25;   // "1" = extra window rule applies
constexpr int kLookupKey = 26;       // lookup-key digit for CPF lookups
constexpr int kPassageTag = 27;      // 2, written with the passage
}  // namespace regisnovo_at

// RegisHA (72 characters, passage history): slots of DDMMYYHHMMSS.
namespace regisha_at {
constexpr int kRecordSize = 72;
constexpr int kSlotSize = 12;
constexpr int kHistoryFirst = 12;  // the first history slot
constexpr int kBreak = 12;         // break start
constexpr int kBreakExit = 24;     // break exit
constexpr int kEntry = 36;         // last entry
constexpr int kExit = 48;          // last exit
constexpr int kArea = 60;          // last area-level passage
}  // namespace regisha_at

}  // namespace tarvo

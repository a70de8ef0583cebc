// Access rules at the event time: windows, dates, groups, break, rest, meal
// interval, extra window, area level and plate age, each on records laid out
// as the lookup delivers them.
#include "session/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "support/harness.h"

namespace tarvo {
namespace {

using EventBytes = std::array<uint8_t, kEventTimeSize>;

// Packs two ASCII digits into one byte, the first digit in the high nibble: "15" gives 0x15.
uint8_t packed(const char* two) {
    return static_cast<uint8_t>(((two[0] - '0') << 4) | (two[1] - '0'));
}

// The terminal's event time for "DDMMYYHHMM" on a weekday.
EventBytes event_at(const char* ddmmyyhhmm, int weekday = 2) {
    // The event bytes run hour, minute, day, month, year, weekday, each packed: "1503241230" on
    // weekday 2 gives {0x12, 0x30, 0x15, 0x03, 0x24, 2}.
    const char* t = ddmmyyhhmm;
    return {packed(t + 6), packed(t + 8), packed(t), packed(t + 2), packed(t + 4),
            static_cast<uint8_t>(weekday)};
}

// A window's four bytes from "HHMMHHMM".
std::array<uint8_t, 4> window_of(const char* hhmmhhmm) {
    std::array<uint8_t, 4> w{};
    // The count is in output bytes: 4 bytes from 8 digits, each digit pair becoming one binary
    // byte, so "08001700" gives {8, 0, 17, 0}.
    window_digits_to_bytes(hhmmhhmm, 4, w.data());
    return w;
}

// Minutes since midnight: "1330" gives 13 × 60 + 30 = 810.
int minute_of(const char* hhmm) {
    return ((hhmm[0] - '0') * 10 + hhmm[1] - '0') * 60 + (hhmm[2] - '0') * 10 + hhmm[3] - '0';
}

// A record in a heap block of exactly its size, so a read past the documented
// length is caught under AddressSanitizer.
struct Record {
    // Filled with '0' so each text field not set reads as zeros; the vector is sized exactly, so a
    // read past the end leaves the block.
    explicit Record(size_t size, char fill = '0') : bytes(size, fill) {}
    // Copies the bytes without a terminating NUL and returns the record so calls chain.
    Record& text(int pos, std::string_view s) {
        std::memcpy(bytes.data() + pos, s.data(), s.size());
        return *this;
    }
    // Writes the binary form of the window, not its digits.
    Record& window(int pos, const char* hhmmhhmm) {
        auto w = window_of(hhmmhhmm);
        std::memcpy(bytes.data() + pos, w.data(), 4);
        return *this;
    }
    // Reads n bytes back as a string, for comparing a field after a rule has run.
    std::string at(int pos, int n) const { return std::string(bytes.data() + pos, n); }
    char* data() { return bytes.data(); }
    std::vector<char> bytes;
};

// Person access record: text fields "0", window overlays empty (all 0 bytes),
// no last meal.
struct Person : Record {
    // Clears the binary areas, since '0' characters are not zero bytes: 196 bytes of weekly
    // windows from 31 (7 days × 7 intervals × 4 bytes), 28 bytes of break windows from 277 (7 ×
    // 4), and the six meal windows from 359. An all-zero window has equal start and end, so it
    // contains no minute. Ten spaces at 393 mean no last meal.
    Person() : Record(kPersonRecordSize) {
        std::memset(data() + 31, 0, 196);
        std::memset(data() + 277, 0, 28);
        for (int i = 0; i < 6; ++i) std::memset(data() + 359 + 6 * i, 0, 4);
        text(393, "          ");
    }
    Person& weekly(int weekday, int number, const char* w) {
        // Weekday and interval both count from 1: weekday 2, interval 3 lands at 31 + 28 + 8 = 67.
        window(31 + 28 * (weekday - 1) + 4 * (number - 1), w);
        return *this;
    }
    Person& break_window(int weekday, const char* w) {
        // One break window per weekday, 4 bytes each from 277.
        window(277 + 4 * (weekday - 1), w);
        return *this;
    }
    Person& meal(int i, const char* allowed, const char* w) {
        // Meal entry i (0 to 5) is 6 bytes: the two-digit count of meals allowed, then the window.
        text(357 + 6 * i, allowed);
        window(359 + 6 * i, w);
        return *this;
    }
};

struct Regisnovo : Record {
    // All text fields are '0'; tests set the flags and limits they need at 15, 18, 21, 22 and 25.
    Regisnovo() : Record(kRegisnovoSize) {}
};

// Every RegisHA slot far in the past.
struct RegisHa : Record {
    RegisHa() : Record(kRegisHaSize) {
        // Each slot is 12 characters, a DDMMYYHHMM time and two more; year 06 reads as 2006
        // through the century rule tested below.
        for (int slot : {12, 24, 36, 48, 60}) text(slot, "010106000000");
    }
    RegisHa& slot(int pos, const char* ddmmyyhhmm) {
        // Only the first 10 characters carry the time; the last two are set to "00".
        text(pos, ddmmyyhhmm);
        text(pos + 10, "00");
        return *this;
    }
};

// Runs in a scratch directory (the rules' log lines go to its message file)
// with the local time zone fixed, UTC unless a test sets another.
class RuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The caller's TZ, if any, is saved so TearDown can put it back.
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz, had_tz_ = true;
        // UTC has no daylight saving, so minute and day differences are plain calendar ones unless
        // a test sets another zone.
        use_time_zone("UTC0");
        ASSERT_TRUE(cwd_.enter(dir_.path));
        close_message_file();
    }
    void TearDown() override {
        // Restored, or removed when there was none; tzset rereads it so later tests see the
        // caller's zone.
        if (had_tz_) {
            setenv("TZ", saved_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        ASSERT_TRUE(cwd_.leave());
    }
    static void use_time_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // The log lines written since the previous call.
    std::string new_log() {
        std::string all = test::read_file(dir_.file(message_file_name()));
        // A trailing 0x1A byte ends the message file. Dropping it keeps it out of both the
        // returned text and the offset, so the next call starts right after the last real line.
        if (!all.empty() && all.back() == '\x1a') all.pop_back();
        // The min keeps substr valid if the file became shorter.
        std::string fresh = all.substr(std::min(log_seen_, all.size()));
        log_seen_ = all.size();
        return fresh;
    }

private:
    test::ScratchDir dir_;
    test::WorkingDirectory cwd_;  // in dir_ from SetUp to TearDown
    std::string saved_tz_;
    bool had_tz_ = false;
    size_t log_seen_ = 0;
};

// Empty subclasses give each group of rules its own suite name over the same setup.
class RuleConversions : public RuleTest {};
class RuleWindows : public RuleTest {};
class RuleMeals : public RuleTest {};
class RuleDates : public RuleTest {};
class RuleGroups : public RuleTest {};
class RuleBreak : public RuleTest {};
class RuleRest : public RuleTest {};
class RuleExitAndMealInterval : public RuleTest {};
class RuleAreaAndPlate : public RuleTest {};

// The terminal number the logging rules put on their lines.
constexpr int kNt = 0;

// ---- Conversions and date arithmetic ----

TEST_F(RuleConversions, PackedBytesAndTwoDigitYears) {
    struct Case {
        uint8_t b;
        int value;
    };
    // High nibble × 10 + low nibble, also for nibbles above 9.
    for (const Case& c : {Case{0x00, 0}, Case{0x09, 9}, Case{0x10, 10}, Case{0x59, 59},
                          Case{0x99, 99}, Case{0x1A, 20}, Case{0xFF, 165}}) {
        // There is no nibble check: 0x1A gives 1 × 10 + 10 = 20, and 0xFF gives 15 × 10 + 15 =
        // 165.
        EXPECT_EQ(bcd_byte_value(c.b), c.value) << int(c.b);
    }
    struct Year {
        int yy;
        int full;
    };
    for (const Year& y : {Year{0, 2000}, Year{24, 2024}, Year{50, 2050}, Year{51, 1951},
                          Year{99, 1999}}) {
        // Two-digit years 0 to 50 land in the 2000s and 51 to 99 in the 1900s.
        EXPECT_EQ(year_with_century(y.yy), y.full) << y.yy;
    }
}

TEST_F(RuleConversions, EventTimeAndTextGiveTheSameDateTime) {
    struct Case {
        const char* text;
        DateTime want;
    };
    const Case cases[] = {
        {"3112992359", {1999, 12, 31, 23, 59}},
        {"0101500000", {2050, 1, 1, 0, 0}},
        {"0101510000", {1951, 1, 1, 0, 0}},
        {"2902241305", {2024, 2, 29, 13, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same moment parsed from the packed event bytes and from text must agree field by
        // field.
        const EventBytes ev = event_at(c.text);
        for (const DateTime& d : {event_date_time(ev.data()), text_date_time(c.text)}) {
            EXPECT_EQ(compare_date_time(d, c.want), 0);
            EXPECT_EQ(d.year, c.want.year);
        }
        EXPECT_EQ(event_minute_of_day(ev.data()), c.want.hour * 60 + c.want.minute);
        char back[11];
        // Formatting the event back gives the original 10 digits plus a NUL, hence the 11-byte
        // buffer.
        format_date_time(event_date_time(ev.data()), back);
        EXPECT_STREQ(back, c.text);
    }
    // Six digits give the date at 00:00.
    const DateTime date_only = text_date("150324");
    EXPECT_EQ(compare_date_time(date_only, text_date_time("1503240000")), 0);
}

// compare_date_time returns -1, 0 or 1, decided at the first differing field from year down to
// minute. Years are widened by the century rule first, so 2050 lies after 1951 and 1999 before
// 2000.
TEST_F(RuleConversions, CompareGoesFromYearDownToMinute) {
    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    const Case cases[] = {
        {"1503241200", "1503241200", 0},  {"1503241200", "1503241201", -1},
        {"1503241300", "1503241259", 1},  {"1603240000", "1503242359", 1},
        {"3103240000", "0104240000", -1}, {"3112241200", "0101250000", -1},
        {"0101500000", "3112510000", 1},  // 2050 after 1951
        {"3112990000", "0101000000", -1},  // 1999 before 2000
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_date_time(text_date_time(c.a), text_date_time(c.b)), c.want)
            << c.a << " vs " << c.b;
    }
}

// Both results are negative when the second time is earlier, and the century rule applies:
// 31.12.50 back to 01.01.51 is 1951 minus 2050, −36524 days.
TEST_F(RuleConversions, DaysAndMinutesBetween) {
    struct Case {
        const char* from;
        const char* to;
        long days;
        long minutes;
    };
    const Case cases[] = {
        {"1403241200", "1503241159", 1, 1439},  // days count dates only
        {"1503242359", "1603240000", 1, 1},
        {"1603240000", "1503242359", -1, -1},
        {"2802241000", "0103241000", 2, 2880},  // leap year
        {"2802231000", "0103231000", 1, 1440},
        {"3112991200", "0101001200", 1, 1440},  // 1999 to 2000
        {"3112501200", "0101511200", -36524, -36524L * 1440},  // 2050 back to 1951
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(days_between(text_date_time(c.from), text_date_time(c.to)), c.days);
        EXPECT_EQ(minutes_between(text_date_time(c.from), text_date_time(c.to)), c.minutes);
    }
}

TEST_F(RuleConversions, LocalTimeDaylightSavingShortensOrLengthensTheDay) {
    // A POSIX rule for one hour east of UTC, with summer time from the last Sunday of March to the
    // last Sunday of October; the change back is at 03:00.
    use_time_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        const char* from;
        const char* to;
        long days;
        long minutes;
    };
    // The days fit elapsed time between the two dates' local midnights, divided by 24 hours and
    // truncated. 31 March has 23 hours, so 31 March to 1 April is 0 days and 1380 minutes. On 27
    // October 02:00 to 03:00 repeats, so 01:00 to 04:00 spans 240 minutes.
    const Case cases[] = {
        {"3003240000", "3103240000", 1, 1440},
        {"3103240000", "0104240000", 0, 1380},  // 23 hours, truncated to 0 days
        {"3003240000", "0104240000", 1, 2820},
        {"3103240100", "3103240300", 0, 60},    // 02:00-03:00 does not exist
        {"2710240000", "2810240000", 1, 1500},  // 25 hours
        {"2710240100", "2710240400", 0, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(days_between(text_date_time(c.from), text_date_time(c.to)), c.days);
        EXPECT_EQ(minutes_between(text_date_time(c.from), text_date_time(c.to)), c.minutes);
    }
}

// ---- Windows ----

TEST_F(RuleWindows, Containment) {
    struct Case {
        const char* window;
        const char* time;
        bool inside;
    };
    // A start equal to the end is empty. A start below the end covers both ends inclusively. A
    // start above the end wraps past midnight, from the start through 23:59 and from 00:00 to the
    // end, both ends included.
    const Case cases[] = {
        {"00000000", "0000", false}, {"00000000", "0001", false}, {"00000000", "1200", false},
        {"12001200", "1200", false},  // equal start and end: empty
        {"08001700", "0759", false}, {"08001700", "0800", true},  {"08001700", "1700", true},
        {"08001700", "1701", false}, {"22000600", "2330", true},  {"22000600", "0500", true},
        {"22000600", "1200", false}, {"22000600", "2200", true},  {"22000600", "0600", true},
        {"22000600", "0601", false}, {"22000600", "2159", false}, {"22000600", "0000", true},
        {"00002359", "0000", true},  {"00002359", "2359", true},  {"23590000", "2359", true},
        {"23590000", "0000", true},  {"23590000", "0001", false},
    };
    for (const Case& c : cases) {
        const auto w = window_of(c.window);
        EXPECT_EQ(window_contains(w.data(), minute_of(c.time)), c.inside)
            << c.window << " at " << c.time;
    }
}

TEST_F(RuleWindows, DigitsBecomeBinaryBytes) {
    std::array<uint8_t, 10> out;
    out.fill(0xEE);
    // Eight output bytes come from 16 digits; the two bytes after them keep 0xEE, so nothing is
    // written past the count.
    window_digits_to_bytes("0800170022000600", 8, out.data());
    const std::array<uint8_t, 10> want = {8, 0, 17, 0, 22, 0, 6, 0, 0xEE, 0xEE};
    EXPECT_EQ(out, want);
    // The second argument counts 4-byte windows: with 2 the 22:00-06:00 window holds 23:30, with 1
    // only 08:00-17:00 is searched.
    EXPECT_TRUE(any_window_contains(out.data(), 2, minute_of("2330")));
    EXPECT_FALSE(any_window_contains(out.data(), 1, minute_of("2330")));
    EXPECT_FALSE(any_window_contains(out.data(), 2, minute_of("1800")));
}

TEST_F(RuleWindows, ClassAppliesByTerminalType) {
    struct Case {
        char terminal_type;
        char window_class;
        bool applies;
    };
    // From the table: class 1 applies to every terminal type tried, class 2 to types 1 and 2,
    // class 3 only to type 3, and class 0 not to type 3.
    const Case cases[] = {
        {'3', '1', true},  {'3', '3', true},  {'3', '2', false}, {'3', '0', false},
        {'1', '1', true},  {'1', '2', true},  {'1', '3', false}, {'2', '2', true},
        {'~', '3', false}, {'~', '1', true},
    };
    for (const Case& c : cases) {
        Person p;
        // The window class is the character at 495.
        p.text(495, std::string(1, c.window_class));
        EXPECT_EQ(window_class_applies(c.terminal_type, p.data()), c.applies)
            << c.terminal_type << " class " << c.window_class;
    }
}

TEST_F(RuleWindows, WeeklyCheckRecordsTheFirstMatchingInterval) {
    Person p;
    p.weekly(2, 1, "08001200")
        .weekly(2, 2, "13001800")
        .weekly(2, 3, "11001400")  // overlaps 1 and 2
        .weekly(2, 7, "22000200")
        .weekly(1, 1, "09001000")
        .weekly(7, 1, "10001100")
        .weekly(3, 2, "00000000");
    struct Case {
        int weekday;
        const char* time;
        int result;
        MatchedWindow want;
    };
    // Intervals are tried in number order and the first holding the minute is recorded. 11:30 lies
    // in 1 and 3 and gives 1; 13:30 lies in 2 and 3 and gives 2; 12:30 falls between 1 and 2, so
    // only 3 holds it. Interval 7 wraps midnight and holds both 23:00 and 01:30 of the same
    // weekday.
    const Case cases[] = {
        {2, "1130", 0, {480, 720, 1}},   {2, "1330", 0, {780, 1080, 2}},
        {2, "1230", 0, {660, 840, 3}},   {2, "2300", 0, {1320, 120, 7}},
        {2, "0130", 0, {1320, 120, 7}},  {2, "1900", 1, {0, 0, 0}},
        {3, "1130", 1, {0, 0, 0}},       {3, "0000", 1, {0, 0, 0}},
        {1, "0930", 0, {540, 600, 1}},   {7, "1030", 0, {600, 660, 1}},
        {7, "0930", 1, {0, 0, 0}},       {0, "1900", 0, {0, 0, 0}},  // no weekday: no violation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.weekday) + " " + c.time);
        // Preset to nonzero values so fields left untouched would show. On no match the number
        // becomes 0, and weekday 0 gives neither a violation nor a match.
        MatchedWindow m{5, 6, 4};
        EXPECT_EQ(weekly_window_check(p.data(), c.weekday, minute_of(c.time), &m), c.result);
        EXPECT_EQ(m.number, c.want.number);
        if (c.want.number != 0) {
            EXPECT_EQ(m.start, c.want.start);
            EXPECT_EQ(m.end, c.want.end);
        }
    }
}

TEST_F(RuleWindows, DecisionAtTheTerminal) {
    // Monday 08:00-17:00; the rest and extra rules only run after a match.
    struct Case {
        const char* name;
        int weekday;
        const char* event;
        char window_class;
        char terminal_type;
        char rest_flag;
        char extra_rule;
        int direction;
        int violation;
        int matched;
    };
    // A too-short rest gives a violation while the match stays. The extra exit at 16:00 lies only
    // in the first interval, which the extra rule does not accept, so the match is dropped and a
    // violation given. On entry, or with the terminal's rule off, the match stands. A class that
    // does not apply to the terminal gives neither a violation nor a match.
    const Case cases[] = {
        {"inside", 2, "1503241000", '1', '1', '0', '0', 0, 0, 1},
        {"outside", 2, "1503242000", '1', '1', '0', '0', 0, 1, 0},
        {"no weekday", 0, "1503242000", '1', '1', '0', '0', 0, 0, 0},
        {"class not for this terminal", 2, "1503242000", '3', '1', '0', '0', 0, 0, 0},
        {"class-3 terminal", 2, "1503242000", '3', '3', '0', '0', 0, 1, 0},
        {"rest too short", 2, "1503241000", '1', '1', '1', '0', 0, 1, 1},
        {"rest rule off", 2, "1503241000", '1', '1', '0', '0', 0, 0, 1},
        {"extra exit in the first interval", 2, "1503241600", '1', '1', '0', '1', 1, 1, 0},
        {"extra rule off at the terminal", 2, "1503241600", '1', '1', '0', '0', 1, 0, 1},
        {"extra rule on entry", 2, "1503241600", '1', '1', '0', '1', 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Person p;
        p.weekly(2, 1, "08001700").text(495, std::string(1, c.window_class));
        // Last work mark an hour ago, 120 minutes of rest required.
        p.text(501, std::string(1, c.rest_flag)).text(502, "1503240900").text(512, "120");
        Regisnovo rn;
        // Regisnovo carries the limit "060" at 22 and the person's flag at 25, the layout the
        // extra-window tests also use.
        rn.text(22, "060").text(25, "1");
        RegisHa ha;
        // The weekday travels as the last event byte.
        const EventBytes ev = event_at(c.event, c.weekday);
        MatchedWindow m{};
        EXPECT_EQ(time_window_violation(kNt, p.data(), rn.data(), ha.data(), ev.data(), c.direction,
                                        c.terminal_type, c.extra_rule, &m),
                  c.violation);
        EXPECT_EQ(m.number, c.matched);
    }
}

// ---- Meals ----

TEST_F(RuleMeals, WindowIndexIsTheFirstContainingWindow) {
    Person p;
    p.meal(0, "01", "07000900")
        .meal(1, "01", "11001400")
        .meal(2, "01", "00000000")
        .meal(3, "01", "18002000")
        .meal(4, "01", "12001300")  // inside window 1
        .meal(5, "01", "23000100");
    struct Case {
        const char* time;
        int index;
    };
    // Windows are tried by index. 12:30 lies in 1 and in 4 and gives 1; window 2 is empty; window
    // 5 wraps, so 00:00 and 00:30 fall in it. 10:00 and 17:00 lie in none.
    for (const Case& c : {Case{"0800", 0}, Case{"1230", 1}, Case{"1900", 3}, Case{"2330", 5},
                          Case{"0030", 5}, Case{"0000", 5}, Case{"1000", kNoMealWindow},
                          Case{"1700", kNoMealWindow}}) {
        EXPECT_EQ(meal_window_index(p.data(), minute_of(c.time)), c.index) << c.time;
    }
}

TEST_F(RuleMeals, ModeDecidesOnEntry) {
    // Window 0 06:00-09:59, window 1 10:00-22:00.
    struct Case {
        const char* name;
        char mode;
        const char* allowed;  // window 1
        const char* last_meal;
        const char* event;
        int window;
        int direction;
        MealDecision want;
    };
    // Ten spaces at 393 mean no last meal.
    const char* none = "          ";
    // With no window the decision is a violation in either direction; otherwise an exit decides
    // nothing. Mode 1 refuses when no meal is allowed or the last meal was in the same window at
    // most 480 minutes before: 10:00 to 18:00 is refused, 18:01 allowed. Mode 3 refuses a
    // same-window meal under 480 minutes before. Modes 1 and 2 mark a first meal with the allowed
    // count, and modes 0 and 2 ask the minimum time only when a last meal exists.
    const Case cases[] = {
        {"no window", '1', "02", none, "1503242300", kNoMealWindow, 0, {1, 0, 0, 0}},
        {"no window on exit", '0', "02", none, "1503242300", kNoMealWindow, 1, {1, 0, 0, 0}},
        {"exit decides nothing", '1', "00", "1503241000", "1503241100", 1, 1, {0, 0, 0, 0}},
        {"0 without a last meal", '0', "02", none, "1503241800", 1, 0, {0, 0, 0, 0}},
        {"0 with a last meal", '0', "02", "1403241000", "1503241800", 1, 0, {0, 0, 0, 1}},
        {"1 none allowed", '1', "00", none, "1503241800", 1, 0, {1, 0, 0, 0}},
        {"1 first meal", '1', "02", none, "1503241800", 1, 0, {0, 1, 2, 0}},
        {"1 same window 480 minutes ago", '1', "02", "1503241000", "1503241800", 1, 0,
         {1, 0, 2, 0}},
        {"1 same window 481 minutes ago", '1', "02", "1503241000", "1503241801", 1, 0,
         {0, 1, 2, 0}},
        {"1 other window 480 minutes ago", '1', "02", "1503240900", "1503241700", 1, 0,
         {0, 1, 2, 0}},
        {"1 same window yesterday", '1', "02", "1403242000", "1503241100", 1, 0, {0, 1, 2, 0}},
        {"2 none allowed", '2', "00", "1403241000", "1503241800", 1, 0, {1, 0, 0, 0}},
        {"2 without a last meal", '2', "03", none, "1503241800", 1, 0, {0, 1, 3, 0}},
        {"2 with a last meal", '2', "03", "1503241700", "1503241800", 1, 0, {0, 1, 3, 1}},
        {"3 same window 480 minutes ago", '3', "00", "1503241000", "1503241800", 1, 0,
         {0, 0, 0, 0}},
        {"3 same window 479 minutes ago", '3', "00", "1503241000", "1503241759", 1, 0,
         {1, 0, 0, 0}},
        {"3 other window", '3', "00", "1503240900", "1503241000", 1, 0, {0, 0, 0, 0}},
        {"3 without a last meal", '3', "00", none, "1503241000", 1, 0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Person p;
        // Window 1's allowed count comes from the case; window 0 allows "01" in every case.
        p.meal(0, "01", "06000959").meal(1, c.allowed, "10002200");
        // 499 holds the meal mode.
        p.text(499, std::string(1, c.mode)).text(393, c.last_meal);
        const EventBytes ev = event_at(c.event);
        // The window index is passed in from the case, not found from the event.
        const MealDecision d = meal_mode_rule(p.data(), ev.data(), c.window, c.direction);
        EXPECT_EQ(d.violation, c.want.violation);
        EXPECT_EQ(d.first_meal, c.want.first_meal);
        EXPECT_EQ(d.meals_allowed, c.want.meals_allowed);
        EXPECT_EQ(d.ask_minimum_time, c.want.ask_minimum_time);
    }
}

// ---- Dates ----

TEST_F(RuleDates, ValidityLimitIncludesItsOwnMinute) {
    struct Case {
        const char* event;
        const char* limit;
        int valid;
    };
    // The event is valid (1) while it is at or before the limit, to the minute, comparing from the
    // year down. Years go through the century rule, so 2050 is after 1951 and 31.12.99 23:59
    // before 01.01.00.
    const Case cases[] = {
        {"1503241200", "1503241200", 1}, {"1503241200", "1503241159", 0},
        {"1503241200", "1503241201", 1}, {"1503241200", "1403242359", 0},
        {"1503241200", "0104240000", 1},  // the month decides before the day
        {"1503241200", "3112231200", 0}, {"1503241200", "0101501200", 1},  // 2050
        {"1503241200", "3112511200", 0},                                   // 1951
        {"0101500000", "3112490000", 0}, {"0101500000", "0101510000", 0},
        {"3112992359", "0101000000", 1},
    };
    for (const Case& c : cases) {
        const EventBytes ev = event_at(c.event);
        EXPECT_EQ(validity_compare(kNt, ev.data(), c.limit), c.valid) << c.event << " " << c.limit;
    }
}

TEST_F(RuleDates, ValidityCompareLogsTheStepsUpToTheDecidingOne) {
    const EventBytes ev = event_at("1503241200");
    // Moves the offset so that only the lines of the call below are read.
    new_log();
    ASSERT_EQ(validity_compare(kNt, ev.data(), "1503241130"), 0);
    const std::string log = new_log();
    // The compare logs a header and the limit's fields, then one line per field: year, month, day,
    // hour. It stops at the hour, where 12 and 11 differ, so the minutes, index 4, are never
    // logged.
    const std::vector<std::string> in_order = {
        "em data_val :\r\n",
        "Data_rec = 24  3 15 11 30 \r\n",
        "valor I = 0, data_atu = 24, data_rec = 24\r\n",
        "valor I = 1, data_atu = 03, data_rec = 03\r\n",
        "valor I = 2, data_atu = 15, data_rec = 15\r\n",
        "valor I = 3, data_atu = 12, data_rec = 11\r\n",
    };
    size_t at = 0;
    for (const std::string& line : in_order) {
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << log;
        at = found + line.size();
    }
    EXPECT_EQ(log.find("valor I = 4"), std::string::npos);
}

TEST_F(RuleDates, ValidityDayBegunAfterItsMidnight) {
    struct Case {
        const char* event;
        int begun;
    };
    // Only the limit's date counts: 00:00 on the 15th is not yet begun, one minute later is, and
    // the limit's 17:30 plays no part.
    for (const Case& c : {Case{"1403242359", 0}, Case{"1503240000", 0}, Case{"1503240001", 1},
                          Case{"1503242359", 1}, Case{"1603240000", 1}}) {
        const EventBytes ev = event_at(c.event);
        EXPECT_EQ(validity_day_begun(kNt, ev.data(), "1503241730"), c.begun) << c.event;
    }
}

TEST_F(RuleDates, LeaveCoversWholeDaysBetweenItsDates) {
    struct Case {
        const char* start;
        const char* end;
        const char* event;
        int on_leave;
    };
    // Start at 305 and end at 311, both DDMMYY; either one all zeros disables the leave. The range
    // runs from the start's 00:00 through the end's 23:59 and may cross from 1999 into 2000. A
    // 2050 range does not reach 2051.
    const Case cases[] = {
        {"000000", "200324", "1503241200", 0}, {"100324", "000000", "1503241200", 0},
        {"100324", "200324", "1503241200", 1}, {"100324", "200324", "1003240000", 1},
        {"100324", "200324", "2003242359", 1}, {"100324", "200324", "0903242359", 0},
        {"100324", "200324", "2103240000", 0}, {"201299", "100100", "0101001200", 1},
        {"010150", "311250", "0106501200", 1}, {"010150", "311250", "0106511200", 0},
    };
    for (const Case& c : cases) {
        Person p;
        p.text(305, c.start).text(311, c.end);
        const EventBytes ev = event_at(c.event);
        EXPECT_EQ(leave_check(p.data(), ev.data()), c.on_leave)
            << c.start << "-" << c.end << " at " << c.event;
    }
}

TEST_F(RuleDates, MessageDate) {
    struct Case {
        const char* date;
        int rule;
    };
    // 349 holds the date. "999999" gives 3, the event's own date 0, another valid date 1, and a
    // day or month out of range or a blank 2.
    const Case cases[] = {
        {"999999", 3}, {"150324", 0}, {"160324", 1}, {"150325", 1}, {"150323", 1},
        {"320324", 2}, {"000324", 2}, {"151324", 2}, {"150024", 2}, {"  0324", 2},
        {"1503 4", 2}, {"310324", 1}, {"011224", 1}, {"1:0324", 1},  // text order: "1:" lies between "01" and "31"
    };
    const EventBytes ev = event_at("1503241200");
    for (const Case& c : cases) {
        Person p;
        p.text(349, c.date);
        EXPECT_EQ(message_date_rule(p.data(), ev.data()), c.rule) << c.date;
    }
}

TEST_F(RuleDates, DateTimeRangeIsInclusive) {
    struct Case {
        const char* start;
        const char* end;
        int inside;
    };
    // Both ends are included. An all-zero start or end gives 0, as does a start after its end,
    // with 1951 before 2050 by the century rule.
    const Case cases[] = {
        {"0000001200", "2003241200", 0}, {"1003241200", "0000000000", 0},
        {"1003240000", "2003240000", 1}, {"1503241200", "1503241200", 1},
        {"1503241201", "2003240000", 0}, {"1003240000", "1503241159", 0},
        {"2003240000", "1003240000", 0},  // start after end
        {"0101510000", "0101500000", 1},  // 1951 to 2050
        {"0101500000", "0101510000", 0},  // 2050 to 1951
    };
    const EventBytes ev = event_at("1503241200");
    for (const Case& c : cases) {
        EXPECT_EQ(date_time_range(c.start, c.end, ev.data()), c.inside) << c.start << " " << c.end;
    }
}

// ---- Groups ----

Person person_with_groups() {
    // The default group is at 12, and the groups for weekday 7, weekday 1 and holidays at 484, 487
    // and 490. The current group "ggg" at 25 may be overwritten by the outcome functions below.
    Person p;
    p.text(12, "DEF").text(484, "SAB").text(487, "DOM").text(490, "FER").text(25, "ggg");
    return p;
}

TEST_F(RuleGroups, DayGroupCode) {
    struct Case {
        int weekday;
        bool holiday;
        const char* code;
    };
    // A holiday overrides the weekday. Weekdays 1 and 7 have their own groups, and every other
    // weekday, 0 included, takes the default.
    const Case cases[] = {
        {2, false, "DEF"}, {6, false, "DEF"}, {0, false, "DEF"}, {1, false, "DOM"},
        {7, false, "SAB"}, {4, true, "FER"},  {1, true, "FER"},  {7, true, "FER"},
    };
    Person p = person_with_groups();
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(day_group_code(p.data(), c.weekday, c.holiday), 3), c.code)
            << c.weekday << " " << c.holiday;
    }
}

TEST_F(RuleGroups, HolidayChangesOnlyTheGroup) {
    // A Saturday holiday asks for the holiday group and the "8" day, while
    // the Saturday weekly window stays the one checked.
    Person p = person_with_groups();
    p.weekly(7, 1, "08001200");
    EXPECT_EQ(std::string(day_group_code(p.data(), 7, true), 3), "FER");
    char day[3];
    // The day pair is the holiday digit '8' followed by the weekday digit.
    ASSERT_TRUE(terminal_group_day(1, 7, day));
    EXPECT_STREQ(day, "87");
    MatchedWindow m;
    EXPECT_EQ(weekly_window_check(p.data(), 7, minute_of("1000"), &m), 0);
    EXPECT_EQ(weekly_window_check(p.data(), 7, minute_of("1300"), &m), 1);
}

TEST_F(RuleGroups, GroupAndTerminalWindowOutcomes) {
    std::array<uint8_t, 28> window{};
    // 28 bytes are seven windows; only 08:00-12:00 and 13:00-17:00 are set, the rest stay empty.
    window_digits_to_bytes("08001200130017000000000000000000000000000000000000000000", 28,
                           window.data());
    struct Case {
        const char* name;
        bool terminal;  // sqlver_matkelvo_tcp rather than ver_grp_set
        int answer;
        const char* time;
        int result;
        const char* group;
    };
    // Group check: a negative answer gives 0 and keeps the group; an answer of 0 or more with the
    // event inside a window gives 1 and writes it as three digits at 25; outside gives 2. Terminal
    // check: 0 or negative gives 0; 1 at 08:00 gives 1 and writes the terminal group; 2 at 17:01,
    // just past the 17:00 end, gives 2.
    const Case cases[] = {
        {"no group", false, -1, "1000", 0, "ggg"},
        {"group lookup failed", false, -2, "1000", 0, "ggg"},
        {"sector 7 inside", false, 7, "1000", 1, "007"},
        {"sector 0 inside", false, 0, "1000", 1, "000"},
        {"sector 123 in the second interval", false, 123, "1400", 1, "123"},
        {"between the intervals", false, 5, "1230", 2, "ggg"},
        {"no terminal window", true, 0, "1000", 0, "ggg"},
        {"terminal lookup failed", true, -1, "1000", 0, "ggg"},
        {"terminal window inside", true, 1, "0800", 1, "L07"},
        {"terminal window outside", true, 2, "1701", 2, "ggg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Person p = person_with_groups();
        const std::string event = std::string("150324") + c.time;
        const EventBytes ev = event_at(event.c_str());
        // The terminal check writes the given terminal group "L07"; the group check writes the
        // sector number.
        const int r = c.terminal
                          ? terminal_group_result(p.data(), c.answer, window.data(), "L07", ev.data())
                          : group_window_result(p.data(), c.answer, window.data(), ev.data());
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(p.at(25, 3), c.group);
        // 28 to 30 stay "000" in every outcome.
        EXPECT_EQ(p.at(28, 3), "000");
    }
}

TEST_F(RuleGroups, TerminalDayCharacters) {
    struct Case {
        int holiday;
        int weekday;
        const char* day;  // nullptr: holiday lookup failed
    };
    // A positive holiday answer puts '8' first, zero repeats the weekday digit, and a negative
    // answer fails.
    const Case cases[] = {
        {0, 3, "33"}, {1, 3, "83"}, {5, 7, "87"}, {0, 1, "11"}, {1, 0, "80"},
        {-1, 3, nullptr}, {-2, 3, nullptr},
    };
    for (const Case& c : cases) {
        char day[3] = "xx";
        EXPECT_EQ(terminal_group_day(c.holiday, c.weekday, day), c.day != nullptr)
            << c.holiday << " " << c.weekday;
        if (c.day) {
            EXPECT_STREQ(day, c.day);
        }
    }
}

TEST_F(RuleGroups, AuxiliaryGroupsInsideTheirRanges) {
    // Each constant is a start and an end of 10 digits each, joined into one 20-character range.
    constexpr const char* kIn = "1003240000" "2003240000";
    constexpr const char* kBefore = "0103240000" "0503240000";
    // A zero date with a nonzero time still counts as zero, so such entries are never asked.
    constexpr const char* kZeroStart = "0000001000" "2003240000";
    constexpr const char* kZeroEnd = "1003240000" "0000002359";
    struct Case {
        const char* name;
        const char* ranges[3];
        int answers[3];  // what the group check answers for G01, G02, G03
        int result;
        std::string asked;
    };
    // Entries outside their range or with a zero date are not asked. Answer 1 ends the search with
    // 1 at once. Answer 2 is remembered and returned if nothing later answers 1. Answer 0 moves
    // on, and with no 1 or 2 the result is 0.
    const Case cases[] = {
        {"none in range", {kBefore, kBefore, kBefore}, {1, 1, 1}, 0, ""},
        {"zero dates skipped", {kZeroStart, kZeroEnd, kIn}, {1, 1, 2}, 2, "G03"},
        {"allowed answers at once", {kIn, kIn, kIn}, {1, 2, 2}, 1, "G01"},
        {"outside remembered, later allowed", {kBefore, kIn, kIn}, {1, 2, 1}, 1, "G02G03"},
        {"outside remembered", {kIn, kIn, kBefore}, {2, 0, 1}, 2, "G01G02"},
        {"no group anywhere", {kIn, kIn, kIn}, {0, 0, 0}, 0, "G01G02G03"},
    };
    const EventBytes ev = event_at("1503241200");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Person p;
        for (int i = 0; i < 3; ++i) {
            // Entry i is 23 bytes from 415 + 23i: a three-character code, then its start and its
            // end.
            p.text(415 + 23 * i, "G0" + std::to_string(i + 1)).text(415 + 23 * i + 3, c.ranges[i]);
        }
        std::string asked;
        const GroupCheck check = [&](const char* code) {
            asked.append(code, 3);
            // The third character picks the answer: "G02" gives index 1.
            return c.answers[code[2] - '1'];
        };
        // The lambda stands in for the group answer and records each code asked, in order.
        EXPECT_EQ(auxiliary_group_check(kNt, p.data(), ev.data(), check), c.result);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST_F(RuleGroups, AuxiliaryGroupCheckLogsEachEntry) {
    Person p;
    p.text(415, "G01" "0103240000" "0503240000");
    p.text(438, "G02" "1003240000" "2003240000");
    p.text(461, "G03" "0000000000" "0000000000");
    const EventBytes ev = event_at("1503241200");
    new_log();
    // Every ask answers 2, so each entry in range is remembered.
    auxiliary_group_check(kNt, p.data(), ev.data(), [](const char*) { return 2; });
    const std::string log = new_log();
    // One line per entry, interv 1 marking the entry in range, and the answer logged right after
    // that entry is asked.
    for (const char* line : {"i = 0, interv = 0\r\n", "i = 1, interv = 1\r\n",
                             " grupo_ok = 2\r\n", "i = 2, interv = 0\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    }
    EXPECT_LT(log.find("i = 1"), log.find(" grupo_ok"));
    EXPECT_LT(log.find(" grupo_ok"), log.find("i = 2"));
}

// ---- Break ----

TEST_F(RuleBreak, RulesApplyToDirections) {
    struct Case {
        char entry_rule;
        char exit_rule;
        int direction;
        bool applies;
    };
    // Either rule may apply: '1' applies to direction 0, '2' to direction 1, '3' to both and '0'
    // to none, whichever of the two arguments carries it.
    const Case cases[] = {
        {'1', '0', 0, true},  {'1', '0', 1, false}, {'2', '0', 1, true},  {'2', '0', 0, false},
        {'0', '1', 0, true},  {'0', '1', 1, false}, {'0', '2', 1, true},  {'0', '2', 0, false},
        {'3', '0', 1, true},  {'0', '3', 0, true},  {'0', '0', 0, false}, {'0', '0', 1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(break_rules_apply(c.entry_rule, c.exit_rule, c.direction), c.applies)
            << c.entry_rule << c.exit_rule << " " << c.direction;
    }
}

TEST_F(RuleBreak, OccurrenceAcrossMidnightAndMonthEnds) {
    Person p;
    // Weekday 2 has 12:00-13:00; weekday 3 has 22:00-02:00 across midnight.
    p.break_window(2, "12001300").break_window(3, "22000200");
    struct Case {
        int weekday;
        const char* time;
        const char* start;
        const char* end;
    };
    // The wrapping window begins on the event's date when the event is at or after 22:00,
    // otherwise on the day before. The occurrence is written as DDMMYYHHMM across year and month
    // ends, giving 29 February in 2024 and 28 February in 2023.
    const Case cases[] = {
        {2, "1503241230", "1503241200", "1503241300"},
        {2, "1503240800", "1503241200", "1503241300"},
        {3, "1503242200", "1503242200", "1603240200"},  // at the start: begins today
        {3, "1503242359", "1503242200", "1603240200"},
        {3, "1603240100", "1503242200", "1603240200"},
        {3, "1503241200", "1403242200", "1503240200"},  // before the start: began yesterday
        {3, "3112242300", "3112242200", "0101250200"},
        {3, "0101250130", "3112242200", "0101250200"},
        {3, "0103240100", "2902242200", "0103240200"},
        {3, "0103230100", "2802232200", "0103230200"},
        {3, "3112992300", "3112992200", "0101000200"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        const EventBytes ev = event_at(c.time, c.weekday);
        char start[11], end[11];
        // Each text is 10 digits plus a NUL, hence the 11-byte buffers.
        ASSERT_TRUE(break_occurrence(p.data(), c.weekday, ev.data(), start, end));
        EXPECT_STREQ(start, c.start);
        EXPECT_STREQ(end, c.end);
    }
    char start[11], end[11];
    const EventBytes ev = event_at("1503241230", 0);
    // Weekday 0 has no break window, so there is no occurrence.
    EXPECT_FALSE(break_occurrence(p.data(), 0, ev.data(), start, end));
}

TEST_F(RuleBreak, Evaluation) {
    // Monday 12:00-13:00 and Tuesday 22:00-02:00, minimum break 30 minutes.
    struct Case {
        const char* name;
        const char* event;
        int weekday;
        const char* since;  // RegisHA break slot
        const char* minimum;
        char rule_flag;     // position 263
        const char* mark;   // position 264
        int direction;
        char entry_rule;
        char exit_rule;
        uint8_t bits;
    };
    const char* no_mark = "0000000000";
    // Outside the break, with no minimum and on weekday 0 the result is 0; every other case has
    // 0x10. Thirty minutes since the slot (12:00 to 12:30) gives 0x11, and 29 gives 0x13. A mark
    // at 264 inside today's occurrence, either end included, adds 0x08 (0x13 to 0x1B, 0x16 to
    // 0x1E); a mark of yesterday adds nothing. A slot after the event counts as short. With both
    // rules '3' and the flag set, 240 minutes gives 0x15 and 239 gives 0x14.
    const Case cases[] = {
        {"outside the break", "1503241330", 2, "1503241320", "030", '0', no_mark, 0, '1', '0', 0},
        {"no minimum", "1503241230", 2, "1503241220", "000", '0', no_mark, 0, '1', '0', 0},
        {"no weekday", "1503241230", 0, "1503241220", "030", '0', no_mark, 0, '1', '0', 0},
        {"entry rule on entry", "1503241230", 2, "1503241220", "030", '0', no_mark, 0, '1', '0',
         0x13},
        {"minimum reached", "1503241230", 2, "1503241200", "030", '0', no_mark, 0, '1', '0', 0x11},
        {"one minute short", "1503241230", 2, "1503241201", "030", '0', no_mark, 0, '1', '0', 0x13},
        {"entry rule on exit", "1503241230", 2, "1503241220", "030", '0', no_mark, 1, '1', '0',
         0x12},
        {"entry rule 2 on exit", "1503241230", 2, "1503241220", "030", '0', no_mark, 1, '2', '0',
         0x13},
        {"rule 3 either way", "1503241230", 2, "1503241220", "030", '0', no_mark, 1, '3', '0', 0x13},
        {"flag: exit rule 1 on entry clears bit 0", "1503241230", 2, "1503241220", "030", '1',
         no_mark, 0, '1', '1', 0x12},
        {"flag: exit rule 2 on entry keeps bit 0", "1503241230", 2, "1503241220", "030", '1',
         no_mark, 0, '1', '2', 0x13},
        {"flag: direction rule fails", "1503241230", 2, "1503241220", "030", '1', no_mark, 0, '2',
         '0', 0x16},
        {"flag: rules 3, short break", "1503241230", 2, "1503241220", "030", '1', no_mark, 0, '3',
         '3', 0x16},
        {"flag: rules 3, 240 minutes", "1503241230", 2, "1503240830", "030", '1', no_mark, 0, '3',
         '3', 0x15},
        {"flag: rules 3, 239 minutes", "1503241230", 2, "1503240831", "030", '1', no_mark, 0, '3',
         '3', 0x14},
        {"mark at the start", "1503241230", 2, "1503241220", "030", '0', "1503241200", 0, '1', '0',
         0x1B},
        {"mark at the end", "1503241230", 2, "1503241220", "030", '0', "1503241300", 0, '1', '0',
         0x1B},
        {"mark of yesterday", "1503241230", 2, "1503241220", "030", '0', "1403241200", 0, '1', '0',
         0x13},
        {"violation", "1503241230", 2, "1503241220", "030", '1', "1503241200", 0, '2', '0', 0x1E},
        {"break slot after the event", "1503241230", 2, "1503241300", "030", '0', no_mark, 0, '1',
         '0', 0x13},
        {"across midnight, mark of the evening", "1603240100", 3, "1603240050", "030", '0',
         "1503242200", 0, '1', '0', 0x1B},
        {"across midnight, mark ending today", "1603240100", 3, "1603240050", "030", '0',
         "1603240200", 0, '1', '0', 0x1B},
        {"across midnight, slot of yesterday", "1603240100", 3, "1503242300", "030", '0', no_mark,
         0, '1', '0', 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Person p;
        p.break_window(2, "12001300").break_window(3, "22000200");
        // 262 is set to '1', 263 holds the rule flag, 264 the mark and 274 the minimum.
        p.text(262, "1").text(263, std::string(1, c.rule_flag)).text(264, c.mark);
        p.text(274, c.minimum);
        RegisHa ha;
        // The break slot of RegisHA is the one at 12.
        ha.slot(12, c.since);
        const EventBytes ev = event_at(c.event, c.weekday);
        // Compared as ints so a failure prints numbers rather than raw characters.
        EXPECT_EQ(int(break_evaluation(p.data(), ha.data(), ev.data(), c.direction, c.entry_rule,
                                       c.exit_rule)),
                  int(c.bits));
    }
}

// ---- Rest between work days ----

TEST_F(RuleRest, MinimumRestSinceTheLastWorkMark) {
    struct Case {
        const char* name;
        const char* window;
        const char* minimum;
        const char* t1;
        const char* t2;
        const char* last;
        const char* event;
        int violation;
        const char* log;  // expected line, or nullptr for neither of them
    };
    const char* day = "08001700";
    const char* night = "22000600";
    const char* long_night = "10000500";
    // Cases come in pairs with the same times and one minute more required, which fixes the
    // boundary to the minute. t1 and t2 are two-digit values at 515 and 517; t1 of 10 moves the
    // same-day boundary from 120 to 110.
    const Case cases[] = {
        // Window within the day.
        {"same day, enough", day, "120", "00", "00", "1503240200", "1503241000", 0, "Jornada OK"},
        {"same day, short", day, "121", "00", "00", "1503240200", "1503241000", 1, nullptr},
        {"same day, tolerance", day, "111", "10", "00", "1503240200", "1503241000", 1, nullptr},
        {"same day, within tolerance", day, "110", "10", "00", "1503240200", "1503241000", 0,
         "Jornada OK"},
        {"mark after the event", day, "000", "00", "00", "1603240200", "1503241000", 1, nullptr},
        {"first mark of the day", day, "525", "05", "10", "1403241800", "1503240800", 0,
         "Primeira Marcação"},
        {"first mark, short", day, "526", "05", "10", "1403241800", "1503240800", 1,
         "Primeira Marcação"},
        // Window across midnight.
        {"same evening", night, "090", "00", "00", "1503242205", "1503242335", 0, "Jornada OK"},
        {"same evening, short", night, "091", "00", "00", "1503242205", "1503242335", 1, nullptr},
        {"evening after a morning mark", long_night, "810", "00", "30", "1503240500",
         "1503242000", 0, nullptr},
        {"evening after a morning mark, short", long_night, "811", "00", "30", "1503240500",
         "1503242000", 1, nullptr},
        {"evening after a mark at the window start", long_night, "810", "00", "30", "1503241000",
         "1503242000", 0, nullptr},
        {"same day before the start", night, "000", "00", "00", "1503242100", "1503242200", 0,
         "Jornada OK"},
        {"same day before the start, short", night, "001", "00", "00", "1503242100",
         "1503242200", 1, nullptr},
        {"next morning", night, "360", "00", "00", "1403242300", "1503240500", 0, "Jornada OK"},
        {"next morning, short", night, "361", "00", "00", "1403242300", "1503240500", 1, nullptr},
        {"next evening", long_night, "810", "00", "30", "1403242300", "1503242000", 0, nullptr},
        {"next evening, short", long_night, "811", "00", "30", "1403242300", "1503242000", 1,
         nullptr},
        {"days later, evening", long_night, "810", "00", "30", "1303242300", "1503242000", 0,
         nullptr},
        {"days later, evening, short", long_night, "811", "00", "30", "1303242300", "1503242000",
         1, nullptr},
        {"days later, morning", night, "040", "00", "20", "1203242300", "1503240500", 0, nullptr},
        {"days later, morning, short", night, "041", "00", "20", "1203242300", "1503240500", 1,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Person p;
        p.text(501, "1").text(502, c.last).text(512, c.minimum).text(515, c.t1).text(517, c.t2);
        const auto w = window_of(c.window);
        // Window bytes become minutes: "22000600" gives start 1320 and end 360.
        const MatchedWindow matched{w[0] * 60 + w[1], w[2] * 60 + w[3], 1};
        const EventBytes ev = event_at(c.event);
        // Discards earlier lines so only this call's lines are checked.
        new_log();
        EXPECT_EQ(rest_between_work_days(kNt, p.data(), ev.data(), matched), c.violation);
        // A rest that is enough moves the last work mark to the event.
        EXPECT_EQ(p.at(502, 10), c.violation ? c.last : c.event);
        const std::string log = new_log();
        for (const char* line : {"Jornada OK", "Primeira Marcação"}) {
            // Each of the two lines must appear exactly when the case names it.
            const bool want = c.log && std::strcmp(c.log, line) == 0;
            EXPECT_EQ(log.find(line) != std::string::npos, want) << line << " in\n" << log;
        }
    }
}

// ---- Extra window and meal interval ----

TEST_F(RuleExitAndMealInterval, RulesApplyWithTheTerminalAndThePerson) {
    struct Case {
        char terminal;
        char person;
        bool applies;
    };
    // Both rules need terminal '1' and the person flag '1', at 21 for the meal interval and 25 for
    // the extra window; terminal '2' does not count.
    for (const Case& c : {Case{'1', '1', true}, Case{'1', '0', false}, Case{'0', '1', false},
                          Case{'2', '1', false}}) {
        Regisnovo rn;
        rn.text(21, std::string(1, c.person)).text(25, std::string(1, c.person));
        EXPECT_EQ(meal_interval_rule_applies(c.terminal, rn.data()), c.applies);
        EXPECT_EQ(extra_window_rule_applies(c.terminal, rn.data()), c.applies);
    }
}

TEST_F(RuleExitAndMealInterval, ExtraWindowNeverUsesTheFirstInterval) {
    // Monday: 08:00-17:00 work, 17:00-19:00 extra; limit 60 minutes.
    struct Case {
        const char* name;
        const char* event;
        int weekday;
        int direction;
        const char* last_entry;
        int violation;
        MatchedWindow want;  // number -1: left as it was
    };
    // m starts as interval 1, 08:00-17:00. An entry, an exit at most 60 minutes after the last
    // entry (slot at 36), an entry slot after the event or weekday 0 leave it and give 0. An exit
    // in 17:00-19:00 replaces it with interval 3 (1020 to 1140). An exit held only by interval 1,
    // or by none, gives a violation with number 0.
    const Case cases[] = {
        {"entry", "1503242000", 2, 0, "1503240800", 0, {0, 0, -1}},
        {"exit at the limit", "1503242000", 2, 1, "1503241900", 0, {0, 0, -1}},
        {"entry slot after the event", "1503242000", 2, 1, "1503242100", 0, {0, 0, -1}},
        {"exit in the extra window", "1503241800", 2, 1, "1503241659", 0, {1020, 1140, 3}},
        {"exit in the first interval only", "1503241600", 2, 1, "1503240800", 1, {0, 0, 0}},
        {"exit outside every window", "1503242000", 2, 1, "1503240800", 1, {0, 0, 0}},
        {"no weekday", "1503242000", 0, 1, "1503240800", 0, {0, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Person p;
        // Interval 5 is empty.
        p.weekly(2, 1, "08001700").weekly(2, 3, "17001900").weekly(2, 5, "00000000");
        Regisnovo rn;
        rn.text(22, "060").text(25, "1");
        RegisHa ha;
        ha.slot(36, c.last_entry);
        const EventBytes ev = event_at(c.event, c.weekday);
        MatchedWindow m{480, 1020, 1};
        // rn carries the limit "060" at 22 and the person flag at 25.
        EXPECT_EQ(extra_window_rule(p.data(), rn.data(), ha.data(), ev.data(), c.direction, &m),
                  c.violation);
        if (c.want.number < 0) {
            EXPECT_EQ(m.number, 1);
            EXPECT_EQ(m.start, 480);
        } else {
            EXPECT_EQ(m.number, c.want.number);
            if (c.want.number) {
                EXPECT_EQ(m.start, c.want.start);
                EXPECT_EQ(m.end, c.want.end);
            }
        }
    }
}

TEST_F(RuleExitAndMealInterval, MealIntervalBetweenMinimumAndMaximum) {
    // Mostly at most 2 hours and at least 30 minutes since the last exit.
    struct Case {
        const char* name;
        const char* max_hours;
        const char* min_minutes;
        const char* last_exit;
        int direction;
        uint8_t bits;
    };
    // The slot at 48 holds the last exit, and the event is 12:00; an exit gives 4. On entry the
    // result is 7 when the minutes since the exit reach the minimum (30 at 11:30) and stay below
    // the maximum in hours (119 at 10:01, not 120 at 10:00), otherwise 5. A maximum of "000" gives
    // 5, "999" hours lets days pass, and a slot after the event gives 5 unless the minimum is
    // zero.
    const Case cases[] = {
        {"exit", "002", "030", "1503241100", 1, 4},
        {"within", "002", "030", "1503241100", 0, 7},
        {"exactly the minimum", "002", "030", "1503241130", 0, 7},
        {"below the minimum", "002", "030", "1503241131", 0, 5},
        {"exactly the maximum", "002", "030", "1503241000", 0, 5},
        {"just below the maximum", "002", "030", "1503241001", 0, 7},
        {"exit slot after the event", "002", "030", "1503241300", 0, 5},
        {"no maximum", "000", "030", "1503241100", 0, 5},
        {"days ago", "999", "030", "1303241200", 0, 7},
        {"no minimum, exit slot after the event", "002", "000", "1503241300", 0, 7},
    };
    const EventBytes ev = event_at("1503241200");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Regisnovo rn;
        // 15 holds the maximum hours, 18 the minimum minutes and 21 the rule flag.
        rn.text(15, c.max_hours).text(18, c.min_minutes).text(21, "1");
        RegisHa ha;
        ha.slot(48, c.last_exit);
        EXPECT_EQ(int(meal_interval_rule(rn.data(), ha.data(), ev.data(), c.direction)),
                  int(c.bits));
    }
}

// ---- Area level and plate ----

TEST_F(RuleAreaAndPlate, AreaLevelReleasedAfterTheReleaseTime) {
    struct Case {
        const char* last_area;
        int minutes;
        int released;
    };
    // The slot at 60 holds the last area time. Release comes once at least the given minutes have
    // passed by the event: 11:00 plus 60 reaches 12:00, 11:01 does not. A time after the event is
    // not released, and the 2006 filler is.
    const Case cases[] = {
        {"1503241100", 60, 1}, {"1503241101", 60, 0}, {"1503241059", 60, 1},
        {"0101060000", 60, 1},  // never recorded
        {"1503241300", 60, 0},  // after the event
        {"1403241200", 1440, 1}, {"1403241201", 1440, 0},
    };
    const EventBytes ev = event_at("1503241200");
    for (const Case& c : cases) {
        RegisHa ha;
        ha.slot(60, c.last_area);
        EXPECT_EQ(area_level_release(ha.data(), ev.data(), c.minutes), c.released)
            << c.last_area << " + " << c.minutes;
    }
}

TEST_F(RuleAreaAndPlate, PlateTooOldOnlyWhenItsAgeEndedBeforeTheEvent) {
    struct Case {
        const char* registered;
        int minutes;
        int too_old;
    };
    // Too old only when registration plus the age falls before the event: 11:00 plus 60 equals
    // 12:00 and passes, 10:59 plus 60 does not. 1999 is before the event and 2050 after it through
    // the century rule.
    const Case cases[] = {
        {"1503241100", 60, 0},   {"1503241059", 60, 1}, {"1503241100", 59, 1},
        {"1403241200", 1440, 0}, {"1403241159", 1440, 1}, {"3112991200", 1, 1},  // 1999
        {"0101501200", 1, 0},                                                   // 2050
    };
    const EventBytes ev = event_at("1503241200");
    for (const Case& c : cases) {
        EXPECT_EQ(plate_age_rule(c.registered, ev.data(), c.minutes), c.too_old)
            << c.registered << " + " << c.minutes;
    }
}

}  // namespace
}  // namespace tarvo

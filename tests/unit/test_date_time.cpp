// The wall-clock timing of the date/time command (CMDHORA).
#include <gtest/gtest.h>

#include "commands/manager.h"

namespace {

constexpr long long kDay = 86400;
constexpr long long kHour = 3600;

long long at(long long day, long long hour, long long minute = 0, long long second = 0) {
    return day * kDay + hour * kHour + minute * 60 + second;
}

// The date/time command is due when a whole multiple of CMDHORA hours after
// local midnight passes between two checks, however long the server has run.
TEST(DateTime, DueOnTheWallClockMultiplesOfTheHours) {
    struct Case {
        const char* name;
        long long prev, now;
        unsigned hours;
        bool due;
    } cases[] = {
        {"reaches the hour", at(100, 5, 59, 30), at(100, 6), 6, true},
        {"passes the hour", at(100, 5, 59, 30), at(100, 6, 0, 30), 6, true},
        {"just after the hour", at(100, 6), at(100, 6, 1), 6, false},
        {"between the hours", at(100, 7), at(100, 11, 59, 59), 6, false},
        {"midnight", at(100, 23, 59, 30), at(101, 0, 0, 30), 6, true},
        {"midnight after a short last step", at(100, 20, 59, 30), at(101, 0, 0, 30), 5, true},
        {"short last step", at(100, 20), at(100, 23, 59), 5, false},
        {"18 hours: 18:00", at(100, 17, 59), at(100, 18), 18, true},
        {"18 hours: not 12:00", at(100, 11, 59), at(100, 12, 1), 18, false},
        {"every hour", at(100, 13, 59, 59), at(100, 14), 1, true},
        {"started a minute ago, hour passed", at(100, 2, 59, 10), at(100, 3, 0, 10), 3, true},
        {"clock went back", at(100, 6, 1), at(100, 5, 59), 6, false},
        {"off", at(100, 5, 59), at(100, 6, 1), 0, false},
        {"before 1970", at(-1, 23, 59), at(0, 0, 1), 6, true},
        {"before 1970, between", at(-1, 19), at(-1, 20), 6, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tarvo::date_time_due(c.prev, c.now, c.hours), c.due) << c.name;
}

}  // namespace

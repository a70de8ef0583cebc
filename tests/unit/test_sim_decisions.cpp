// What a simulated terminal makes of an access reply.
#include "sim_test_support.h"
#include "core/decode.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace tarvo::sim {
namespace {

// ---- the terminal's decision ------------------------------------------------------

AccessReply reply_of(uint8_t status1, uint8_t status2 = 0, uint8_t level = 0x99) {
    // Only the fixed fields are set, with status2 0 and area level 0x99 by default, so each case
    // names just the bits it tests.
    AccessReply r;
    r.status1 = status1;
    r.status2 = status2;
    r.area_level = level;
    return r;
}

// The cases pin the order of checks. A nonzero lookup status wins over a window bit (last case),
// and a break violation wins over leave. The meal rule maps to the outside-window class, and a
// special-person bit in status2 does not refuse.
TEST(KelvoSimDecision, FirstFailedCheckChoosesTheRefusal) {
    // Valid and group passed: the bits of a clean reply.
    constexpr uint8_t kClean = kStatus1Valid | kStatus1GroupOk;
    struct Case {
        const char* name;
        AccessReply reply;
        bool granted;
        uint8_t event_class;
    };
    const Case cases[] = {
        {"found, every check passed", reply_of(kClean), true, kClassGranted},
        {"listed, not registered", reply_of(0x38), true, kClassGranted},
        {"special person and a daily message do not refuse", reply_of(kClean, kStatus2SpecialPerson), true,
         kClassGranted},
        {"refused", reply_of(kClean | 1), false, kClassRefused},
        {"not registered", reply_of(0x32), false, kClassNotRegistered},
        {"finger not recognised", reply_of(0x32, kStatus2FingerNotIdentified), false, kClassNotRegistered},
        {"lookup failed", reply_of(0x03, 0, 0), false, kClassLookupFailed},
        {"expired substitute", reply_of(0x10, 0, 0), false, kClassExpired},
        {"group failed", reply_of(kStatus1Valid), false, kClassGroupFailed},
        {"outside the window", reply_of(kClean | kStatus1OutsideWindow), false, kClassOutsideWindow},
        {"break before leave", reply_of(kClean | kStatus1BreakViolation | kStatus1OnLeave), false,
         kClassBreakViolation},
        {"on leave", reply_of(kClean | kStatus1OnLeave), false, kClassOnLeave},
        {"restricted", reply_of(kClean, kStatus2Restricted), false, kClassRestricted},
        {"group outside its window", reply_of(kClean, kStatus2GroupOutsideWindow), false, kClassGroupOutsideWindow},
        {"meal rule", reply_of(kClean, kStatus2MealViolation), false, kClassOutsideWindow},
        {"lookup status before the checks", reply_of(0x01 | kStatus1OutsideWindow), false, kClassRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decision d = decide(c.reply);
        EXPECT_EQ(d.granted, c.granted);
        EXPECT_EQ(int{d.event_class}, int{c.event_class});
        // Every decision shown carries sub-code 0.
        EXPECT_EQ(d.sub_code, 0);
        // The server's event table: only the granted pair is an access event.
        EXPECT_EQ(is_access_event(tarvo::event_code(d.event_class, d.sub_code)), c.granted);
        // No class used here maps to 0xFF in the event table.
        EXPECT_NE(tarvo::event_table_value(d.event_class, d.sub_code), 0xFF);
    }
}

// On entry, a two-digit decimal area level goes up by one: 05 to 06, 09 to 10, 98 to 99. 0x99 and
// 0xAB, which is not two decimal digits, stay as they are. On exit the person's level is kept.
TEST(KelvoSimDecision, ActionForTheReplyCarriesTheBadgeAndTheTerminalLevel) {
    struct Case {
        uint8_t person_level;
        Direction direction;
        uint8_t want_level;
    };
    const Case cases[] = {
        {0x99, Direction::entry, 0x99}, {0x99, Direction::exit, 0x99}, {0x05, Direction::entry, 0x06},
        {0x05, Direction::exit, 0x05},  {0x09, Direction::entry, 0x10}, {0x00, Direction::exit, 0x00},
        {0x98, Direction::entry, 0x99}, {0xAB, Direction::entry, 0xAB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << int{c.person_level} << " exit " << int(c.direction));
        BadgeOptions badge;
        badge.matricula = 1001;
        badge.direction = c.direction;
        badge.time = kMorning;
        // The reply carries the valid and group-passed bits, so every action here has the granted
        // class.
        const ActionOptions a = action_for(reply_of(kStatus1Valid | kStatus1GroupOk, 0, c.person_level), badge);
        EXPECT_EQ(int{a.area_level}, int{c.want_level});
        EXPECT_EQ(a.direction, c.direction);
        EXPECT_EQ(a.time, kMorning);
        EXPECT_EQ(a.event_class, kClassGranted);
        EXPECT_FALSE(a.extra);
    }
    BadgeOptions badge;
    badge.time = kMorning;
    // A refused reply keeps its class in the action: 0x32 gives not-registered, as it does in
    // decide.
    EXPECT_EQ(action_for(reply_of(0x32), badge).event_class, kClassNotRegistered);
}

}  // namespace
}  // namespace tarvo::sim

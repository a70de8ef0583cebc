/*
 * Turns a decoded access reply into the terminal's verdict and the "W" options built from it.
 * decide checks the lookup status first, then a table whose first failing entry picks the class.
 * action_for calls decide and adds the badge's direction and time and the adjusted area level.
 */
#include "sim/decisions.h"

namespace tarvo::sim {

using namespace detail;

Decision decide(const AccessReply& r) {
    auto refuse = [](uint8_t event_class) { return Decision{false, event_class, 0}; };
    switch (r.lookup_status()) {
        case 1: return refuse(kClassRefused);
        case 2: return refuse(kClassNotRegistered);
        case 3: return refuse(kClassLookupFailed);
        default: break;
    }
    // Row order is the priority order. Two classes are reused: finger not identified reports as
    // not registered, and a meal violation reports as outside window.
    const struct {
        bool failed;
        uint8_t event_class;
    } checks[] = {
        {!(r.status1 & kStatus1Valid), kClassExpired},
        {!(r.status1 & kStatus1GroupOk), kClassGroupFailed},
        {(r.status1 & kStatus1OutsideWindow) != 0, kClassOutsideWindow},
        {(r.status1 & kStatus1BreakViolation) != 0, kClassBreakViolation},
        {(r.status1 & kStatus1OnLeave) != 0, kClassOnLeave},
        {(r.status2 & kStatus2Restricted) != 0, kClassRestricted},
        {(r.status2 & kStatus2GroupOutsideWindow) != 0, kClassGroupOutsideWindow},
        {(r.status2 & kStatus2FingerNotIdentified) != 0, kClassNotRegistered},
        {(r.status2 & kStatus2MealViolation) != 0, kClassOutsideWindow},
    };
    for (const auto& c : checks) {
        if (c.failed) return refuse(c.event_class);
    }
    return Decision{true, kClassGranted, 0};
}

ActionOptions action_for(const AccessReply& reply, const BadgeOptions& badge) {
    const Decision d = decide(reply);
    ActionOptions a;
    a.event_class = d.event_class;
    a.sub_code = d.sub_code;
    a.direction = badge.direction;
    a.time = time_or_now(badge.time);
    const unsigned high = reply.area_level >> 4, low = reply.area_level & 0x0F;
    // A nibble above 9 is not a packed decimal digit, so such a byte passes through unchanged,
    // like 99h.
    if (reply.area_level == 0x99 || high > 9 || low > 9) {
        a.area_level = reply.area_level;
    } else {
        unsigned level = high * 10 + low;
        // Example: area byte 09h on entry gives level 9, then 10, then packed 10h; on exit it
        // stays 09h.
        if (badge.direction == Direction::entry && level < 99) ++level;
        a.area_level = static_cast<uint8_t>(level / 10 << 4 | level % 10);
    }
    return a;
}

}  // namespace tarvo::sim

// What a terminal makes of an access reply: granted or the class of its
// refusal, and the "W" it sends.
#pragma once
#include <cstdint>
#include "sim/badges.h"
#include "sim/reports.h"

namespace tarvo::sim {

// What a terminal makes of a reply: the class and sub-code of its "W".
struct Decision {
    bool granted = false;
    uint8_t event_class = kClassGranted;
    uint8_t sub_code = 0;
    bool operator==(const Decision&) const = default;
};

// Granted (kClassGranted, sub-code 0: an access event) when the lookup status
// is 0 and the reply shows no failed check; else refused, sub-code 0, with the
// class of the first failed check in this order: lookup status (1 refused,
// 2 not registered, 3 lookup failed), validity, group, time window, break,
// leave, restriction, group window, meal rule (as a time window). No refusal
// pair is an access event.
Decision decide(const AccessReply& reply);

// The "W" a terminal sends after acting on `reply` to `badge`: the decision's
// class and sub-code, the badge's direction and event time (the local time
// now when it has none), and the terminal's area level: 99h when the reply
// says there is no area control, else on entry the person's level + 1 (at
// most 99), on exit the person's level.
ActionOptions action_for(const AccessReply& reply, const BadgeOptions& badge);

}  // namespace tarvo::sim

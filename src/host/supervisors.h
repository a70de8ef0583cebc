// The two supervisor threads and their periodic timers.
#pragma once
#include "platform/loop.h"

namespace tarvo {

// Timer ids of the supervisors.
enum : int {
    TIMER_SUPERVISION = 601,
    TIMER_LIST_REFRESH = 602,
    TIMER_RECOUNT = 603,
    TIMER_COLLECTOR_STATUS = 604,
    TIMER_DATE_TIME = 606,
    TIMER_CONTEXTS = 607,
    TIMER_COMMANDS = 608,
    TIMER_FINGERPRINTS = 610,
    TIMER_LISTENER = 612,
    TIMER_PROMPT_REPAIR = 614,   // every second: the repair pass when one is asked for
};

// Sets up the process supervisor's timers and message handler on its loop
// (called on the supervisor's own thread before its loop runs).
void start_process_supervisor(platform::MessageLoop& loop);
void start_database_supervisor(platform::MessageLoop& loop);

// One supervision pass (every 20 s): stalled terminals are closed.
void supervise_terminals();

}  // namespace tarvo

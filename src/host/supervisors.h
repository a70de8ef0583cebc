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

// Their periods, in milliseconds.
constexpr unsigned kSupervisionMs = 20000;     // supervision: stalled terminals
constexpr unsigned kListRefreshMs = 120000;    // "TimerLstOn": terminal list refresh
constexpr unsigned kRecountMs = 5000;          // "TimerContOn": recount of terminals
constexpr unsigned kContextsMs = 60000;        // "TimerConBD": context repair
constexpr unsigned kPromptRepairMs = 1000;     // repair pass when asked for
constexpr unsigned kCommandPollMs = 2000;      // "TimerComandos": command poll
constexpr unsigned kListenerCheckMs = 70000;   // "TimerVersock": listening socket check
constexpr unsigned kMinuteMs = 60000;          // DIGAUTO counts minutes; the date/time check runs each minute
constexpr int kMaxFingerprintMinutes = 1090;   // DIGAUTO is taken as at most this
constexpr unsigned kMaxDateTimeHours = 18;     // CMDHORA is taken as at most this
// Supervisions a terminal's manager may miss before the terminal is closed
// as stalled (counted after the first that found it silent).
constexpr int kStallChecks = 4;

// Sets up the process supervisor's timers and message handler on its loop
// (called on the supervisor's own thread before its loop runs).
void start_process_supervisor(platform::MessageLoop& loop);
void start_database_supervisor(platform::MessageLoop& loop);

// One supervision pass (every kSupervisionMs): stalled terminals are closed.
void supervise_terminals();

}  // namespace tarvo

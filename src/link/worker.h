// One worker thread per connected terminal: its message loop, the four
// cooperative processes (a run flag and a handler each), the scheduling rule
// between them, one-shot time-outs, the 3-second poll, admission gates and
// the terminal's database logon and logoff.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "link/frame_format.h"
#include "platform/loop.h"

namespace tarvo {

// A continuation: does one step for terminal nt, stores its successor, returns.
using Handler = void (*)(int nt);

struct Process {
    uint8_t run = 0;
    Handler handler = nullptr;
};

// The three link buffers of a terminal.
struct TerminalBuffer {
    int32_t ready = 0;
    int32_t out_len = 0;
    uint8_t out_data[kMaxDataBody] = {};
    int32_t in_len = 0;
    uint8_t in_data[kMaxDataBody] = {};
};

// Queries and events wait here, in the order they came, until the worker
// takes them: a message that arrives while an earlier one still waits (an
// "E" is not answered, so the next message can follow at once) is kept
// beside it, not written over it. Sized once; the main thread adds, the
// worker takes. A message's bytes are written before they are read, so
// `data` is left as allocated (the table is made without zeroing it): only
// the slots messages have used take resident memory, and as the queue
// starts again at its first slot whenever it empties, one message at a
// time uses the first slot alone.
constexpr int kArrivalSlots = 8;
struct ArrivalQueue {
    std::mutex lock;
    int head = 0;
    int count = 0;
    int32_t len[kArrivalSlots] = {};
    uint8_t data[kArrivalSlots][kMaxDataBody];
};

// A data or command answer on its way from the main thread to the worker,
// under the arrival queue's lock: the main thread never writes a link buffer
// the worker may be reading. A newer answer replaces one not yet taken, as
// the buffer itself would have been written over.
struct Handover {
    int32_t len = -1;   // -1: nothing waits
    uint8_t data[kMaxDataBody];
};

struct LinkBuffers {
    TerminalBuffer data;      // data process: "H", "W", "}" and moved queries
    TerminalBuffer command;   // command answers
    ArrivalQueue arrival;     // queries and events until the worker takes them
    Handover data_answer;     // the next "H", "W" or "}" for `data`
    Handover command_answer;  // the next command answer for `command`
};

// Adds a query or event for the worker; false when kArrivalSlots wait already.
bool push_arrival(int nt, const uint8_t* body, size_t len);
// Takes the oldest waiting message into dst (kMaxDataBody bytes); its length, or -1
// when none waits.
int pop_arrival(int nt, uint8_t* dst);
void clear_arrivals(int nt);
// Main thread: leaves a data or command answer for the worker, which takes
// it into the link buffer when the message that follows it comes.
void hand_over_answer(int nt, bool command, const uint8_t* body, size_t len);

// The two time-out rows of terminal nt (a row's timer id, row + 1, is in the
// time-out log line): the data process's and the command process's.
constexpr int kCommandTimerRow = 1100;  // command row offset
inline int data_timer_row(int nt) { return nt; }
inline int command_timer_row(int nt) { return nt + kCommandTimerRow; }
constexpr int kPollTimerBase = 2301;    // main-loop timer id nt + 2301
constexpr unsigned kPollMs = 3000;

// Everything the worker thread owns for its terminal (plus the few flags the
// main thread shares with it).
struct Worker {
    platform::MessageLoop loop;       // reused by every connection of the slot
    Process data, command, report, manager;
    uint8_t data_active = 0;
    uint8_t command_held = 0;
    uint8_t query_hold = 0;
    int query_pending = 0;            // queries that came while held, in the arrival queue
    int db_sid = 0;
    std::atomic<int> link_ready{0};
    std::atomic<uint8_t> frame_sent{0};
    std::atomic<int> thread_alive{0}; // until the thread's very last step
    int admission_gate = 0;
    // Running time-outs of the two rows (data, command): timer id and handler.
    int timer_id[2] = {0, 0};
    Handler timer_handler[2] = {nullptr, nullptr};
};

// The states and steps of the subsystems above the link that the worker
// starts its processes in: the link hands a message or a command step to the
// subsystem that owns it through these, set once by the host at start-up.
struct ProcessStates {
    Handler data_rest = nullptr;          // the data process at rest
    Handler data_router = nullptr;        // a data message moved into the data buffer
    Handler data_received = nullptr;      // a frame for the waiting data process
    Handler command_rest = nullptr;       // the command process at rest
    Handler terminal_start = nullptr;     // the start-up dialogue (MW_INIC)
    Handler command_start = nullptr;      // a database or manager command (MW_COMANDO)
    Handler command_answer = nullptr;     // a command answer arrived (MW_RESPCOMANDO)
    Handler date_time_start = nullptr;    // MW_DATAHORA
    Handler lists_start = nullptr;        // MW_PENDONLINE, MW_PENDOFFLINE, MW_LIMPEZA
    Handler fingerprint_load_start = nullptr;  // MW_DIGAUTO
    Handler report_rest = nullptr;        // the report process while nothing runs
    Handler report_ready = nullptr;       // the report process when a command starts
    Handler manager_tick = nullptr;       // the 3-second command manager
    Handler start_values = nullptr;       // per-terminal start values (thread start)
    Handler after_logon = nullptr;        // once the terminal's database logon stands
    Handler thread_end = nullptr;         // the thread ends normally
    Handler release_resources = nullptr;  // files and peers of the terminal (every end)
    Handler connection_closed = nullptr;  // the terminal's socket was closed
};
extern ProcessStates g_process_states;

extern std::unique_ptr<Worker[]> g_workers;
extern std::unique_ptr<LinkBuffers[]> g_link;

// Sizes the worker table for table_size slots.
void init_worker_tables(int table_size);
// Ends every worker thread and waits up to 10 s for them. False when one
// is still running (blocked in a database call).
bool stop_all_workers();

// Creates the worker thread of nt (hello frame). False when it could not be made.
bool start_worker(int nt);
// Posts a worker message to the terminal's thread.
bool post_worker(int nt, unsigned msg);

int start_timeout(int nt, int row, int seconds, Handler handler);
void stop_timeout(int nt, int row);

// End the terminal from inside one of its handlers; the thread ends when the
// handler returns.
void warm_start(int nt);
void warm_start_error(int nt, int code);

// Turned-away terminals while the database fails.
extern std::atomic<int> wait_count;

// Stack size of the worker threads.
size_t worker_stack_size();

}  // namespace tarvo

// Counters of what the server does, for the status page and /metrics: the
// terminals' threads and the main loop only add to relaxed atomics here (no
// lock, no allocation); the page's own thread reads them. Per-terminal rows
// live in a table sized once at start-up and indexed by nt; they count the
// current connection and start again at its hello. The process-wide totals
// only ever grow.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tarvo {

enum class PassageOutcome : uint8_t { granted, refused, notice, offline };
constexpr int kPassageOutcomes = 4;
const char* passage_outcome_name(int outcome);

// The command's status as written back to the database: '6' done, '7'
// failed or aborted, '3' interrupted by the terminal's end, anything else.
enum class CommandOutcome : uint8_t { done, failed, interrupted, other };
constexpr int kCommandOutcomes = 4;
const char* command_outcome_name(int outcome);
CommandOutcome command_outcome(char status);

// not_a_frame: 6 bytes without 0xCC dropped; unreadable: a length, body or
// partial frame that closed the connection; queue_full: a query dropped with
// the arrival queue full.
enum class DropReason : uint8_t { not_a_frame, unreadable, queue_full };
constexpr int kDropReasons = 3;
const char* drop_reason_name(int reason);

// Upper bounds of the decision-latency histogram, in milliseconds (+Inf after).
constexpr int kDecisionBuckets = 12;
extern const double kDecisionBucketMs[kDecisionBuckets];

using Counter = std::atomic<uint64_t>;

struct TerminalMetrics {
    // The connection's identity, written at its hello (rarely), read by the page.
    std::mutex identity;
    char address[16] = {};
    char hello[32] = {};
    char peer[16] = {};
    std::atomic<int64_t> connected_at{0};      // Unix seconds
    Counter frames_in{0}, frames_out{0}, bytes_in{0}, bytes_out{0};
    Counter passages[kPassageOutcomes] = {};
    Counter commands[kCommandOutcomes] = {};
    Counter errors{0};                        // failed database calls and dropped frames
    std::atomic<uint32_t> last_action{0};      // action byte of the last data frame
    std::atomic<int64_t> last_message_at{0};
    std::atomic<int32_t> last_decision{-1};    // a PassageOutcome, -1 none yet
    std::atomic<int64_t> last_decision_at{0};
    std::atomic<int64_t> decision_started_ns{0};  // steady clock; 0: no query in progress
};

struct DbFunctionMetrics {
    std::atomic<const char*> name{nullptr};
    Counter calls{0}, failures{0};
};
constexpr int kDbFunctionSlots = 256;

struct Metrics {
    int64_t started_at = 0;                    // Unix seconds, set by init_metrics
    Counter frames_in{0}, frames_out{0}, bytes_in{0}, bytes_out{0};
    Counter dropped[kDropReasons] = {};
    Counter passages[kPassageOutcomes] = {};
    Counter commands[kCommandOutcomes] = {};
    Counter decision_buckets[kDecisionBuckets + 1] = {};
    Counter decision_count{0}, decision_sum_us{0};
    DbFunctionMetrics db[kDbFunctionSlots];
    Counter db_other_calls{0}, db_other_failures{0};  // beyond the table (never in practice)
};

extern Metrics g_metrics;
extern std::unique_ptr<TerminalMetrics[]> g_terminal_metrics;
extern int g_metric_slots;

// Sizes the per-terminal table (table_size + 1 rows) and notes the start time.
void init_metrics(int slots);

inline TerminalMetrics* terminal_metrics(int nt) {
    return nt >= 0 && nt < g_metric_slots ? &g_terminal_metrics[nt] : nullptr;
}

inline void bump(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

int64_t metrics_now();       // Unix seconds
int64_t metrics_steady_ns(); // steady clock

// A new connection of slot nt said hello: its row starts again.
void metrics_terminal_hello(int nt, const char* address, const char* hello, uint32_t peer_s_addr);

inline void metrics_frame_in(int nt, uint8_t action, size_t bytes) {
    bump(g_metrics.frames_in);
    bump(g_metrics.bytes_in, bytes);
    if (TerminalMetrics* t = terminal_metrics(nt)) {
        bump(t->frames_in);
        bump(t->bytes_in, bytes);
        t->last_action.store(action, std::memory_order_relaxed);
        t->last_message_at.store(metrics_now(), std::memory_order_relaxed);
    }
}

inline void metrics_frame_out(int nt, size_t bytes) {
    bump(g_metrics.frames_out);
    bump(g_metrics.bytes_out, bytes);
    if (TerminalMetrics* t = terminal_metrics(nt)) {
        bump(t->frames_out);
        bump(t->bytes_out, bytes);
    }
}

inline void metrics_frame_dropped(int nt, DropReason reason) {
    bump(g_metrics.dropped[static_cast<int>(reason)]);
    if (TerminalMetrics* t = terminal_metrics(nt)) bump(t->errors);
}

inline void metrics_terminal_error(int nt) {
    if (TerminalMetrics* t = terminal_metrics(nt)) bump(t->errors);
}

void metrics_passage(int nt, PassageOutcome outcome);
void metrics_command(int nt, char status);

// An online query began ("V"), its reply went out: the decision latency.
inline void metrics_decision_start(int nt) {
    if (TerminalMetrics* t = terminal_metrics(nt))
        t->decision_started_ns.store(metrics_steady_ns(), std::memory_order_relaxed);
}
void metrics_decision_end(int nt);

// Counts one stored-function call; returns rc (negative: failed).
int metrics_db_call(const char* procedure, int rc);

}  // namespace tarvo

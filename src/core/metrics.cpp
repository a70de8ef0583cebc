/*
 * Keeps process-wide and per-terminal counters for passages, commands, decision latency and
 * database calls, plus names for their outcome indexes. init_metrics allocates the per-terminal
 * array and records the start time, so it comes before per-terminal updates; those parts are
 * skipped whenever terminal_metrics gives null. Counters are bumped with relaxed atomics from any
 * thread, a terminal's text fields sit under its identity mutex, and database functions claim rows
 * of a fixed open-addressed table by name.
 */
#include "core/metrics.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace tarvo {

Metrics g_metrics;
std::unique_ptr<TerminalMetrics[]> g_terminal_metrics;
int g_metric_slots = 0;

const double kDecisionBucketMs[kDecisionBuckets] = {5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 20000};

const char* passage_outcome_name(int outcome) {
    static const char* const names[kPassageOutcomes] = {"granted", "refused", "notice", "offline"};
    // Out-of-range values give an empty name rather than reading past the table; the two functions
    // below do the same.
    return outcome >= 0 && outcome < kPassageOutcomes ? names[outcome] : "";
}

const char* command_outcome_name(int outcome) {
    static const char* const names[kCommandOutcomes] = {"done", "failed", "interrupted", "other"};
    return outcome >= 0 && outcome < kCommandOutcomes ? names[outcome] : "";
}

const char* drop_reason_name(int reason) {
    static const char* const names[kDropReasons] = {"not_a_frame", "unreadable", "queue_full"};
    return reason >= 0 && reason < kDropReasons ? names[reason] : "";
}

// Any status other than these three characters counts as other.
CommandOutcome command_outcome(char status) {
    switch (status) {
        case '6': return CommandOutcome::done;
        case '7': return CommandOutcome::failed;
        case '3': return CommandOutcome::interrupted;
        default: return CommandOutcome::other;
    }
}

// Replaces any earlier array, so the counters of every terminal start at zero; g_metric_slots is
// set only after the array exists.
void init_metrics(int slots) {
    g_terminal_metrics = std::make_unique<TerminalMetrics[]>(static_cast<size_t>(slots));
    g_metric_slots = slots;
    g_metrics.started_at = metrics_now();
}

int64_t metrics_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t metrics_steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void metrics_terminal_hello(int nt, const char* address, const char* hello, uint32_t peer_s_addr) {
    TerminalMetrics* t = terminal_metrics(nt);
    if (!t) return;
    {
        std::lock_guard<std::mutex> g(t->identity);
        std::snprintf(t->address, sizeof t->address, "%.15s", address);
        std::snprintf(t->hello, sizeof t->hello, "%.31s", hello);
        in_addr a{};
        a.s_addr = peer_s_addr;
        if (!inet_ntop(AF_INET, &a, t->peer, sizeof t->peer)) t->peer[0] = 0;
    }
    // A new hello starts the terminal's counts over, so they cover the current connection only;
    // connected_at is stored last.
    for (Counter* c : {&t->frames_in, &t->frames_out, &t->bytes_in, &t->bytes_out, &t->errors})
        c->store(0, std::memory_order_relaxed);
    for (Counter& c : t->passages) c.store(0, std::memory_order_relaxed);
    for (Counter& c : t->commands) c.store(0, std::memory_order_relaxed);
    t->last_decision.store(-1, std::memory_order_relaxed);
    t->last_decision_at.store(0, std::memory_order_relaxed);
    t->decision_started_ns.store(0, std::memory_order_relaxed);
    t->connected_at.store(metrics_now(), std::memory_order_relaxed);
}

void metrics_passage(int nt, PassageOutcome outcome) {
    const int k = static_cast<int>(outcome);
    bump(g_metrics.passages[k]);
    if (TerminalMetrics* t = terminal_metrics(nt)) {
        bump(t->passages[k]);
        t->last_decision.store(k, std::memory_order_relaxed);
        t->last_decision_at.store(metrics_now(), std::memory_order_relaxed);
    }
}

void metrics_command(int nt, char status) {
    const int k = static_cast<int>(command_outcome(status));
    bump(g_metrics.commands[k]);
    if (TerminalMetrics* t = terminal_metrics(nt)) bump(t->commands[k]);
}

void metrics_decision_end(int nt) {
    TerminalMetrics* t = terminal_metrics(nt);
    if (!t) return;
    // Exchanging to 0 makes each started decision count once: a second end call, or one with no
    // recorded start, sees 0 and returns.
    const int64_t started = t->decision_started_ns.exchange(0, std::memory_order_relaxed);
    if (started == 0) return;
    const int64_t ns = metrics_steady_ns() - started;
    const double ms = static_cast<double>(ns) / 1e6;
    // Takes the first bucket whose bound is at least ms: 30 ms passes 5, 10 and 25 and stops at
    // 50, so b is 3; above 20000 ms b becomes kDecisionBuckets.
    int b = 0;
    while (b < kDecisionBuckets && ms > kDecisionBucketMs[b]) ++b;
    bump(g_metrics.decision_buckets[b]);
    bump(g_metrics.decision_count);
    // The sum is in microseconds, with a negative span adding 0, so the average latency is
    // decision_sum_us over decision_count.
    bump(g_metrics.decision_sum_us, static_cast<uint64_t>(ns > 0 ? ns / 1000 : 0));
}

namespace {

// FNV-1a of the name: the function's row in the open-addressed table.
size_t name_hash(const char* s) {
    uint64_t h = 1469598103934665603ull;
    for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
    return static_cast<size_t>(h);
}

// The row of a function name, claimed on its first call; nullptr when full.
DbFunctionMetrics* db_row(const char* procedure) {
    // Linear probing from the hash slot, wrapping around, visits each of the kDbFunctionSlots rows
    // at most once.
    size_t at = name_hash(procedure) % kDbFunctionSlots;
    for (int probe = 0; probe < kDbFunctionSlots; ++probe, at = (at + 1) % kDbFunctionSlots) {
        DbFunctionMetrics& row = g_metrics.db[at];
        const char* name = row.name.load(std::memory_order_acquire);
        if (name == nullptr) {
            // Names are string literals that live as long as the process.
            if (row.name.compare_exchange_strong(name, procedure, std::memory_order_acq_rel)) return &row;
        }
        // After a failed compare-exchange, name holds the pointer another thread just stored, so a
        // racing claim for the same function still finds its row; a pointer match skips strcmp.
        if (name == procedure || std::strcmp(name, procedure) == 0) return &row;
    }
    return nullptr;
}

}  // namespace

int metrics_db_call(const char* procedure, int rc) {
    // A null name or a full table counts under the shared db_other counters.
    DbFunctionMetrics* row = procedure ? db_row(procedure) : nullptr;
    bump(row ? row->calls : g_metrics.db_other_calls);
    if (rc < 0) bump(row ? row->failures : g_metrics.db_other_failures);
    // rc is passed through unchanged so the call can wrap the return expression of a database
    // call.
    return rc;
}

}  // namespace tarvo

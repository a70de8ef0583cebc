// The last minutes at a glance: passages and refusals per minute in a ring of
// the last kRecentMinutes minutes, and the terminals that went away in that
// time and have not come back. The console's thread samples the process
// totals and the slot table once a second, so the terminals' threads do
// nothing more for it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "console/console.h"
#include "core/metrics.h"
#include "core/terminal.h"

namespace tarvo {

namespace {

struct MinuteCounts {
    int64_t minute = -1;  // Unix minute (seconds / 60); -1 none
    uint64_t passages = 0, refusals = 0;
};

// A slot's connection as the last sample saw it.
struct SeenConnection {
    bool active = false;
    int64_t connected_at = 0;
    char address[16] = {};
    char peer[16] = {};
};

struct GoneTerminal {
    int slot = 0;
    char address[16] = {};
    char peer[16] = {};
    int64_t gone_at = 0;
};

struct Recent {
    std::mutex lock;
    MinuteCounts ring[kRecentMinutes];
    bool primed = false;
    uint64_t passages = 0, refusals = 0;  // totals at the last sample
    std::vector<SeenConnection> seen;     // one per slot, sized at reset
    std::vector<GoneTerminal> gone;       // at most one per slot, oldest first
};

Recent g_recent;

MinuteCounts& minute_of(int64_t minute) {
    MinuteCounts& m = g_recent.ring[minute % kRecentMinutes];
    if (m.minute != minute) m = MinuteCounts{minute, 0, 0};
    return m;
}

void forget_gone(const char* address) {
    auto& g = g_recent.gone;
    g.erase(std::remove_if(g.begin(), g.end(), [address](const GoneTerminal& x) {
                return std::strcmp(x.address, address) == 0;
            }),
            g.end());
}

void went_away(int slot, const SeenConnection& c, int64_t now) {
    if (!c.address[0]) return;
    forget_gone(c.address);
    if (g_recent.gone.size() >= g_recent.seen.size()) g_recent.gone.erase(g_recent.gone.begin());
    GoneTerminal t;
    t.slot = slot;
    std::memcpy(t.address, c.address, sizeof t.address);
    std::memcpy(t.peer, c.peer, sizeof t.peer);
    t.gone_at = now;
    g_recent.gone.push_back(t);
}

// A connection that began and ended between two samples counts too: a slot
// keeps its last connection's identity until the next hello.
void sample_connections(int64_t now) {
    const int slots = static_cast<int>(g_recent.seen.size());
    for (int nt = 0; nt < slots; ++nt) {
        SeenConnection& was = g_recent.seen[nt];
        TerminalMetrics& t = g_terminal_metrics[nt];
        const bool active = g_slots[nt].worker_active.load(std::memory_order_relaxed) == 1;
        const int64_t connected_at = t.connected_at.load(std::memory_order_relaxed);
        if (connected_at == was.connected_at) {
            if (was.active && !active) went_away(nt, was, now);
            was.active = active;
            if (active) forget_gone(was.address);
            continue;
        }
        // A new connection since the last sample; the one before it ended,
        // unless it was the same terminal again. One that has just said
        // hello may not have its worker marked yet: the next sample decides.
        if (!active && connected_at >= now - 1) continue;
        SeenConnection is;
        is.active = active;
        is.connected_at = connected_at;
        {
            std::lock_guard<std::mutex> g(t.identity);
            std::memcpy(is.address, t.address, sizeof is.address);
            std::memcpy(is.peer, t.peer, sizeof is.peer);
        }
        if (was.active && std::strcmp(was.address, is.address) != 0) went_away(nt, was, now);
        if (active)
            forget_gone(is.address);
        else
            went_away(nt, is, now);
        was = is;
    }
    const int64_t oldest = now - kRecentMinutes * 60;
    auto& g = g_recent.gone;
    g.erase(std::remove_if(g.begin(), g.end(), [oldest](const GoneTerminal& x) { return x.gone_at < oldest; }),
            g.end());
}

}  // namespace

void recent_reset(int slots) {
    std::lock_guard<std::mutex> g(g_recent.lock);
    for (MinuteCounts& m : g_recent.ring) m = MinuteCounts{};
    g_recent.primed = false;
    const int n = std::max(0, std::min({slots, g_metric_slots, g_table_slots - 1}));
    g_recent.seen.assign(static_cast<size_t>(n), SeenConnection{});
    g_recent.gone.clear();
    g_recent.gone.reserve(static_cast<size_t>(n));
}

void recent_sample(int64_t now) {
    uint64_t passages = 0;
    for (const Counter& c : g_metrics.passages) passages += c.load(std::memory_order_relaxed);
    const uint64_t refusals =
        g_metrics.passages[static_cast<int>(PassageOutcome::refused)].load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(g_recent.lock);
    if (g_recent.primed) {
        MinuteCounts& m = minute_of(now / 60);
        m.passages += passages - g_recent.passages;
        m.refusals += refusals - g_recent.refusals;
    }
    g_recent.primed = true;
    g_recent.passages = passages;
    g_recent.refusals = refusals;
    sample_connections(now);
}

std::string recent_json(int64_t now) {
    std::lock_guard<std::mutex> g(g_recent.lock);
    const int64_t current = now / 60;
    const int64_t first = current - (kRecentMinutes - 1);
    std::string passages = "[", refusals = "[";
    for (int64_t minute = first; minute <= current; ++minute) {
        const MinuteCounts& m = g_recent.ring[minute % kRecentMinutes];
        const bool kept = m.minute == minute;
        if (minute != first) {
            passages += ',';
            refusals += ',';
        }
        passages += std::to_string(kept ? m.passages : 0);
        refusals += std::to_string(kept ? m.refusals : 0);
    }
    std::string j = "{\"first_minute\":" + std::to_string(first * 60);
    j += ",\"passages\":" + passages + "]";
    j += ",\"refusals\":" + refusals + "]";
    j += ",\"gone\":[";
    bool comma = false;
    for (const GoneTerminal& t : g_recent.gone) {
        if (comma) j += ',';
        comma = true;
        j += "{\"slot\":" + std::to_string(t.slot);
        j += ",\"address\":" + json_string(t.address);
        j += ",\"peer\":" + json_string(t.peer);
        j += ",\"gone_at\":" + std::to_string(t.gone_at) + "}";
    }
    j += "]}";
    return j;
}

}  // namespace tarvo

#include "services/collector_status.h"

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "core/params.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"
#include "platform/process.h"

namespace tarvo {

namespace {

constexpr auto kPeriod = std::chrono::seconds(60);

// The clock thread wakes the pass thread every minute. Both share this state.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
bool g_due = false;
bool g_busy = false;
bool g_started = false;
PGcancel* g_cancel = nullptr;  // cancels the call under way on context 0
std::thread g_clock_thread;
std::thread g_pass_thread;

// Only the pass thread touches this: context 0 answered at the last pass.
bool g_context_ready = false;

bool stopping() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_stop;
}

// A cancel handle for the connection context 0 has now. Called by the pass
// thread, the only user of context 0, after any reconnect.
void refresh_cancel() {
    PGconn* conn = db_context(0).conn;
    PGcancel* fresh = conn ? PQgetCancel(conn) : nullptr;
    std::lock_guard<std::mutex> g(g_mu);
    if (g_cancel) PQfreeCancel(g_cancel);
    g_cancel = fresh;
}

// Under g_mu: asks the server to cancel the statement running on context 0.
void cancel_locked() {
    if (!g_cancel) return;
    char error[256];
    PQcancel(g_cancel, error, sizeof error);
}

void clock_body() {
    platform::run_guarded("TimerStColetor", [] {
        auto next = std::chrono::steady_clock::now() + kPeriod;
        std::unique_lock<std::mutex> lk(g_mu);
        while (!g_cv.wait_until(lk, next, [] { return g_stop; })) {
            if (g_busy) {
                // The last pass has used up its minute: its call is cancelled
                // and the pass ends, so that this one starts on time.
                log_line(-1, "Status coletores: passagem anterior excedeu o minuto, cancelada");
                cancel_locked();
            }
            g_due = true;
            g_cv.notify_all();
            auto now = std::chrono::steady_clock::now();
            next += kPeriod;
            while (next <= now) next += kPeriod;
        }
    });
}

void pass_body() {
    platform::set_thread_name("TimerStColetor");
    std::unique_lock<std::mutex> lk(g_mu);
    for (;;) {
        g_cv.wait(lk, [] { return g_stop || g_due; });
        if (g_stop) break;
        g_due = false;
        g_busy = true;
        lk.unlock();
        platform::run_guarded("TimerStColetor", collector_status);
        lk.lock();
        g_busy = false;
    }
}

// A slot's address as it is at this moment, read without a lock: a copy
// that is not four groups of three digits (torn by a concurrent change) is
// not used.
bool slot_address(int nt, char* out15) {
    const char* src = g_slots[nt].terminal_address;
    for (int i = 0; i < 15; ++i) {
        char c = src[i];
        bool dot = i % 4 == 3;
        if (dot ? c != '.' : (c < '0' || c > '9')) return false;
        out15[i] = c;
    }
    return true;
}

void server_address(char* out15) {
    const std::string& ipsca = g_settings.ipsca;
    std::memset(out15, '0', 15);
    std::memcpy(out15, ipsca.data(), ipsca.size() < 15 ? ipsca.size() : 15);
}

}  // namespace

void build_status_record(const char* address15, const char* server15, char kind, const char* clock12,
                         char* out) {
    std::memcpy(out, address15, 15);
    std::memcpy(out + 15, "0000", 4);
    std::memcpy(out + 19, server15, 15);
    out[34] = kind;
    std::memcpy(out + 35, clock12, 12);
    std::memcpy(out + 47, "100", 3);
}

int sit_coletor(const char* tipo, const char* pt_sit) {
    DbArg args[] = {DbArg::in(std::string_view(tipo)), DbArg::in(std::string_view(pt_sit, kStatusRecordSize))};
    int result = 0;
    std::string error;
    if (exec_call(0, DbCall{"sqlsit_coletor", true, args, 2}, &result, &error) < 0) {
        log_error(-1, "Erro na funcao sqlsit_coletor ");
        log_error(-1, "%s", error.c_str());
        return -1;
    }
    return result;
}

void collector_status() {
    if (!g_context_ready) {
        if (!test_context(0) && open_startup_connection(STARTUP_COLLECTOR) <= 0) return;
        refresh_cancel();
    }
    // The clock is kept only when it was read: a failed read leaves the last
    // known value for the terminals that fall back on it.
    char clock[15] = {};
    g_context_ready = db_clock_hex(0, clock) == 0;
    if (!g_context_ready) return;
    char server[15];
    server_address(server);
    char record[kStatusRecordSize + 1] = {};
    for (int nt = 0; nt < g_table_slots - 1; ++nt) {
        if (g_slots[nt].worker_active.load() != 1) continue;
        char address[15];
        if (!slot_address(nt, address)) continue;
        if (stopping()) return;
        build_status_record(address, server, '1', clock, record);
        if (sit_coletor("2", record) < 0) {
            g_context_ready = false;
            return;
        }
    }
    build_status_record(server, server, '2', clock, record);
    if (sit_coletor("4", record) < 0) g_context_ready = false;
}

bool start_collector_status() {
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (g_started) return true;
        g_started = true;
        g_stop = false;
        g_due = false;
    }
    try {
        g_pass_thread = std::thread(pass_body);
        g_clock_thread = std::thread(clock_body);
    } catch (...) {
        stop_collector_status();
        return false;
    }
    log_line(-1, "Setou Timeout Status coletores");
    return true;
}

void stop_collector_status() {
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_stop = true;
        if (g_busy) cancel_locked();
        g_cv.notify_all();
    }
    if (g_clock_thread.joinable()) g_clock_thread.join();
    if (g_pass_thread.joinable()) g_pass_thread.join();
    std::lock_guard<std::mutex> g(g_mu);
    if (g_cancel) PQfreeCancel(g_cancel);
    g_cancel = nullptr;
    g_started = false;
}

}  // namespace tarvo

#include "host/supervisors.h"

#include <ctime>

#include "biometrics/templates.h"
#include "commands/manager.h"
#include "core/log.h"
#include "core/params.h"
#include "core/status_codes.h"
#include "services/collector_status.h"
#include "host/startup.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"
#include "platform/process.h"

namespace tarvo {

namespace {

// Timer procedures run under the failure guard that names them.
platform::MessageLoop::TimerProc guarded(const char* name, void (*work)()) {
    return [name, work](int) {
        const char* thread = platform::thread_name();
        platform::run_guarded(name, work);
        platform::set_thread_name(thread);
    };
}

// Local wall-clock time in seconds: epoch seconds plus the UTC offset.
long long local_seconds() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return static_cast<long long>(t) + tm.tm_gmtoff;
}

long long g_date_time_checked = 0;  // only the database supervisor's thread

void date_time_tick() {
    unsigned hours = g_settings.cmdhora > kMaxDateTimeHours ? kMaxDateTimeHours : g_settings.cmdhora;
    long long now = local_seconds();
    if (date_time_due(g_date_time_checked, now, hours)) mark_date_time_due();
    g_date_time_checked = now;
}

void recount() {
    int n = count_active_terminals();
    update_protocol_line(n);
    set_connected_count(n);
}

void list_refresh() {
    refresh_status_lists();
    set_connected_count(count_active_terminals());
}

// The database keeps failing: the process ends and its launcher starts it
// again. Looked at at each supervision (every 20 s).
bool end_if_database_failing() {
    if (db_fail_count.load() < kDatabaseFailureLimit) return false;
    if (g_main_loop) g_main_loop->quit(0);
    return true;
}

// Every second: the repair pass when a dead connection or a call that found
// no context asked for it. When the database was lost (connections found
// dead, or a logon that found no database) and the failures reached two,
// the process ends now rather than at the supervision: every call is
// refused meanwhile, and only a new process logs on again, to the new
// primary once there is one. Failures of calls on working connections (a
// site procedure that refuses) wait for the supervision, so that a repaired
// context may clear the count.
void repair_when_asked() {
    if (take_repair_request()) check_contexts();
    if (database_lost() && g_main_loop) g_main_loop->quit(0);
}

}  // namespace

void supervise_terminals() {
    if (end_if_database_failing()) return;
    for (int nt = 0; nt < g_table_slots - 1; ++nt) {
        TerminalSlot& slot = g_slots[nt];
        if (slot.worker_active.load() != 1) continue;
        if (slot.supervised.load() == 0) {
            slot.supervised = 1;
            slot.stall_count = 0;
        } else if (slot.stall_count.load() < kStallChecks) {
            ++slot.stall_count;
        } else {
            log_line(nt, "Kelvo %s Travou !", slot.terminal_address);
            // The worker's run flags and record are its own: it stops its
            // processes itself, when the call it hangs in returns.
            post_worker(nt, platform::MW_TRAVADO);
            slot.supervised = 1;
            slot.stall_count = 0;
            report_status_id(nt, kEventWarning, status::kStalled);
            if (g_main_loop) g_main_loop->send(platform::MW_ENCERRA, static_cast<uintptr_t>(nt));
        }
    }
}

void start_process_supervisor(platform::MessageLoop& loop) {
    loop.set_timer(TIMER_SUPERVISION, kSupervisionMs, [](int) { supervise_terminals(); });
    log_line(-1, "Setou timer_supervisao %ld     IdTimer = %ld", static_cast<long>(TIMER_SUPERVISION),
             static_cast<long>(TIMER_SUPERVISION));
    log_line(-1, "Setou Timeout Supervisao");
    loop.set_timer(TIMER_LIST_REFRESH, kListRefreshMs, guarded("TimerLstOn", list_refresh));
    log_line(-1, "Setou Timeout Lista online");
    loop.set_timer(TIMER_RECOUNT, kRecountMs, guarded("TimerContOn", recount));
    log_line(-1, "Setou Timeout Contador online");
    loop.set_handler([](const platform::Message& m) {
        if (m.msg != platform::WM_SUPERVISAO) return;
        int nt = static_cast<int>(m.lparam);
        if (nt >= 0 && nt < g_table_slots - 1) g_slots[nt].supervised = 0;
    });
}

void start_database_supervisor(platform::MessageLoop& loop) {
    loop.set_timer(TIMER_CONTEXTS, kContextsMs, guarded("TimerConBD", check_contexts));
    log_line(-1, "Setou Timeout Controle Conexoes");
    loop.set_timer(TIMER_PROMPT_REPAIR, kPromptRepairMs, guarded("TimerConBD", repair_when_asked));
    // The collector status keeps its own minute on threads of its own, so a
    // slow database neither delays it nor holds up this loop's other timers.
    if (!start_collector_status()) report_event(kEventError, 114, "Erro processo Status coletores");
    loop.set_timer(TIMER_COMMANDS, kCommandPollMs, guarded("TimerComandos", command_poll_tick));
    log_line(-1, "Setou Timeout Comandos");
    loop.set_timer(TIMER_LISTENER, kListenerCheckMs, guarded("except TimverVersock", check_listener));
    log_line(-1, "Setou Timeout Verificacao Porta");
    if (g_settings.digauto != 0) {
        unsigned minutes = static_cast<unsigned>(g_settings.digauto > kMaxFingerprintMinutes ? kMaxFingerprintMinutes : g_settings.digauto);
        loop.set_timer(TIMER_FINGERPRINTS, minutes * kMinuteMs, guarded("TimerLoadDig", automatic_fingerprint_tick));
        log_line(-1, "Setou Timeout Carga Digitais");
    }
    if (g_settings.cmdhora != 0) {
        // Checked every minute against the wall clock (date_time_due).
        g_date_time_checked = local_seconds();
        loop.set_timer(TIMER_DATE_TIME, kMinuteMs, guarded("TimerDtHora", date_time_tick));
        log_line(-1, "Setou Timeout Data/Hora");
    }
}

}  // namespace tarvo

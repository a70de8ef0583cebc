/*
 * Decides, for each terminal, which queued work the command manager hands to the command process
 * next. list_poll reads five lists of terminal addresses from the database into a sorted ListSet
 * and publishes it whole under a mutex; command_poll_tick starts a new poll after each completed
 * one and restarts a stalled poll after five idle ticks. On each command_manager_tick, poll checks
 * the due date/time command first, then the lists holding the terminal's address, rotating through
 * the sources, and queries the matching procedure. A found item becomes a structure that dispatch
 * or list_dispatch posts to the worker's loop; when a command is already in progress,
 * previous_command chains or defers it instead. Every path of a tick ends by clearing the
 * manager's run flag.
 */
#include "commands/manager.h"

#include "commands/block_transfers.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "commands/block_transfers.h"
#include "biometrics/templates.h"
#include "commands/command_states.h"
#include "commands/pending_lists.h"
#include "core/log.h"
#include "core/params.h"
#include "core/status_codes.h"
#include "core/threads.h"
#include "link/frames.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"
#include "platform/loop.h"

namespace tarvo {

namespace {

// One list per source: 0 commands, 1 pending online, 2 pending offline, 3 cleaning, 4 automatic
// fingerprint load. The source numbers in poll are these indices plus 1.
constexpr int kSources = 5;

// One complete poll: the five lists of terminal addresses, sorted.
struct ListSet {
    // Each entry holds up to 15 address characters plus at least one zero byte.
    std::vector<std::array<char, 16>> lists[kSources];
};

// The active set is published whole when a poll has read every list; the
// managers read whichever set was active when they looked.
std::mutex g_set_mutex;
// The set is replaced and never modified. Readers copy the pointer under the mutex, so a set in
// use stays alive after list_poll publishes the next one.
std::shared_ptr<const ListSet> g_active_set;
// True when a new poll may start. command_poll_tick takes the flag, and only a successful
// list_poll or the stall check sets it back.
std::atomic<bool> g_poll_complete{true};
int g_poll_idle = 0;
constexpr int kPollIdleTicks = 5;         // ticks without a finished poll before it is restarted
constexpr int kCommandDbErrorLimit = 6;  // database errors of the command manager tolerated

// Index 0 is null because list_poll uses g_settings.command_query for that list.
const char* kListQueries[kSources] = {
    nullptr,  // the command query, built from the command table name
    "select end_ip  from pend_on002on where status='1' order by end_ip",
    "select end_ip  from pend_on002off where status_off='1' order by end_ip",
    "select end_ip  from pend_on002lpz where status_lpz='1' order by end_ip",
    "select end_ip  from dig002 where status='1' order by end_ip",
};

// Case-insensitive over at most 16 bytes. The same comparison serves both sort and binary_search,
// which must agree for the search to work.
bool entry_less(const std::array<char, 16>& a, const std::array<char, 16>& b) {
    return strncasecmp(a.data(), b.data(), 16) < 0;
}

std::shared_ptr<const ListSet> active_set() {
    std::lock_guard<std::mutex> g(g_set_mutex);
    return g_active_set;
}

// Bit k set when the terminal's address is in list k.
int list_bits(int nt) {
    // The copied pointer keeps the set valid for the whole search even if a new poll is published
    // meanwhile; with no set yet there are no bits.
    auto set = active_set();
    if (!set) return 0;
    // The key is zero-filled and holds at most 15 address characters, the same way list_poll
    // stores rows.
    std::array<char, 16> key{};
    std::strncpy(key.data(), terminal_address(nt), 15);
    int bits = 0;
    for (int k = 0; k < kSources; ++k) {
        // The fingerprint-load list is ignored while cargadig is 0, as in list_poll.
        if (k == 4 && g_settings.cargadig == 0) continue;
        const auto& list = set->lists[k];
        // Example: an address found in lists 0 and 2 gives bits 0b101 = 5.
        if (std::binary_search(list.begin(), list.end(), key, entry_less)) bits |= 1 << k;
    }
    return bits;
}

// Sources are 1-5; bit k is source k + 1.
int choose_source(int bits, int current) {
    // A single set bit picks its source directly. With several bits, the current source is kept if
    // its bit is set; otherwise the next set source going round from current + 1 is chosen.
    // Example: bits 0b10110 (sources 2, 3, 5) gives 5 with current 4, 3 with current 3 and 2 with
    // current 1. Zero bits return current, and current must be 1-5.
    if ((bits & (bits - 1)) == 0) {
        for (int k = 0; k < kSources; ++k)
            if (bits == 1 << k) return k + 1;
    }
    if (bits & (1 << (current - 1))) return current;
    for (int step = 1; step <= kSources; ++step) {
        int s = (current - 1 + step) % kSources + 1;
        if (bits & (1 << (s - 1))) return s;
    }
    return current;
}

void stop(int nt) { g_workers[nt].manager.run = 0; }

// The structure the manager read: characters 16-34 of the message.
void take_structure(const std::string& message, char* dst) {
    // dst must hold 20 bytes. Example: a 20-character message copies its last 5 characters, and
    // the remaining 14 positions stay spaces.
    std::memset(dst, ' ', 19);
    if (message.size() > 15) {
        size_t n = std::min<size_t>(19, message.size() - 15);
        std::memcpy(dst, message.data() + 15, n);
    }
    dst[19] = 0;
}

// Returns -1 for a database error, 0 for nothing to do, 1 for date/time due, 2 for a database
// command, 3 for pending online, 4 for pending offline, 5 for the cleaning list and 6 for the
// automatic load. The chosen kind goes into c.kind, and most paths keep the previous kind in
// saved_kind.
int poll(int nt) {
    CommandState& c = g_commands[nt];
    bool busy = c.state == CMD_IN_PROGRESS;
    // A due date/time command goes before every list but waits while a command is in progress;
    // g_date_time_due is cleared only when the command is dispatched.
    if (g_date_time_due[nt].load()) {
        if (busy) return 0;
        c.saved_kind = c.kind;
        c.kind = KIND_DATE_TIME;
        return 1;
    }
    int bits = list_bits(nt);
    if (!bits) return 0;
    c.current_source = static_cast<uint8_t>(choose_source(bits, c.current_source));
    std::string structure;
    // While busy only the command source is asked, through olha_overwrite. A result of 1 queues
    // the new structure, a result above 1 sets emergency_stop, and any other result starts
    // nothing.
    if (busy) {
        if (c.current_source != 1) return 0;
        int comdig = c.kind == KIND_DATABASE && c.code == 38 ? 1 : 0;
        int r = olha_overwrite(nt, comdig, structure);
        if (r == 1) {
            take_structure(structure, c.next_structure);
            c.saved_kind = c.kind;
            c.kind = KIND_DATABASE;
            c.current_source = 2;
            return 2;
        }
        if (r > 1) c.emergency_stop = 1;
        return r < 0 ? -1 : 0;
    }
    int r;
    // Each source that yields work moves current_source on to the next one, so a terminal in
    // several lists is served by each in turn. A source with nothing waiting keeps current_source
    // and the call returns 0.
    switch (c.current_source) {
        case 1:
            // Here 0 means a command was found and 1 means none; the source moves to 2 either way.
            r = olha_o_alarme(nt, structure);
            if (r < 0) return -1;
            c.current_source = 2;
            if (r == 0) {
                take_structure(structure, c.next_structure);
                c.saved_kind = c.kind;
                c.kind = KIND_DATABASE;
                return 2;
            }
            c.kind = KIND_NONE;
            return 0;
        case 2:
            r = olha_pend_on(nt);
            if (r < 0) return -1;
            if (r == 0) {
                c.saved_kind = c.kind;
                c.kind = KIND_PENDING_ONLINE;
                c.current_source = 3;
                return 3;
            }
            break;
        case 3:
            r = olha_pend_off(nt);
            log_line(nt, "PENDENCIA OFFLINE, RESULT = %d", r);
            if (r < 0) return -1;
            if (r == 0) {
                c.kind = KIND_PENDING_OFFLINE;
                c.current_source = 4;
                return 4;
            }
            break;
        case 4:
            r = olha_list_limp(nt);
            if (r < 0) return -1;
            if (r == 0) {
                c.saved_kind = c.kind;
                c.kind = KIND_CLEANING;
                c.current_source = 5;
                return 5;
            }
            break;
        default:
            r = read_auto_load_list(nt);
            if (r < 0) return -1;
            if (r == 0) {
                c.saved_kind = c.kind;
                c.kind = KIND_AUTO_FINGERPRINTS;
                c.current_source = 1;
                return 6;
            }
            break;
    }
    c.kind = KIND_NONE;
    return 0;
}

// Hands the command to the command process with its start message.
void dispatch(int nt, unsigned msg, const char* line) {
    // Only a structure with status '1' is marked in progress and posted. The log line, with `line`
    // used as a format taking nt, is written only if the post succeeded.
    CommandState& c = g_commands[nt];
    c.work_file = -1;
    if (c.structure[0] == '1') {
        c.state = CMD_IN_PROGRESS;
        if (g_workers[nt].loop.post(msg)) log_line(nt, line, nt);
    }
    stop(nt);
}

// The message follows the selector at structure[3]. The automatic load uses the '\0' selector that
// command_manager_tick writes over "1380".
void list_dispatch(int nt) {
    CommandState& c = g_commands[nt];
    c.work_file = -1;
    if (c.structure[0] == '1') {
        c.state = CMD_IN_PROGRESS;
        Worker& w = g_workers[nt];
        switch (c.structure[3]) {
            case '\0':
                if (w.loop.post(platform::MW_DIGAUTO))
                    log_line(nt, "Enviou comando CARGA DIGITAIS AUTOMATICO term %d", nt);
                break;
            case '0':
                if (w.loop.post(platform::MW_PENDOFFLINE)) log_line(nt, "Enviou comando LISTA PEND OFFLINE term %d", nt);
                break;
            case '1':
                if (w.loop.post(platform::MW_PENDONLINE)) log_line(nt, "Enviou comando LISTA PEND ONLINE term %d", nt);
                break;
            case '2':
                if (w.loop.post(platform::MW_LIMPEZA)) log_line(nt, "Enviou comando LISTA LIMPEZA term %d", nt);
                break;
            default:
                break;
        }
    }
    stop(nt);
}

// Called when the poll found work while a command is in progress. A queued code 24 starts at once
// on the command process as a chained command. A queued database command with selector '1' and
// code 38, 39, 53, 54, 56 or 57 is only flagged as chained. Anything else restores the previous
// kind.
void previous_command(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "Comando anterior em andamento...");
    if (c.next_structure[0] == '1') {
        // Example: next_structure "1241..." gives code 24 and selector '1'.
        int code = (c.next_structure[1] - '0') * 10 + (c.next_structure[2] - '0');
        char selector = c.next_structure[3];
        if (code == 24) {
            c.state = CMD_IN_PROGRESS;
            // Copies the code, selector and data (positions 1-18) but keeps the current status
            // character.
            std::memcpy(c.structure + 1, c.next_structure + 1, 18);
            Worker& w = g_workers[nt];
            w.command.handler = fixed_command_24;
            w.command.run = 1;
            c.chained = 1;
        } else if (c.saved_kind == KIND_DATABASE && selector == '1' &&
                   (code == 38 || code == 39 || code == 53 || code == 54 || code == 56 || code == 57)) {
            c.chained = 1;
        } else {
            c.kind = c.saved_kind;
            log_line(nt, "Comando Anterior Em Andamento");
        }
    }
    c.db_error_count = 0;
    stop(nt);
}

// Writes the status, the two-digit code and the selector; for example "1761" is status '1', code
// 76, selector '1'.
void set_four(char* structure, const char* four) { std::memcpy(structure, four, 4); }

}  // namespace

void list_poll() {
    // A lost startup connection is reopened first. If that fails, the poll ends without setting
    // g_poll_complete, so command_poll_tick restarts it after its idle ticks.
    if (!test_startup_connection(STARTUP_COMMANDS)) {
        if (open_startup_connection(STARTUP_COMMANDS) <= 0) {
            report_event(kEventInfo, 209, "USUARIO CAUSU DESCONECTADO");
            return;
        }
        report_event(kEventInfo, 209, "USUARIO CAUSU VOLTOU CONEXAO");
        log_line(-1, " ********* USUARIO PRINCIPAL VOLTOU PARA CONEXAO ************* ");
    }
    auto set = std::make_shared<ListSet>();
    for (int k = 0; k < kSources; ++k) {
        if (k == 4 && g_settings.cargadig == 0) continue;
        const char* sql = k == 0 ? g_settings.command_query.c_str() : kListQueries[k];
        std::vector<std::string> rows;
        std::string error;
        // Any failed query abandons the new set, keeps the previous active set and leaves the poll
        // incomplete.
        if (exec_query(commands_context(), sql, rows, &error) < 0) {
            log_error(-1, ">>> ERRO em olha_comandos");
            log_error(-1, "%s", error.c_str());
            return;
        }
        auto& list = set->lists[k];
        list.reserve(rows.size());
        for (const auto& row : rows) {
            std::array<char, 16> e{};
            // Rows are cut to 15 characters, the same as the search key.
            std::strncpy(e.data(), row.c_str(), 15);
            list.push_back(e);
        }
        // Sorted here so the search does not depend on the database's collation.
        std::sort(list.begin(), list.end(), entry_less);
    }
    {
        std::lock_guard<std::mutex> g(g_set_mutex);
        g_active_set = std::move(set);
    }
    // Set only after the new set is published, so the next tick can start another poll.
    g_poll_complete = true;
}

// Example: after a failed poll the flag stays false. Ticks 1-4 count g_poll_idle up to 4; tick 5
// reaches 5, logs, resets the count and sets the flag; tick 6 runs list_poll again.
void command_poll_tick() {
    if (g_poll_complete.exchange(false)) {
        g_poll_idle = 0;
        list_poll();
        return;
    }
    if (g_poll_idle < kPollIdleTicks) ++g_poll_idle;
    if (g_poll_idle >= kPollIdleTicks) {
        log_error(-1, "Parou Gerenciador Comandos");
        g_poll_idle = 0;
        g_poll_complete = true;
    }
}

void mark_date_time_due() {
    // poll picks up each slot's date/time command the next time that slot is not busy.
    for (int nt = 0; nt < g_table_slots; ++nt) g_date_time_due[nt] = 1;
}

// True when an interval boundary lies in (prev, now]. Boundaries fall every `hours` hours counted
// from the start of each 86400-second day and restart at each day's start; with 24 hours or more,
// only the day's start counts. Example: with hours 5, prev 09:59:00 and now 10:00:30, the 10:00
// boundary is after prev, so the result is true; with prev 10:00:00 and now 10:04 it is false.
bool date_time_due(long long prev, long long now, unsigned hours) {
    if (hours == 0 || now <= prev) return false;
    constexpr long long kDay = 86400;
    const long long step = static_cast<long long>(hours) * 3600;
    // The boundary in force at t: its day and its number within the day.
    auto boundary = [&](long long t) {
        // Floor division, so negative times fall in the preceding day.
        long long day = t >= 0 ? t / kDay : (t - kDay + 1) / kDay;
        return day * kDay + (t - day * kDay) / step * step;
    };
    return boundary(now) > prev;
}

void command_manager_tick(int nt) {
    CommandState& c = g_commands[nt];
    // Passed only after seven ticks in a row end in a database error, because any tick without an
    // error resets the count.
    if (c.db_error_count > kCommandDbErrorLimit) {
        g_terminals[nt].status_code = status::kManagerDatabaseErrors;
        warm_start_error(nt, c.last_db_error);
        stop(nt);
        return;
    }
    if (g_process_supervisor) g_process_supervisor->post(platform::WM_SUPERVISAO, 0, nt);
    int r = poll(nt);
    if (r > 0) {
        c.db_error_count = 0;
        c.last_db_error = 0;
        // Work found while a command runs is left to previous_command instead of being dispatched.
        if (c.state == CMD_IN_PROGRESS) {
            previous_command(nt);
            return;
        }
        switch (c.kind) {
            case KIND_DATE_TIME:
                set_four(c.structure, "1190");
                g_date_time_due[nt] = 0;
                dispatch(nt, platform::MW_DATAHORA, "Enviou comando DATAHORA term %d");
                return;
            case KIND_DATABASE:
                // A database structure with selector '1' is not dispatched here. The current
                // structure gets status '0' with positions 4-18 blanked and is passed to
                // previous_command.
                if (c.next_structure[3] == '1') {
                    c.structure[0] = '0';
                    std::memset(c.structure + 4, ' ', 15);
                    previous_command(nt);
                    return;
                }
                // Twenty bytes copy the 19 characters and the terminator.
                std::memcpy(c.structure, c.next_structure, 20);
                dispatch(nt, platform::MW_COMANDO, "Enviou mensagem comando term %d");
                return;
            case KIND_PENDING_ONLINE:
                set_four(c.structure, "1761");
                list_dispatch(nt);
                return;
            case KIND_PENDING_OFFLINE:
                set_four(c.structure, "1760");
                list_dispatch(nt);
                return;
            case KIND_CLEANING:
                set_four(c.structure, "1762");
                list_dispatch(nt);
                return;
            case KIND_AUTO_FINGERPRINTS:
                set_four(c.structure, "1380");
                // The selector becomes '\0', which list_dispatch maps to the automatic fingerprint
                // load.
                c.structure[3] = '\0';
                list_dispatch(nt);
                return;
            default:
                stop(nt);
                return;
        }
    }
    if (r < 0) {
        ++c.db_error_count;
        c.last_db_error = r;
        stop(nt);
        return;
    }
    c.db_error_count = 0;
    c.last_db_error = 0;
    // Keep-alive on every second idle tick, unless a frame went out meanwhile.
    c.keep_alive_toggle ^= 1;
    if (!c.keep_alive_toggle) {
        Worker& w = g_workers[nt];
        if (w.frame_sent.exchange(0) == 0) {
            // No keep-alive is sent to a terminal greeted with kFrameHelloAlt while a command is
            // in progress.
            bool skip = g_slots[nt].hello_type == kFrameHelloAlt && c.state == CMD_IN_PROGRESS;
            if (!skip) queue_empty_frame(nt);
        }
    }
    stop(nt);
}

// Returns 0 with the 40-character message when the procedure returns 0. It returns 1 when the
// procedure returns anything else, when no context is available or when the call gives -1; any
// other negative call result is returned as is.
int olha_o_alarme(int nt, std::string& structure) {
    int ret = 0;
    short ind = 0;
    std::string message;
    std::string_view addr(terminal_address(nt), strnlen(terminal_address(nt), 15));
    DbArg args[] = {DbArg::in(addr), DbArg::in(std::string_view(g_settings.command_table)),
                    DbArg::out(message, 40, &ind)};
    bool no_context = false;
    int rc = with_context(nt, "olha_o_alarme", 50, &no_context, ">>> ERRO em sqlolha_alarme_tcp",
                          [&](int ctx, std::string& error, const char*& procedure) {
                              procedure = "sqlolha_alarme_appl";
                              return exec_call(ctx, DbCall{"sqlolha_alarme_appl", true, args, 3}, &ret, &error);
                          });
    if (no_context || rc == -1) return 1;
    if (rc < 0) return rc;
    if (ret != 0) return 1;
    structure = message;
    log_line(nt, "Ocorreu COMANDO %s com mensagem %s", terminal_address(nt), message.c_str());
    return 0;
}

// Takes comdig as an extra argument and returns the procedure's own value: a positive value copies
// the message, while no context or a call result of -1 gives 1.
int olha_overwrite(int nt, int comdig, std::string& structure) {
    int ret = 0;
    short ind = 0;
    std::string message;
    std::string_view addr(terminal_address(nt), strnlen(terminal_address(nt), 15));
    DbArg args[] = {DbArg::in(addr), DbArg::in(std::string_view(g_settings.command_table)), DbArg::in(comdig),
                    DbArg::out(message, 40, &ind)};
    bool no_context = false;
    int rc = with_context(nt, "olha_overwrite", 50, &no_context, ">>> ERRO em sqlolha_overwrite",
                          [&](int ctx, std::string& error, const char*& procedure) {
                              procedure = "sqlolha_overwrite_appl";
                              return exec_call(ctx, DbCall{"sqlolha_overwrite_appl", true, args, 4}, &ret, &error);
                          });
    if (no_context || rc == -1) return 1;
    if (rc < 0) return rc;
    if (ret > 0) {
        structure = message;
        log_line(nt, "Ocorreu COMANDO %s com mensagem %s", terminal_address(nt), message.c_str());
    }
    return ret;
}

int read_auto_load_list(int nt) {
    TransferState& t = g_transfers[nt];
    int count = 0;
    int r = olha_list_digital(nt, g_transfer_buffers[nt].auto_list, &count);
    // A positive result means there is nothing to load (returns 1); a negative one is a database
    // error (returns -1).
    if (r != 0) return r < 0 ? -1 : 1;
    // The count is clamped to 0..kAutoListEntries, and the position and failure count restart for
    // the new list; an empty list also returns 1.
    t.auto_count = count < 0 ? 0 : count > kAutoListEntries ? kAutoListEntries : count;
    t.auto_pos = 0;
    t.auto_failed = 0;
    return t.auto_count > 0 ? 0 : 1;
}

}  // namespace tarvo

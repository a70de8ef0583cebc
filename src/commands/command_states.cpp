/*
 * Runs each terminal's command and report processes as handler state machines. Each slot nt has a
 * Worker, whose command and report handlers and run flags these functions switch, and a
 * CommandState holding the command structure, the 48-character notice record, retry counters and
 * the open work file. A command starts in one of the EstInicio states. These read the two-digit
 * code from the structure and pick a builder, or fail the command by setting status '7' and moving
 * to EnvRespNovell. The report process then writes the structure (GravaEstrutComando), closes the
 * work file and frees the slot, ending in Aguarda, which clears both run flags and query_hold. A
 * failed database call leaves its handler in place so the next run retries it, up to kRetryLimit.
 */
#include "commands/command_states.h"

#include <cstdio>
#include <cstring>

#include "commands/block_transfers.h"
#include "core/status_codes.h"
#include "session/command_db.h"
#include "commands/command_frames.h"
#include "commands/pending_lists.h"
#include "commands/work_files.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/params.h"
#include "core/codecs.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"

namespace tarvo {

void init_command_tables(int slots) {
    // Both arrays get at least one element, so a zero or negative slot count still leaves valid
    // pointers; the reset loop below then runs for no slot.
    g_commands = std::make_unique<CommandState[]>(static_cast<size_t>(slots > 0 ? slots : 1));
    g_date_time_due = std::make_unique<std::atomic<uint8_t>[]>(static_cast<size_t>(slots > 0 ? slots : 1));
    init_transfer_tables(slots);
    for (int nt = 0; nt < slots; ++nt) command_start_values(nt);
}

// Resets slot nt for a new connection: both processes are parked (command at command_idle, report
// at AtRepouso, run flags 0) and the CommandState is rebuilt from defaults, except the time-out
// and capability, which are saved first and written back after the reset.
void command_start_values(int nt) {
    Worker& w = g_workers[nt];
    w.command = {0, command_idle};
    w.report = {0, AtRepouso};
    CommandState& c = g_commands[nt];
    int timeout = c.command_timeout;  // kept per slot across connections
    uint32_t capability = c.capability;
    c = CommandState{};
    g_date_time_due[nt] = 0;
    c.command_timeout = timeout;
    c.capability = capability;
    // The structure is 19 characters plus a terminator, all spaces except its status character.
    std::memset(c.structure, ' ', 19);
    c.structure[0] = '5';
    c.structure[19] = 0;
    std::memset(c.aviso, ' ', 48);
    c.aviso[48] = 0;
    // Twelve '0' digits; AvisoAoCpbbComando copies the first 10 into the notice.
    std::memset(c.datetime, '0', 12);
    c.datetime[12] = 0;
    std::memset(c.next_structure, ' ', 19);
    c.next_structure[19] = 0;
    std::memset(c.forced_date, 0, sizeof c.forced_date);
    c.state = CMD_IDLE;
    c.work_file = -1;
    c.reload_check = 1;
    // choose_source shifts by current - 1, so this value must stay within 1-5.
    c.current_source = 1;
}

int command_timer_seconds(int nt) {
    // The first dialogue of a slot has no time-out yet: it gets 30 seconds.
    int t = g_commands[nt].command_timeout;
    // Example: a slot whose time-out is still 0 gets 30, and one set to 45 gets 45; negative
    // values also fall back to 30.
    return t > 0 ? t : 30;
}

int answer_wait(int nt) {
    const CommandState& c = g_commands[nt];
    // Example: capability 0x2 waits 20 seconds, while 0x3 waits command_timer_seconds.
    return (c.capability & 1) ? command_timer_seconds(nt) : 20;
}

// Clears only the run flag; the handler stays command_idle, so running it again just clears the
// flag again.
void command_idle(int nt) { g_workers[nt].command.run = 0; }

namespace {

Worker& worker(int nt) { return g_workers[nt]; }

// Changes only the handler and leaves the run flags as they are, so the new state is not run by
// this call.
void goto_command(int nt, Handler h) { worker(nt).command.handler = h; }

// The 30-character data field of the notice.
void fill_notice_data(CommandState& c, char ch) { std::memset(c.aviso + 18, ch, 30); }

// Status '7' is the failure status that complete_notice maps for the notice.
void fail_command(int nt) {
    CommandState& c = g_commands[nt];
    c.structure[0] = '7';
    c.retry = 0;
    goto_command(nt, EnvRespNovell);
}

// The state of each code of a database command.
Handler builder_of(int code) {
    // Example: code 20 goes to block_transfer_command, 19 to date_time_command, and an unlisted
    // code such as 50 to generic_command.
    switch (code) {
        case 18: case 49: case 58: case 59: case 60: case 61: case 62: case 65:
            return parameter_command;
        case 19:
            return date_time_command;
        case 24:
            return fixed_command_24;
        case 20: case 21: case 22: case 37: case 43: case 46: case 68: case 71: case 77: case 78:
        case 79: case 81: case 85: case 89:   // block transfers from work files
            return block_transfer_command;
        case 23: case 31: case 32: case 36: case 63: case 84:   // smartcard collections
            return collection_command;
        case 38: case 39:                     // template loads
            return template_load_command;
        case 56: case 57:                     // biometric level
            return level_command;
        case 53: case 54:                     // template deletes
            return template_delete_command;
        case 66:                              // field updates
            return card_update_command;
        case 67:
            return card_identifier_command;
        default:
            return generic_command;
    }
}

// EstInicioComando fails these codes with status '7' instead of building a frame.
bool refused_code(int code) {
    switch (code) {
        case 29: case 30: case 33: case 34: case 40: case 41: case 42: case 76: case 88:
            return true;
        default:
            return false;
    }
}

}  // namespace

// The command process is parked at command_idle but both run flags are set, so the report process
// starts at `report`, and the command process, when it runs, only clears its own flag.
void release_command(int nt, Handler report) {
    Worker& w = worker(nt);
    w.command.handler = command_idle;
    w.report.handler = report;
    w.command.run = 1;
    w.report.run = 1;
}

// With state idle, Aguarda ends both processes directly and GravaEstrutComando is never reached.
void release_silently(int nt) {
    CommandState& c = g_commands[nt];
    c.retry = 0;
    c.state = CMD_IDLE;
    release_command(nt, Aguarda);
}

// Notice layout: positions 0-14 hold the terminal address, padded with spaces and cut to 15
// characters, 15-16 the two-digit code and 17 the notice status; 18-47 are left untouched. Any
// status other than '6' or '7' leaves both the structure and position 17 unchanged.
void complete_notice(int nt) {
    CommandState& c = g_commands[nt];
    const char* addr = terminal_address(nt);
    std::memset(c.aviso, ' ', 15);
    std::memcpy(c.aviso, addr, strnlen(addr, 15));
    int_to_two_digits(c.code, c.aviso + 15);
    if (c.structure[0] == '6') {
        c.structure[0] = '0';
        c.aviso[17] = '8';
    } else if (c.structure[0] == '7') {
        c.structure[0] = '3';
        c.aviso[17] = '9';
    }
    log_line(nt, " >status Comando :%02X", static_cast<unsigned char>(c.structure[0]));
    log_line(nt, " >status Aviso   :%02X", static_cast<unsigned char>(c.aviso[17]));
}

void EstInicioComando(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "EstInicioComando");
    // Positions 1-2 of the structure hold the code; query_hold stays set until Aguarda clears it.
    c.code = static_cast<uint8_t>(two_digits_to_int(c.structure + 1));
    worker(nt).query_hold = 1;
    int code = c.code;
    // Example: structure "100..." gives code 0 and "199..." gives 99, and both are failed with
    // status '7'.
    if (code == 0 || code > 98) {
        fail_command(nt);
        return;
    }
    if (code == 25 || code == 26) {
        // Reported as answered without a frame.
        c.structure[0] = '6';
        c.retry = 0;
        goto_command(nt, EnvRespNovell);
        return;
    }
    if (refused_code(code)) {
        fail_command(nt);
        return;
    }
    // Code 19 starts with its retry counter at zero, as in EstInicioComandoDataHora.
    if (code == 19) c.retry = 0;
    goto_command(nt, builder_of(code));
}

void EstInicioComandoDataHora(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "EstInicioComando");
    // Unlike EstInicioComando, this start does not check the code and always runs the date/time
    // builder.
    c.code = static_cast<uint8_t>(two_digits_to_int(c.structure + 1));
    worker(nt).query_hold = 1;
    c.retry = 0;
    goto_command(nt, date_time_command);
}

void EstInicioComandoListas(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "EstInicioComando");
    c.code = static_cast<uint8_t>(two_digits_to_int(c.structure + 1));
    worker(nt).query_hold = 1;
    c.retry = 0;
    c.reload_check = 0;
    // Position 3 is the selector from the manager's four-character structures ("1760", "1761",
    // "1762"). Any other selector leaves the command at command_idle, which only clears its run
    // flag.
    switch (c.structure[3]) {
        case '0':
            goto_command(nt, list_offline_command);
            break;
        case '1':
            goto_command(nt, list_online_command);
            break;
        case '2':
            goto_command(nt, list_cleaning_command);
            break;
        default:
            goto_command(nt, command_idle);
            break;
    }
}

void unsupported_command(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "Comando %02d nao suportado", c.code);
    fail_command(nt);
}

// The automatic fingerprint load moves to auto_load_unanswered and keeps running. Any other
// command gets failure status '7', its command process waits in wait_idle, and its report process
// is started at EnvRespNovell.
void AbortaComando(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "AbortaComando...");
    c.retry = 0;
    if (c.kind == KIND_AUTO_FINGERPRINTS) {
        // No command of the queue to report: the load marks its entry.
        worker(nt).command.handler = auto_load_unanswered;
        worker(nt).command.run = 1;
        return;
    }
    c.structure[0] = '7';
    // For code 38 the notice data is rebuilt: position 18 holds the first frame byte, 19-21 the
    // text "010", 22-33 the transfer's matricula (up to 12 characters, skipped when empty), and
    // the rest is spaces.
    if (c.code == 38) {
        char text[64];
        std::snprintf(text, sizeof text, "abortou comando nt = %d", nt);
        report_event(kEventInfo, 209, text);
        fill_notice_data(c, ' ');
        c.aviso[18] = static_cast<char>(c.frame[0]);
        std::memcpy(c.aviso + 19, "010", 3);
        const char* m = g_transfers[nt].matricula;
        if (m[0]) std::memcpy(c.aviso + 22, m, strnlen(m, 12));
    }
    Worker& w = worker(nt);
    w.command.handler = wait_idle;
    w.report.handler = EnvRespNovell;
    w.report.run = 1;
}

// Stores the notice code and the state to go to afterwards, then points the command process at
// AvisoAoCpbbComando. The date and time are filled in now, before that state runs and copies them.
void AvisaCpbbComando(int code, Handler continuation, int nt, bool database_time) {
    CommandState& c = g_commands[nt];
    c.retry = 0;
    c.notice_code = static_cast<uint8_t>(code);
    c.notice_continuation = continuation;
    goto_command(nt, AvisoAoCpbbComando);
    fill_notice_datetime(nt, database_time);
}

// Builds the notice: address at 0-14, code at 15-16, '1' at 17, the first 10 datetime characters
// at 18-27, the terminal's matricula at 28-39, and spaces up to 47.
void AvisoAoCpbbComando(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "AvisoAoCpbbComando");
    std::memset(c.aviso, ' ', 48);
    const char* addr = terminal_address(nt);
    std::memcpy(c.aviso, addr, strnlen(addr, 15));
    int_to_two_digits(c.notice_code, c.aviso + 15);
    c.aviso[17] = '1';
    std::memcpy(c.aviso + 18, c.datetime, 10);
    std::memcpy(c.aviso + 28, g_terminals[nt].msg.matricula, 12);
    // Once kRetryLimit calls have failed, the notice is dropped and the command goes idle without
    // its continuation.
    if (c.retry >= kRetryLimit) {
        c.retry = 0;
        c.last_db_error = 0;
        goto_command(nt, command_idle);
        return;
    }
    int rc = avisa_cpbb_novell(nt, c.aviso);
    // On failure the handler stays at this state, so each later run rebuilds the notice, calls
    // again and counts the attempt.
    if (rc != 0) {
        ++c.retry;
        c.last_db_error = rc;
        return;
    }
    c.retry = 0;
    c.last_db_error = 0;
    // A null continuation ends at command_idle.
    goto_command(nt, c.notice_continuation ? c.notice_continuation : command_idle);
}

// If a command is in progress, the report process moves on to writing it with a fresh retry count;
// otherwise both run flags are cleared.
void AtRepouso(int nt) {
    CommandState& c = g_commands[nt];
    Worker& w = worker(nt);
    if (c.state == CMD_IN_PROGRESS) {
        c.report_retry = 0;
        w.report.handler = GravaEstrutComando;
        return;
    }
    w.command.run = 0;
    w.report.run = 0;
    c.state = CMD_IDLE;
}

void GravaEstrutComando(int nt) {
    CommandState& c = g_commands[nt];
    Worker& w = worker(nt);
    log_line(nt, "GravaEstrutComando");
    // After kRetryLimit failed writes the structure is abandoned. The work file is closed, the
    // terminal gets kCommandNotRecorded, the last database error is reported, and the slot is
    // freed without passing through FechamentoArquivos.
    if (c.report_retry >= kRetryLimit) {
        if (c.work_file >= 0) {
            log_line(nt, "Fechou Arquivo");
            close_work_file(nt);
            c.work_file = -1;
        }
        g_terminals[nt].status_code = status::kCommandNotRecorded;
        report_status_error(nt, kEventError, c.last_db_error);
        c.report_retry = 0;
        c.state = CMD_IDLE;
        w.report.handler = Aguarda;
        return;
    }
    log_line(nt, "status cpnb = %c", c.structure[0]);
    int rc = grava_cp_novell(nt, c.structure);
    // A failed write keeps this handler, so the write is retried on the next run.
    if (rc != 0) {
        ++c.report_retry;
        c.last_db_error = rc;
        return;
    }
    // Metrics are counted only after a successful write, using the status character that was
    // written.
    metrics_command(nt, c.structure[0]);
    c.report_retry = 0;
    w.report.handler = FechamentoArquivos;
}

void FechamentoArquivos(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "FechamentoArquivos");
    // work_file -1 means no file is open, so a second close is never attempted.
    if (c.work_file >= 0) {
        close_work_file(nt);
        c.work_file = -1;
    }
    c.report_retry = 0;
    worker(nt).report.handler = LiberaEstruturaComandos;
}

void LiberaEstruturaComandos(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "LiberaEstruturaComandos");
    c.state = CMD_IDLE;
    c.report_retry = 0;
    worker(nt).report.handler = Aguarda;
}

// Clears query_hold, which was set when a command started, along with both run flags.
void Aguarda(int nt) {
    log_line(nt, "Aguarda...");
    Worker& w = worker(nt);
    w.command.run = 0;
    w.report.run = 0;
    w.query_hold = 0;
}

// Only a command still in progress is closed here. For a database command, the notice (status '9',
// thirty '5' characters of data) and the structure with status '3' are written once, without
// retries and with their results ignored, and then the work file is closed. For other kinds only
// the flags and the state are reset.
void finalize_command(int nt) {
    CommandState& c = g_commands[nt];
    Worker& w = worker(nt);
    if (c.state != CMD_IN_PROGRESS) return;
    log_line(nt, "FINALIZA Comando...");
    if (c.kind == KIND_DATABASE) {
        std::memset(c.aviso, ' ', 48);
        const char* addr = terminal_address(nt);
        std::memcpy(c.aviso, addr, strnlen(addr, 15));
        int_to_two_digits(c.code, c.aviso + 15);
        c.aviso[17] = '9';
        fill_notice_data(c, '5');
        c.structure[0] = '3';
        avisa_cpbb_novell(nt, c.aviso);
        w.command.run = 0;
        log_line(nt, "status cpnb = %c", c.structure[0]);
        grava_cp_novell(nt, c.structure);
        metrics_command(nt, c.structure[0]);
        if (c.work_file >= 0) {
            close_work_file(nt);
            c.work_file = -1;
        }
    }
    w.command.run = 0;
    w.report.run = 0;
    c.state = CMD_IDLE;
}

}  // namespace tarvo

/*
 * Runs the start-up dialogue with a newly logged-on terminal as three command-process states:
 * InicTerm queues a one-byte "." request, RecebeDadosInic waits for the answer, and
 * check_startup_answer reads it. A "." answer sets the command time-out from the capability bits
 * and leaves the command process idle. Any other answer is sent again, and after five resends the
 * terminal is reported gone.
 */
#include "commands/startup_dialogue.h"

#include <cstring>

#include "core/status_codes.h"
#include "session/command_db.h"
#include "commands/command_states.h"
#include "core/log.h"
#include "core/params.h"
#include "link/slots.h"
#include "link/worker.h"

namespace tarvo {

void InicTerm(int nt) {
    log_line(nt, "InicTerm");
    // A failure is logged by the wrapper; the dialogue goes on (the terminal
    // is then served only while no other server holds it).
    if (g_settings.posseterm != 0) take_terminal(nt);
    CommandState& c = g_commands[nt];
    TerminalRecord& r = g_terminals[nt];
    c.expected_action = '.';
    c.frame[0] = '.';
    c.frame_len = 1;
    std::memset(r.msg.matricula, ' ', 12);
    r.msg.matricula[12] = 0;
    c.code = 19;
    c.resend = 0;
    std::memset(c.aviso + 18, '5', 30);
    g_workers[nt].command.handler = send_command_frame;
    c.next_state = RecebeDadosInic;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    g_workers[nt].link_ready = 1;
}

void RecebeDadosInic(int nt) {
    log_line(nt, "RecebeDadosInic");
    CommandState& c = g_commands[nt];
    g_workers[nt].command.handler = wait_answer;
    c.next_state = check_startup_answer;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
}

void check_startup_answer(int nt) {
    CommandState& c = g_commands[nt];
    if (c.frame_len >= 1 && c.frame[0] == '.') {
        c.capability = 0;
        c.command_timeout = 30;
        // Capability is bytes 1 and 2 read big-endian; a single extra byte is shifted up, e.g.
        // ".", 01 gives 0x0100.
        if (c.frame_len > 1) c.capability = (c.frame[1] << 8) | (c.frame_len > 2 ? c.frame[2] : 0);
        g_workers[nt].command.handler = command_idle;
        log_line(nt, "fim ok de inicializacao nt= %d, total kelvos = %d", nt, connected_count());
        // Bit 0 replaces the default time-out of 30 with tempoportat.
        if (c.capability & 1) c.command_timeout = g_settings.tempoportat;
        return;
    }
    if (c.resend > 4) {
        stop_timeout(nt, command_timer_row(nt));
        g_terminals[nt].status_code = status::kCommandResendFailed;
        AvisaCpbbComando(notice::kTerminalGone, warm_start, nt, true);
        return;
    }
    ++c.resend;
    // RecebeDadosInic re-arms the time-out and waits for the answer again.
    g_workers[nt].command.handler = RecebeDadosInic;
}

}  // namespace tarvo

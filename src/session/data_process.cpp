/*
 * Runs the data process's shared states: each one gets the slot nt, does one step and sets the
 * worker's data handler to the next state, or clears data.run to pause. AvisaCpbb stores a notice
 * code and its continuation; AvisoAoCpbb then writes the notice and stays in place to retry until
 * kRetryLimit. send_reply sets the after-send state and the reply timer. send_data_frame copies
 * r.data_frame to the link buffer, WaitTx waits for it to drain, and DadoRec later takes the
 * terminal's answer into the same data_frame.
 */
#include "session/data_process.h"

#include <cstring>

#include "core/log.h"
#include "core/metrics.h"
#include "core/codecs.h"
#include "core/status_codes.h"
#include "core/terminal.h"
#include "link/frames.h"
#include "link/slots.h"
#include "session/command_db.h"
#include "session/command_record.h"

namespace tarvo {

namespace {

Worker& worker(int nt) { return g_workers[nt]; }

}  // namespace

void go(int nt, Handler state) { worker(nt).data.handler = state; }

void EstRepouso(int nt) {
    log_line(nt, "EstRepouso");
    Worker& w = g_workers[nt];
    w.data.run = 0;
    w.data_active = 0;
}

void AvisaCpbb(int code, DataHandler continuation, int nt, bool database_time) {
    log_line(nt, "AvisaCpbb");
    TerminalRecord& r = g_terminals[nt];
    r.data_retry = 0;
    r.data_notice_code = static_cast<uint8_t>(code);
    r.data_notice_continuation = continuation;
    g_workers[nt].data.handler = AvisoAoCpbb;
    fill_notice_datetime(nt, database_time);
}

// The record is rebuilt on each try: address (15), code (2 digits), '1', the first 10 date-time
// characters, then the 12-character matricula at 28, with spaces elsewhere.
void AvisoAoCpbb(int nt) {
    log_line(nt, "AvisoAoCpbb");
    TerminalRecord& r = g_terminals[nt];
    std::memset(r.data_aviso, ' ', 48);
    r.data_aviso[48] = 0;
    const char* addr = terminal_address(nt);
    std::memcpy(r.data_aviso, addr, strnlen(addr, 15));
    int_to_two_digits(r.data_notice_code, r.data_aviso + 15);
    r.data_aviso[17] = '1';
    std::memcpy(r.data_aviso + 18, g_commands[nt].datetime, 10);
    std::memcpy(r.data_aviso + 28, r.msg.matricula, 12);
    Worker& w = g_workers[nt];
    // At the limit the notice is dropped and the continuation never runs.
    if (r.data_retry >= kRetryLimit) {
        r.data_retry = 0;
        r.data_last_db_error = 0;
        w.data.handler = EstRepouso;
        return;
    }
    int rc = avisa_cpbb_novell(nt, r.data_aviso);
    // The handler is left as it is, so the next run tries again.
    if (rc != 0) {
        ++r.data_retry;
        r.data_last_db_error = rc;
        return;
    }
    r.data_retry = 0;
    r.data_last_db_error = 0;
    w.data.handler = r.data_notice_continuation ? r.data_notice_continuation : EstRepouso;
}

void reply_timeout(int nt) {
    log_line(nt, "desativa processo nt=%d", nt);
    g_workers[nt].data.run = 1;
    g_terminals[nt].status_code = status::kReplyTimeout;
    // warm_start follows the notice, whose date comes from the database clock.
    AvisaCpbb(notice::kTerminalGone, warm_start, nt, true);
}

void start_reply_timer(int nt, int seconds) {
    // Zero or negative seconds fall back to the command time-out.
    if (seconds <= 0) seconds = g_commands[nt].command_timeout;
    start_timeout(nt, data_timer_row(nt), seconds, reply_timeout);
}

void send_reply(int nt, void (*after)(int nt)) {
    g_terminals[nt].after_send = after;
    start_reply_timer(nt);
    go(nt, send_data_frame);
}

void send_data_frame(int nt) {
    TerminalRecord& r = g_terminals[nt];
    TerminalBuffer& b = g_link[nt].data;
    Worker& w = worker(nt);
    // With no connection, the reply timer stops and the terminal-gone notice runs instead of a
    // send.
    if (b.ready != 1) {
        stop_timeout(nt, data_timer_row(nt));
        r.status_code = status::kTerminalGone;
        AvisaCpbb(notice::kTerminalGone, warm_start, nt, true);
        return;
    }
    // The length is clamped to 0..kLinkBufferSize, so a negative length sends an empty frame.
    int len = r.data_frame_len < 0 ? 0 : r.data_frame_len > kLinkBufferSize ? kLinkBufferSize : r.data_frame_len;
    std::memcpy(b.out_data, r.data_frame, static_cast<size_t>(len));
    b.out_len = len;
    // Clearing in_len means DadoRec only sees data that arrives after this frame.
    b.in_len = 0;
    w.data.handler = WaitTx;
    metrics_decision_end(nt);  // the first frame after a "V" is its reply
    queue_data_buffer(nt);
}

void WaitTx(int nt) {
    log_line(nt, "WaitTx");
    Worker& w = worker(nt);
    TerminalBuffer& b = g_link[nt].data;
    if (b.ready != 1) {
        stop_timeout(nt, data_timer_row(nt));
        w.data.handler = reply_timeout;
        return;
    }
    // While bytes are still queued, the process pauses and posts MW_CONTINUA, with the handler
    // still WaitTx.
    if (b.out_len != 0) {
        w.data.run = 0;
        w.loop.post(platform::MW_CONTINUA);
        return;
    }
    stop_timeout(nt, data_timer_row(nt));
    Handler next = g_terminals[nt].after_send;
    w.data.handler = next ? next : EstRepouso;
}

void PrxDadosCod(int nt) {
    log_line(nt, "PrxDadosCod");
    worker(nt).data.handler = g_link[nt].data.ready == 1 ? WaitMsgRx : WaitRxProc;
}

void WaitMsgRx(int nt) {
    log_line(nt, "WaitMsgRx");
    worker(nt).data.run = 0;
}

// Copies at most kLinkBufferSize bytes of the answer, then clears in_len so the same answer is not
// taken twice. With no connection it moves to WaitRxProc, and with no data to WaitMsgRx.
void DadoRec(int nt) {
    Worker& w = worker(nt);
    TerminalBuffer& b = g_link[nt].data;
    TerminalRecord& r = g_terminals[nt];
    if (b.ready != 1) {
        w.data.handler = WaitRxProc;
        return;
    }
    if (b.in_len == 0) {
        w.data.handler = WaitMsgRx;
        return;
    }
    log_line(nt, "DadoRec");
    int len = b.in_len > kLinkBufferSize ? kLinkBufferSize : b.in_len;
    std::memcpy(r.data_frame, b.in_data, static_cast<size_t>(len));
    r.data_frame_len = len;
    w.data.handler = r.after_send ? r.after_send : EstRepouso;
    log_hex(nt, r.data_frame, static_cast<size_t>(len));
    stop_timeout(nt, data_timer_row(nt));
    b.in_len = 0;
}

void WaitRxProc(int nt) {
    log_line(nt, "WaitRxProc!!!");
    // The connection is gone: the thread ends at its next poll.
    worker(nt).data.run = 0;
}

}  // namespace tarvo

#include "access/data_messages.h"

#include <cstring>

#include "commands/command_db.h"
#include "commands/command_states.h"
#include "host/log.h"
#include "link/codecs.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"

namespace tarvo {

void data_start_values(int nt) {
    TerminalRecord& r = g_terminals[nt];
    r.data_frame_len = 0;
    r.after_send = nullptr;
    std::memset(r.matricula, ' ', 12);
    r.data_retry = 0;
    r.data_notice_code = 0;
    r.data_notice_continuation = nullptr;
    r.data_last_db_error = 0;
}

void EstRepouso(int nt) {
    log_line(nt, "EstRepouso");
    Worker& w = g_workers[nt];
    w.data.run = 0;
    w.data_active = 0;
}

// No message kind is decoded yet: the message is logged and the process rests.
void data_message_router(int nt) {
    const LinkBuffers& b = g_link[nt];
    TerminalRecord& r = g_terminals[nt];
    int len = b.data.in_len > 1024 ? 1024 : b.data.in_len;
    std::memcpy(r.data_frame, b.data.in_data, static_cast<size_t>(len));
    r.data_frame_len = len;
    log_line(nt, "Mensagem de dados %c nao tratada", len > 0 ? b.data.in_data[0] : ' ');
    g_workers[nt].data.handler = EstRepouso;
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
    std::memcpy(r.data_aviso + 28, r.matricula, 12);
    Worker& w = g_workers[nt];
    if (r.data_retry >= 5) {
        r.data_retry = 0;
        r.data_last_db_error = 0;
        w.data.handler = EstRepouso;
        return;
    }
    int rc = avisa_cpbb_novell(nt, r.data_aviso);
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
    g_terminals[nt].status_code = 0xAB;
    AvisaCpbb(14, warm_start, nt, true);
}

}  // namespace tarvo

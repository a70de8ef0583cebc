#include "services/alarms.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/params.h"
#include "core/status_codes.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"
#include "session/data_process.h"

namespace tarvo {

namespace {

constexpr int kRefusedLow = -1899, kRefusedHigh = -1800;
constexpr size_t kHexPerLine = 64;  // body bytes per log line

bool refused_code(int rc) { return rc >= kRefusedLow && rc <= kRefusedHigh; }

// A line for what is wrong with a body, then the body in hexadecimal (split
// so that no line is cut).
void log_bad_body(int nt, const char* what, const uint8_t* body, size_t len) {
    log_line(nt, "%s (%zu bytes)", what, len);
    for (size_t at = 0; at < len || at == 0; at += kHexPerLine) {
        size_t n = len - at < kHexPerLine ? len - at : kHexPerLine;
        log_line(nt, "  %04zX: %s", at, body_hex(body + at, n).c_str());
        if (len == 0) break;
    }
}

// Event 215: the terminal's address, "-" and the whole body in hexadecimal.
void report_raw_body(int nt, const uint8_t* body, size_t len) {
    report_event(kEventError, 215, raw_body_text(terminal_address(nt), body, len));
}

void address15(int nt, char* dst) {
    const char* addr = terminal_address(nt);
    size_t n = strnlen(addr, 15);
    std::memset(dst, ' ', 15);
    std::memcpy(dst, addr, n);
}

// The body the router copied, cut to the record's buffer.
size_t body_len(const TerminalRecord& r) {
    int len = r.data_frame_len;
    if (len < 0) return 0;
    return static_cast<size_t>(len) > sizeof r.data_frame ? sizeof r.data_frame : static_cast<size_t>(len);
}

// "F" acknowledged: the message is consumed and "Z" goes out.
void acknowledge_input(int nt) {
    TerminalRecord& r = g_terminals[nt];
    g_link[nt].data.in_len = 0;
    r.data_retry = 0;
    r.data_frame[0] = 'Z';
    r.data_frame_len = 1;
    send_reply(nt, EstRepouso);
}

}  // namespace

// ---- "E" ----

void alarm_setup(int nt, AlarmHandler after) {
    TerminalRecord& r = g_terminals[nt];
    Worker& w = g_workers[nt];
    r.data_retry = 0;
    const size_t len = body_len(r);
    if (len < kAlarmBodyMin) {
        // Its fixed fields are not all there: nothing of it is stored, and an
        // "E" is never answered.
        log_bad_body(nt, "Alarme curto demais, descartado", r.data_frame, len);
        w.data.handler = EstRepouso;
        return;
    }
    if (!is_bcd(r.data_frame + 8, 5))
        log_bad_body(nt, "Alarme com data/hora fora de BCD, gravado como recebido", r.data_frame, len);
    r.data_notice_code = static_cast<uint8_t>(alarm_code(r.data_frame[6]));
    r.alarm_after = after ? after : EstRepouso;
    w.data.handler = alarm_recording;
}

void alarm_recording(int nt) {
    TerminalRecord& r = g_terminals[nt];
    Worker& w = g_workers[nt];
    const size_t len = body_len(r);
    char addr[15];
    address15(nt, addr);
    char pt_alm[kAlarmRecordSize + 1] = {};
    build_alarm_record(addr, r.data_frame, pt_alm);
    if (r.data_retry >= kRetryLimit) {
        r.data_retry = 0;
        r.status_code = status::kAlarmNotStored;
        w.data.handler = EstRepouso;
        warm_start(nt);
        return;
    }
    if (g_settings.alarme == 0) {
        // Alarms are not stored at this site: the raw body goes to the event log.
        log_line(nt, "ALARME=0: alarme nao gravado");
        report_raw_body(nt, r.data_frame, len);
        w.data.handler = r.alarm_after ? r.alarm_after : EstRepouso;
        return;
    }
    if (ins_alarme_kelvo(nt, pt_alm) != 0) {
        ++r.data_retry;
        return;
    }
    r.data_retry = 0;
    w.data.handler = r.alarm_after ? r.alarm_after : EstRepouso;
}

// ---- "F" ----

void input_setup(int nt) {
    TerminalRecord& r = g_terminals[nt];
    Worker& w = g_workers[nt];
    r.data_retry = 0;
    const size_t len = body_len(r);
    const int form = input_form(len);
    if (form == 1) {
        InputItems items = scan_input_items(r.data_frame, len);
        if (items.unknown_tags > 0)
            log_bad_body(nt, "Entradas com etiqueta desconhecida na extensao, ignorada", r.data_frame, len);
        if (items.truncated)
            log_bad_body(nt, "Entradas com extensao C0 sem o seu byte, ignorada", r.data_frame, len);
    }
    if (form >= 0 && !is_bcd(r.data_frame + (form == 0 ? 7 : 13), 6))
        log_bad_body(nt, "Entradas com data/hora fora de BCD, gravadas como recebidas", r.data_frame, len);
    w.data.handler = input_recording;
}

void input_recording(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const size_t len = body_len(r);
    log_line(nt, "Qtde. bytes recebidos de alarme = %d", static_cast<int>(len));
    const int form = input_form(len);
    if (form < 0) {
        // Too short for its fixed fields: it can never be stored as sent. The
        // raw body goes to the event log and the terminal is answered, as for
        // a record the database refuses, so that it does not send it forever.
        log_bad_body(nt, "Entradas curtas demais, nao gravadas", r.data_frame, len);
        report_raw_body(nt, r.data_frame, len);
        acknowledge_input(nt);
        return;
    }
    char states24[25] = {};
    char pt_ent[kInputRecordSize + 1] = {};
    char addr[15];
    address15(nt, addr);
    if (form == 0) {
        log_line(nt, "alarme com 14");
        build_input_record(addr, r.data_frame, len, pt_ent, states24);
    } else {
        log_line(nt, "Recebendo Alarme!!");
        build_input_record(addr, r.data_frame, len, pt_ent, states24);
        log_line(nt, "SIT_ENTRADAS = %s", states24);
    }
    if (r.data_retry >= kRetryLimit) {
        r.data_retry = 0;
        r.status_code = status::kOfflinePassageNotStored;
        AvisaCpbb(notice::kPassageNotStored, warm_start, nt, true);
        return;
    }
    int rc = g_settings.alarme == 0 ? -1 : ins_sit_entradas(nt, pt_ent);
    if (rc == 0) {
        acknowledge_input(nt);
        return;
    }
    if (refused_code(rc) || (rc < 0 && g_settings.alarme == 0)) {
        report_raw_body(nt, r.data_frame, len);
        acknowledge_input(nt);
        return;
    }
    ++r.data_retry;
}

// ---- Wrappers ----

int ins_alarme_kelvo(int nt, const char* pt_alm) {
    std::string mensagem;
    short ind = 0;
    DbArg args[] = {DbArg::in(std::string_view(pt_alm, strnlen(pt_alm, kAlarmRecordSize))),
                    DbArg::inout(mensagem, 130, &ind)};
    return run_wrapper(nt, "ins_alarme_kelvo", 3, DbCall{"sqlalarme_kelvo_tcp", true, args, 2});
}

int ins_sit_entradas(int nt, const char* pt_ent) {
    int ctx = wrapper_take(nt, "ins_sit_entradas", 3, nullptr);
    if (ctx < 1) return -1;
    DbArg args[] = {DbArg::in(2), DbArg::in(std::string_view(pt_ent, strnlen(pt_ent, kInputRecordSize)))};
    int result = 0;
    std::string error;
    int rc = exec_call(ctx, DbCall{"sqlentrada_kelvo", true, args, 2}, &result, &error);
    if (rc >= 0) {
        give_back_context(ctx, CTX_FREE);
        db_fail_count = 0;
        return result;
    }
    log_line(-1, " >>> ERRO sqlentrada_kelvo : = ORA-%ld", static_cast<long>(rc));
    log_error(nt, "%s", error.c_str());
    // A statement error leaves the connection usable; a lost connection is
    // given back failed so that the background check repairs it.
    PGconn* conn = db_context(ctx).conn;
    give_back_context(ctx, conn && PQstatus(conn) == CONNECTION_OK ? CTX_FREE : CTX_FAILED);
    if (refused_code(rc)) return rc;
    ++db_fail_count;
    return -1;
}

}  // namespace tarvo

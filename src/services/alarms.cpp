#include "services/alarms.h"

#include <cstring>
#include <string>
#include <string_view>

#include "access/data_messages.h"
#include "access/decision.h"
#include "core/log.h"
#include "core/params.h"
#include "core/codecs.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"

namespace tarvo {

namespace {

constexpr int kMaxAttempts = 5;
constexpr int kRefusedLow = -1899, kRefusedHigh = -1800;
constexpr size_t kHexPerLine = 64;  // body bytes per log line

bool refused_code(int rc) { return rc >= kRefusedLow && rc <= kRefusedHigh; }

// The body as uppercase hexadecimal, two digits per byte.
std::string body_hex(const uint8_t* body, size_t len) {
    std::string hex(len * 2, '0');
    for (size_t i = 0; i < len; ++i) {
        hex[2 * i] = nibble_to_hex(body[i] >> 4);
        hex[2 * i + 1] = nibble_to_hex(body[i] & 0x0F);
    }
    return hex;
}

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
    const char* addr = terminal_address(nt);
    report_event(1, 215, printable(std::string_view(addr, strnlen(addr, 15))) + "-" + body_hex(body, len));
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

char bit(uint8_t byte, int n) { return (byte >> n & 1) ? '1' : '0'; }

// Bit i (0 = most significant bit of bytes[0]) of a bit string.
int bit_at(const uint8_t* bytes, int i) { return bytes[i / 8] >> (7 - i % 8) & 1; }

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

int alarm_code(uint8_t kind) { return kind >= 1 && kind <= 4 ? 54 + kind : 59; }

void build_alarm_record(const char* address15, const uint8_t* body, char* out) {
    std::memcpy(out, address15, 15);
    int_to_two_digits(alarm_code(body[6]), out + 15);
    out[17] = '1';
    bytes_to_hex(body + 10, 3, out + 18);
    bytes_to_hex(body + 8, 2, out + 24);
    out[28] = nibble_to_hex(body[1] & 0x0F);
    std::memset(out + 29, ' ', 4);
}

InputItems scan_input_items(const uint8_t* body, size_t len) {
    InputItems items;
    size_t pos = kInputLongFixed;
    while (pos < len && body[pos] != 0xFF) {
        if (body[pos] == kTagInputExtension) {
            if (pos + 1 >= len) {
                items.truncated = true;
                break;
            }
            items.extension = true;
            items.extension_byte = body[pos + 1];
            pos += 2;
        } else {
            ++items.unknown_tags;
            ++pos;
        }
    }
    return items;
}

int input_form(size_t len) {
    if (len == kInputShortBody) return 0;
    return len >= kInputLongFixed ? 1 : -1;
}

void build_input_record(const char* address15, const uint8_t* body, size_t len, char* out, char* states24) {
    const bool short_form = input_form(len) == 0;
    // Positions of the date, the flags and the status byte in each form.
    const size_t flags_at = short_form ? 4 : 10;
    const size_t date_at = short_form ? 7 : 13;
    const size_t status_at = short_form ? 13 : 19;
    char* states = out + 28;
    char* flags = out + 58;
    std::memcpy(out, address15, 15);
    bytes_to_hex(body + date_at, 6, out + 15);
    out[27] = '0';
    out[57] = '0';
    for (int i = 0; i < 24; ++i) {
        if (short_form) {
            states[i] = static_cast<char>('0' + bit_at(body + 1, i));
        } else {
            int v = bit_at(body + 1, 3 * i) << 2 | bit_at(body + 1, 3 * i + 1) << 1 | bit_at(body + 1, 3 * i + 2);
            states[i] = static_cast<char>('0' + v);
        }
        flags[i] = static_cast<char>('0' + bit_at(body + flags_at, i));
    }
    if (states24) std::memcpy(states24, states, 24);
    const uint8_t status = body[status_at];
    states[24] = bit(status, 4);
    flags[24] = bit(status, 0);
    InputItems items = short_form ? InputItems{} : scan_input_items(body, len);
    if (items.extension) {
        const uint8_t x = items.extension_byte;
        std::memcpy(states + 25, (std::string{bit(x, 4), bit(x, 5)} + "00").data(), 4);
        std::memcpy(flags + 25, (std::string{bit(x, 0), bit(x, 1)} + "00").data(), 4);
    } else {
        std::memcpy(states + 25, "0000", 4);
        std::memcpy(flags + 25, "0000", 4);
    }
}

bool is_bcd(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if ((bytes[i] >> 4) > 9 || (bytes[i] & 0x0F) > 9) return false;
    return true;
}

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
    if (r.data_retry >= kMaxAttempts) {
        r.data_retry = 0;
        r.status_code = 0x7D;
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
    if (r.data_retry >= kMaxAttempts) {
        r.data_retry = 0;
        r.status_code = 0x84;
        AvisaCpbb(31, warm_start, nt, true);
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

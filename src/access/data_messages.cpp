#include "access/data_messages.h"

#include <cstring>

#include "access/access_query.h"
#include "access/successor_states.h"
#include "biometrics/recognition.h"
#include "commands/command_db.h"
#include "commands/command_states.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/codecs.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"
#include "services/block_lists.h"
#include "services/alarms.h"
#include "services/benefits.h"

namespace tarvo {

void data_start_values(int nt) {
    TerminalRecord& r = g_terminals[nt];
    r.data_frame_len = 0;
    r.after_send = nullptr;
    std::memset(r.msg.matricula, ' ', 12);
    r.data_retry = 0;
    r.data_notice_code = 0;
    r.data_notice_continuation = nullptr;
    r.data_last_db_error = 0;
    drop_person_lookup_ahead(nt);
}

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
    if (r.data_retry >= kRetryLimit) {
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

namespace tarvo {

namespace {

// The configuration lookup with the event date.
constexpr const char* kDatedConfig = "sqlcons_term_fer_tcp718";
constexpr const char* kDatedConfigWrapper = "sqlcons_term_fer_tcp7";
constexpr const char* kDatedConfigFail = "Erro na funcao sqlcons_term_fer_tcp7 OU sqlcons_term_fer_tcp718";

Worker& worker(int nt) { return g_workers[nt]; }

// One configuration lookup call: the terminal's address, the event date
// (DDMMYY) when given, and the configuration text it gives back.
struct ConfigCall {
    std::string buf;
    short ind = 0;
    std::string date;
    DbArg args[3];
    WrappedCall call;

    ConfigCall(int nt, const char* procedure, const char* wrapper, const char* fail, const char* date6)
        : date(date6 ? date6 : ""),
          call{wrapper, DbCall{procedure, true, args, date6 ? 3 : 2}, fail} {
        std::string_view addr(terminal_address(nt), strnlen(terminal_address(nt), 15));
        int n = 0;
        args[n++] = DbArg::in(addr);
        if (date6) args[n++] = DbArg::in(std::string_view(date));
        args[n++] = DbArg::out(buf, 26, &ind);
    }
    ConfigCall(const ConfigCall&) = delete;
    ConfigCall& operator=(const ConfigCall&) = delete;

    // The terminal's configuration from the call's result (the defaults when
    // it found none); the result, or -1.
    int apply(int nt, int rc) const {
        TerminalRecord& r = g_terminals[nt];
        const bool with_date = call.call.arg_count == 3;
        if (with_date) r.holiday_today = rc == 2 ? 1 : 0;
        std::memcpy(r.config, kConfigDefaults, config_at::kSize);
        if (rc < 1 || ind != 0) return -1;
        std::memcpy(r.config, buf.data(), buf.size() < config_at::kSize ? buf.size() : config_at::kSize);
        if (!with_date) r.config[config_at::kMessage] = '0';  // the message rule comes only with the date
        return rc;
    }
};

// One configuration lookup: the wrapper pattern with three context attempts.
int config_lookup(int nt, const char* procedure, const char* wrapper, const char* fail, const char* date6) {
    ConfigCall c(nt, procedure, wrapper, fail, date6);
    return c.apply(nt, run_wrapper(nt, wrapper, 3, c.call.call, nullptr, fail));
}

// The configuration lookup with the event date, and with it, in the same
// round trip, the person lookup made ahead when there is one.
int config_and_person_lookup(int nt, const char* date6) {
    WrappedCall* person = person_lookup_ahead(nt);
    int rc = 0;
    if (!person) {
        rc = sqlcons_term_fer_tcp7(nt, date6);
    } else {
        ConfigCall c(nt, kDatedConfig, kDatedConfigWrapper, kDatedConfigFail, date6);
        WrappedCall calls[] = {c.call, *person};
        run_wrappers_pipelined(nt, 3, calls, 2);
        *person = calls[1];
        rc = c.apply(nt, calls[0].ret);
    }
    settle_person_lookup_ahead(nt, rc >= 1);
    return rc;
}

char& terminal_type(int nt) { return g_terminals[nt].config[config_at::kType]; }
char& template_tech(int nt) { return g_terminals[nt].config[config_at::kTemplateTech]; }
char& skip_offline_lookup(int nt) { return g_terminals[nt].config[config_at::kSkipOfflineLookup]; }

void set_plants_default(int nt) {
    std::memcpy(g_terminals[nt].config + config_at::kPlantA, kNoPlant, config_at::kPlantSize);
    std::memcpy(g_terminals[nt].config + config_at::kPlantB, kNoPlant, config_at::kPlantSize);
}

void set_slots(int nt, Handler found, Handler not_found, Handler error) {
    TerminalRecord& r = g_terminals[nt];
    r.found_slot = found;
    r.not_found_slot = not_found;
    r.error_slot = error;
}

void go(int nt, Handler h) { worker(nt).data.handler = h; }

// The configuration lookup of "V" and "I": unknown terminal and default
// plants first, then the lookup with the event date (DDMMYY).
int config_with_event_date(int nt) {
    terminal_type(nt) = kTypeUnknown;
    set_plants_default(nt);
    char date6[7];
    bytes_to_hex(g_terminals[nt].msg.event_time + 2, 3, date6);
    date6[6] = 0;
    return config_and_person_lookup(nt, date6);
}

// "V": the badge presented online.
void route_badge(int nt) {
    metrics_decision_start(nt);
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    if (config_with_event_date(nt) < 1) {
        terminal_type(nt) = kTypeUnknown;
        template_tech(nt) = '0';
        skip_offline_lookup(nt) = '0';
    }
    log_line(nt, "Tipo do terminal = %c", terminal_type(nt));
    if (m.searchtempl > 0) {
        // The two-byte prefix (the template's 16-bit sum) is already in the buffer.
        int technology = recognition_technology(template_tech(nt));
        if (send_recognition_request(nt, m.template_buf, static_cast<size_t>(m.searchtempl) + 2, technology) < 1)
            r.msg.searchtempl = -1;
    }
    if (terminal_type(nt) == kTypeBenefit) {
        route_benefit_badge(nt);
    } else {
        set_slots(nt, post_lookup_dispatch, list_check, error_reply);
        go(nt, person_lookup);
    }
}

// "I": the registration notice.
void route_notice(int nt) {
    if (config_with_event_date(nt) < 1) terminal_type(nt) = kTypeUnknown;
    log_line(nt, "Tipo do terminal = %c", terminal_type(nt));
    if (terminal_type(nt) == kTypeBenefit) {
        route_benefit_notice(nt);
    } else {
        set_slots(nt, registration_notice_dispatch, list_check, PreparaGravaLog);
        go(nt, person_lookup);
    }
}

// Stored passages ("O", "K") at a benefit terminal: the credit states.
void route_offline_benefit(int nt) { route_benefit_offline(nt); }

// "O": a passage stored while the server was away.
void route_offline(int nt) {
    const DecodedMessage& m = g_terminals[nt].msg;
    log_line(nt, "reg off - Terminal %s", terminal_address(nt));
    terminal_type(nt) = kTypeUnknown;
    set_plants_default(nt);
    if (sqlcons_term_tcpoff(nt) < 1) {
        terminal_type(nt) = kTypeUnknown;
        template_tech(nt) = '0';
        skip_offline_lookup(nt) = '0';
    }
    log_line(nt, "Tipo do terminal = %c", terminal_type(nt));
    if (terminal_type(nt) == kTypeBenefit) {
        route_offline_benefit(nt);
        return;
    }
    set_slots(nt, offline_found, offline_recording, offline_recording);
    bool lookup = skip_offline_lookup(nt) != '1' && is_access_event(m.event_code);
    go(nt, lookup ? person_lookup : offline_recording);
}

// "K": a smartcard transaction.
void route_smartcard(int nt) {
    const DecodedMessage& m = g_terminals[nt].msg;
    set_plants_default(nt);
    sqlcons_term_tcpoff(nt);
    if (m.event_raw == 31) {
        go(nt, smartcard_state);
        return;
    }
    terminal_type(nt) = m.terminal_type;
    if (terminal_type(nt) == kTypeBenefit) {
        route_offline_benefit(nt);
        return;
    }
    set_slots(nt, smartcard_found, smartcard_state, smartcard_state);
    if (skip_offline_lookup(nt) == '1') {
        go(nt, smartcard_state);
    } else if (is_access_event(m.event_code)) {
        go(nt, person_lookup);
    } else if (m.event_code == 20) {
        go(nt, smartcard_state);
    } else if (m.lookup_first) {
        set_slots(nt, smartcard_found_second, smartcard_state, smartcard_state);
        go(nt, person_lookup);
    } else {
        go(nt, smartcard_state);
    }
}

}  // namespace

bool block_list_mode() { return block_information_on(); }

int sqlcons_term_fer_tcp7(int nt, const char* date6) {
    return config_lookup(nt, kDatedConfig, kDatedConfigWrapper, kDatedConfigFail, date6);
}

int sqlcons_term_tcpoff(int nt) {
    return config_lookup(nt, "sqlcons_term_tcpoff218", "sqlcons_term_tcpoff",
                         "Erro na funcao sqlcons_term_tcpoff2 OU sqlcons_term_tcpoff218", nullptr);
}

void data_message_router(int nt) {
    TerminalRecord& r = g_terminals[nt];
    TerminalBuffer& b = g_link[nt].data;
    Worker& w = worker(nt);
    r.msg.searchtempl = 0;
    if (b.ready != 1) {
        if (b.ready == 2) {
            w.data.run = 0;  // wait: not ready for this message yet
            return;
        }
        r.status_code = 0xAC;
        AvisaCpbb(14, warm_start, nt, true);
        return;
    }
    if (b.in_len <= 0) {
        log_line(nt, "Buffer Vazio");
        go(nt, EstRepouso);
        return;
    }
    int len = b.in_len > kLinkBufferSize ? kLinkBufferSize : b.in_len;
    const uint8_t* body = b.in_data;
    char ident = static_cast<char>(body[0]);
    r.msg.last_ident = 0;
    drop_person_lookup_ahead(nt);
    log_line(nt, "IDENTIFICADOR = %02X", static_cast<unsigned char>(ident));
    std::memcpy(r.data_frame, body, static_cast<size_t>(len));
    r.data_frame_len = len;
    DecodedMessage decoded;
    bool ok = decode_message(body, static_cast<size_t>(len), decoded);
    if (!ok && std::strchr("VIOKTy8", ident)) {
        // Too short for its fixed fields: nothing of it can be trusted.
        log_line(nt, "Mensagem %c curta demais (%d bytes)", ident, len);
        b.in_len = 0;
        go(nt, EstRepouso);
        return;
    }
    switch (ident) {
        case 'V':
            r.msg = decoded;
            r.list_flag = 0;
            block_list_start(nt);
            route_badge(nt);
            break;
        case 'I':
            r.msg = decoded;
            r.list_flag = 0;
            block_list_start(nt);
            route_notice(nt);
            break;
        case 'O':
            r.msg = decoded;
            route_offline(nt);
            break;
        case 'K':
            r.msg = decoded;
            route_smartcard(nt);
            break;
        case 'E':
            log_line(nt, "RECEBEU EMERGENCIA !!!!!!!!!!");
            alarm_setup(nt, EstRepouso);
            break;
        case 'F':
            log_line(nt, "Recebeu situacao das 24 entradas. bytes rec = %04X", len);
            input_setup(nt);
            break;
        case 'T':
            std::memcpy(r.msg.matricula, decoded.matricula, 13);
            log_line(nt, "QtdBytes Recebidos= %04x", len);
            log_line(nt, "Reg Cadast Dig - Terminal %s", terminal_address(nt));
            if (sqlcons_term_tcpoff(nt) < 1) {
                terminal_type(nt) = kTypeUnknown;
                template_tech(nt) = '0';
            }
            log_line(nt, "Tipo do terminal = %c", terminal_type(nt));
            go(nt, template_registration);
            break;
        case 'y':
            std::memcpy(r.msg.matricula, decoded.matricula, 13);
            go(nt, template_request);
            break;
        case '8':
            std::memcpy(r.msg.matricula, decoded.matricula, 13);
            go(nt, person_message_request);
            break;
        case '7':
            go(nt, free_space_report);
            break;
        case 'G':
            set_slots(nt, pending_update_found, pending_update_none, pending_update_none);
            go(nt, pending_update_request);
            break;
        case 'L':
            go(nt, meal_record);
            break;
        default:
            // Not a data message: the next turn finds the buffer empty and rests.
            b.in_len = 0;
            return;
    }
    r.data_retry = 0;
    r.reply_sent = 0;
    b.in_len = 0;
}

}  // namespace tarvo

/*
 * Routes each frame in the terminal's data link buffer. data_message_router checks that the buffer
 * is ready, copies and decodes the frame, and picks a route by its first byte. 'V' and 'I' run the
 * configuration lookup with the event date, in one round trip with any person lookup made ahead.
 * 'O', 'K' and 'T' use the offline configuration lookup, and the other identifiers go straight to
 * their own states. Before person_lookup runs, a route sets the found, not-found and error slots
 * that choose the state after it. A benefit terminal type leaves for the benefit routes instead.
 * data_start_values resets the data fields and drops any lookup made ahead.
 */
#include "access/data_messages.h"

#include <cstring>

#include "access/access_query.h"
#include "access/successor_states.h"
#include "biometrics/recognition.h"
#include "core/status_codes.h"
#include "session/command_db.h"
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
    // The matricula is blanked to 12 spaces. Byte 12 is not touched.
    std::memset(r.msg.matricula, ' ', 12);
    r.data_retry = 0;
    r.data_notice_code = 0;
    r.data_notice_continuation = nullptr;
    r.data_last_db_error = 0;
    drop_person_lookup_ahead(nt);
}

}  // namespace tarvo

namespace tarvo {

namespace {

Worker& worker(int nt) { return g_workers[nt]; }

// The configuration lookup with the event date, and with it, in the same
// round trip, the person lookup made ahead when there is one.
int config_and_person_lookup(int nt, const char* date6) {
    // The lookup made ahead uses the type from the last configuration lookup. Without one, the
    // dated configuration lookup runs alone.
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
    // Runs after every dated configuration lookup, passing whether a configuration was found. A
    // lookup made ahead with a type other than the one found is then dropped.
    settle_person_lookup_ahead(nt, rc >= 1);
    return rc;
}

char& terminal_type(int nt) { return g_terminals[nt].config[config_at::kType]; }
char& template_tech(int nt) { return g_terminals[nt].config[config_at::kTemplateTech]; }
char& skip_offline_lookup(int nt) { return g_terminals[nt].config[config_at::kSkipOfflineLookup]; }

void set_plants_default(int nt) {
    // Both plants are reset before each lookup, so a failed lookup does not leave plants from an
    // earlier message.
    std::memcpy(g_terminals[nt].config + config_at::kPlantA, kNoPlant, config_at::kPlantSize);
    std::memcpy(g_terminals[nt].config + config_at::kPlantB, kNoPlant, config_at::kPlantSize);
}

void set_slots(int nt, Handler found, Handler not_found, Handler error) {
    TerminalRecord& r = g_terminals[nt];
    // person_lookup picks its next state from these three slots.
    r.found_slot = found;
    r.not_found_slot = not_found;
    r.error_slot = error;
}

// The configuration lookup of "V" and "I": unknown terminal and default
// plants first, then the lookup with the event date (DDMMYY).
int config_with_event_date(int nt) {
    // Set first, so a failed lookup leaves the type unknown.
    terminal_type(nt) = kTypeUnknown;
    set_plants_default(nt);
    char date6[7];
    // Bytes 2 to 4 of the event time are written as six hex digits. For example, 0x25 0x12 0x24
    // gives "251224".
    bytes_to_hex(g_terminals[nt].msg.event_time + 2, 3, date6);
    date6[6] = 0;
    return config_and_person_lookup(nt, date6);
}

// "V": the badge presented online.
void route_badge(int nt) {
    metrics_decision_start(nt);
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    // When the configuration is not found, the type, template technology and skip flag fall back
    // to their defaults.
    if (config_with_event_date(nt) < 1) {
        terminal_type(nt) = kTypeUnknown;
        template_tech(nt) = '0';
        skip_offline_lookup(nt) = '0';
    }
    log_line(nt, "Tipo do terminal = %c", terminal_type(nt));
    if (m.searchtempl > 0) {
        // The two-byte prefix (the template's 16-bit sum) is already in the buffer.
        int technology = recognition_technology(template_tech(nt));
        // The length covers the template plus its two-byte prefix. A failed send marks searchtempl
        // as -1.
        if (send_recognition_request(nt, m.template_buf, static_cast<size_t>(m.searchtempl) + 2, technology) < 1)
            r.msg.searchtempl = -1;
    }
    if (terminal_type(nt) == kTypeBenefit) {
        route_benefit_badge(nt);
    } else {
        // Found goes to post_lookup_dispatch, not found to list_check and an error to error_reply.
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
        // When the notice's lookup fails, the passage is still recorded, without evaluation.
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
    // Any outcome of the lookup other than found leads to offline recording.
    set_slots(nt, offline_found, offline_recording, offline_recording);
    // The person is looked up only for an access event, and only when the skip flag is not '1'.
    bool lookup = skip_offline_lookup(nt) != '1' && is_access_event(m.event_code);
    go(nt, lookup ? person_lookup : offline_recording);
}

// "K": a smartcard transaction.
void route_smartcard(int nt) {
    const DecodedMessage& m = g_terminals[nt].msg;
    set_plants_default(nt);
    // The lookup's result is ignored here. The terminal type is then taken from the message
    // itself.
    sqlcons_term_tcpoff(nt);
    // Raw event 31 goes to smartcard_state before the type is considered.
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
        // An event that asks for a lookup first uses the second found slot.
        set_slots(nt, smartcard_found_second, smartcard_state, smartcard_state);
        go(nt, person_lookup);
    } else {
        go(nt, smartcard_state);
    }
}

}  // namespace

void data_message_router(int nt) {
    TerminalRecord& r = g_terminals[nt];
    TerminalBuffer& b = g_link[nt].data;
    Worker& w = worker(nt);
    r.msg.searchtempl = 0;
    // ready 2 keeps the buffer and stops this worker's turn. Any value other than 1 or 2 sends the
    // terminal-gone notice and a warm start.
    if (b.ready != 1) {
        if (b.ready == 2) {
            w.data.run = 0;  // wait: not ready for this message yet
            return;
        }
        r.status_code = status::kTerminalGone;
        AvisaCpbb(notice::kTerminalGone, warm_start, nt, true);
        return;
    }
    if (b.in_len <= 0) {
        log_line(nt, "Buffer Vazio");
        go(nt, EstRepouso);
        return;
    }
    // The frame length is capped at the link buffer size.
    int len = b.in_len > kLinkBufferSize ? kLinkBufferSize : b.in_len;
    const uint8_t* body = b.in_data;
    char ident = static_cast<char>(body[0]);
    r.msg.last_ident = 0;
    // Dropped before the frame is used, so no lookup made ahead serves a message other than its
    // own.
    drop_person_lookup_ahead(nt);
    log_line(nt, "IDENTIFICADOR = %02X", static_cast<unsigned char>(ident));
    std::memcpy(r.data_frame, body, static_cast<size_t>(len));
    r.data_frame_len = len;
    DecodedMessage decoded;
    bool ok = decode_message(body, static_cast<size_t>(len), decoded);
    // Only these identifiers need their decoded fields. The others go on even when decoding fails.
    if (!ok && std::strchr("VIOKTy8", ident)) {
        // Too short for its fixed fields: nothing of it can be trusted.
        log_line(nt, "Mensagem %c curta demais (%d bytes)", ident, len);
        b.in_len = 0;
        go(nt, EstRepouso);
        return;
    }
    switch (ident) {
        case 'V':
            // Only 'V', 'I', 'O' and 'K' replace the whole decoded message. 'T', 'y' and '8' copy
            // only the 13-byte matricula.
            r.msg = decoded;
            // The list flag is cleared and the block list started before the route, for both 'V'
            // and 'I'.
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
    // Every handled identifier resets the retry count and the reply mark and empties the buffer.
    // The default case has already emptied it and returned.
    r.data_retry = 0;
    r.reply_sent = 0;
    b.in_len = 0;
}

}  // namespace tarvo

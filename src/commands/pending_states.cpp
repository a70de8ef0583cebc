// The pending-list states: the three list commands with their answers, and
// the terminal's own list messages "7" (free space), "8" (a person's text
// message), "G" (the pending update of one stored record) and its "H".
#include <cstdio>
#include <cstring>

#include "commands/command_frames.h"
#include "core/status_codes.h"
#include "commands/command_states.h"
#include "commands/pending_lists.h"
#include "commands/pending_states.h"
#include "core/codecs.h"
#include "core/log.h"
#include "core/params.h"
#include "link/slots.h"
#include "link/worker.h"
#include "services/field_table.h"
#include "session/access_steps.h"
#include "session/data_process.h"

namespace tarvo {

namespace {

constexpr int kPendingUpdateTries = 2;  // pendon002 updates tried before going on
constexpr int kListAnswerTries = 2;     // recordings of a list answer before the command is released

Worker& worker(int nt) { return g_workers[nt]; }

// Big-endian 16-bit value at byte at, or 0 when the frame is too short; e.g. bytes 01 2C give 300.
int be16(const uint8_t* f, int len, int at) { return at + 1 < len ? (f[at] << 8) | f[at + 1] : 0; }

// The selector atu_pendon002 expects for the command in progress: offline '0', cleaning '2', and
// every other kind online '1'.
char list_selector(const CommandState& c) {
    switch (c.kind) {
        case KIND_PENDING_OFFLINE: return '0';
        case KIND_CLEANING: return '2';
        default: return '1';
    }
}

// The list command's end: nothing is recorded in the command table.
void release_list(int nt) {
    g_commands[nt].report_retry = 0;
    release_silently(nt);
}

// A list the server cannot put in a frame: the database is told which entry
// (carga '9', livre = entry number, 0 for the list as a whole) so that it can
// set that entry aside instead of offering it again, and nothing is sent.
void refuse_list(int nt, int result) {
    CommandState& c = g_commands[nt];
    // kBadListCount stands for the whole list (entry 0); otherwise the builder's -(k+1) becomes
    // entry number k+1.
    int entry = result == kBadListCount ? 0 : -result;
    log_line(nt, "Lista de pendencias %c invalida, entrada %d: nao enviada (%s)", list_selector(c), entry,
             terminal_address(nt));
    atu_pendon002(nt, list_selector(c), '9', entry, 0);
    release_list(nt);
}

void list_frame_ready(int nt, int len) {
    CommandState& c = g_commands[nt];
    if (len < 0) {
        refuse_list(nt, len);
        return;
    }
    // A frame was built: the answer must start with 'l', resends start again from zero,
    // list_timeout runs if the exchange outlasts the command time-out, and once the frame is sent
    // the command process arms the answer timer.
    c.frame_len = len;
    c.structure[0] = '6';
    c.expected_action = 'l';
    c.resend = 0;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), list_timeout);
    worker(nt).command.handler = send_command_frame;
    c.next_state = arm_answer_timer;
}

// The answer, when it is a list answer: the list it names (the table the
// terminal loaded, "0" to "3") in *selector and its load result digit in
// *carga.
bool valid_list_answer(const CommandState& c, int min_len, char* selector, char* carga) {
    // An answer is rejected when it is shorter than min_len, is marked not implemented, or is not
    // an 'l' frame.
    if (c.frame_len < min_len || is_not_implemented(c.frame, c.frame_len) || c.frame[0] != 'l') return false;
    // A table byte above 3 names no list.
    if (c.frame[1] > 3) return false;
    *selector = static_cast<char>('0' + c.frame[1]);
    uint8_t b = c.frame[2];
    // The load result may arrive as a raw value 0 to 9 or as an ASCII digit; both become '0' to
    // '9', e.g. byte 4 and byte '4' both give '4'.
    if (b <= 9) b = static_cast<uint8_t>(b + '0');
    if (b < '0' || b > '9') return false;
    *carga = static_cast<char>(b);
    return true;
}

void record_list_answer(int nt, char selector, char carga, int livre, int livre_aux, int failure_status,
                        int limit) {
    CommandState& c = g_commands[nt];
    // Each call is one try. A failed recording keeps the command and counts the try, so the same
    // state runs again; after limit failures the terminal gets failure_status, the command is
    // released and the last database error is reported.
    if (c.retry < limit) {
        int rc = atu_pendon002(nt, selector, carga, livre, livre_aux);
        if (rc != 0) {
            ++c.retry;
            c.last_db_error = rc;
            return;
        }
        c.retry = 0;
        release_list(nt);
        return;
    }
    g_terminals[nt].status_code = static_cast<uint8_t>(failure_status);
    c.retry = 0;
    release_list(nt);
    report_status_error(nt, kEventError, c.last_db_error);
}

// The data process sends its frame and goes on with `after`; the data timer
// watches the send.
void send_data_reply(int nt, Handler after) {
    TerminalRecord& r = g_terminals[nt];
    r.after_send = after;
    // The data timer runs for the command time-out; reply_timeout handles a send that does not
    // finish in that time.
    start_timeout(nt, data_timer_row(nt), command_timer_seconds(nt), reply_timeout);
    worker(nt).data.handler = send_data_frame;
}

void rest(int nt) {
    g_terminals[nt].awaiting_action = 0;
    worker(nt).data.handler = EstRepouso;
}

// An empty search_id marks that no update is pending; online_pending_answer checks it before
// confirming anything.
void clear_update(PendingLists& p) {
    p.search_id[0] = 0;
    p.new_id.clear();
    p.campos.clear();
    p.valores.clear();
    p.identif.clear();
    p.resend = 0;
}

}  // namespace

// ---- The list commands ----

void list_online_command(int nt) {
    const PendingLists& p = g_pending[nt];
    log_line(nt, "Lista NS = %s", p.online_ns.c_str());
    log_line(nt, "Lista Id = %s", p.online_id.c_str());
    // The builder's result, a length or a negative error, goes straight to list_frame_ready, which
    // refuses the list when it is negative.
    list_frame_ready(nt, build_online_list(p, g_commands[nt].frame, sizeof g_commands[nt].frame));
}

void list_offline_command(int nt) {
    const PendingLists& p = g_pending[nt];
    log_line(nt, "Lista NS = %s", p.offline_ns.c_str());
    log_line(nt, "Lista Cp = %s", p.offline_cpo.c_str());
    log_line(nt, "Lista Id = %s", p.offline_id.c_str());
    list_frame_ready(nt, build_offline_list(p, g_commands[nt].frame, sizeof g_commands[nt].frame));
}

void list_cleaning_command(int nt) {
    const PendingLists& p = g_pending[nt];
    log_line(nt, "Lista NS = %s", p.clean_ns.c_str());
    log_line(nt, "Lista Id = %s", p.clean_id.c_str());
    list_frame_ready(nt, build_cleaning_list(p, g_commands[nt].frame, sizeof g_commands[nt].frame));
}

void list_timeout(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "Lista de pendencias nao enviada a tempo");
    // A time-out is recorded with load result '3' and both counts 1; the result is not checked, so
    // the command is released whether or not the recording succeeded.
    atu_pendon002(nt, list_selector(c), '3', 1, 1);
    release_list(nt);
}

void GravaRespPendencia(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "GravaRespPendencia");
    char selector = list_selector(c);
    char carga = '1';
    // The defaults are the command's own selector and '1'; a valid answer overwrites them with the
    // table and load result it names.
    bool valid = valid_list_answer(c, 5, &selector, &carga);
    if (!valid) {
        if (c.retry == 0) log_line(nt, "Resposta de lista invalida (%s)", terminal_address(nt));
        // An invalid answer is recorded against the command's own list as load result '1', with
        // its own status if even that cannot be recorded.
        record_list_answer(nt, list_selector(c), '1', 0, 0, status::kBadListAnswerNotRecorded, kListAnswerTries);
        return;
    }
    // Recorded for the list the terminal says it loaded.
    record_list_answer(nt, selector, carga, be16(c.frame, c.frame_len, 3), 0, status::kListAnswerNotRecorded, kListAnswerTries);
}

void GravaRespLimpeza(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "GravaRespLimpeza");
    // Whichever table the answer names, it answers the cleaning list.
    char named = '2';
    char carga = '2';
    // A cleaning answer needs 7 bytes: the 16-bit counts at bytes 3 and 5 become livre and
    // livre_aux.
    bool valid = valid_list_answer(c, 7, &named, &carga);
    if (!valid) {
        if (c.retry == 0) log_line(nt, "Resposta de lista invalida (%s)", terminal_address(nt));
        // An invalid cleaning answer is recorded as load result '2' with livre 0 and livre_aux 1.
        record_list_answer(nt, '2', '2', 0, 1, status::kListAnswerNotRecorded, kListAnswerTries);
        return;
    }
    record_list_answer(nt, '2', carga, be16(c.frame, c.frame_len, 3), be16(c.frame, c.frame_len, 5), status::kListAnswerNotRecorded,
                       kListAnswerTries);
}

// ---- The terminal's list messages ----

void free_space_report(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const uint8_t* f = r.data_frame;
    const int len = r.data_frame_len;
    // Message 7 needs at least the 16-bit free count at bytes 1 and 2; a shorter one is dropped
    // and the data process rests.
    if (len < 3) {
        log_line(nt, "Mensagem 7 curta demais (%d bytes, %s)", len, terminal_address(nt));
        r.data_retry = 0;
        rest(nt);
        return;
    }
    int livre = be16(f, len, 1);
    // The second count at bytes 3 and 4 is optional and defaults to 1.
    int livre_aux = len >= 5 ? be16(f, len, 3) : 1;
    // A failed update returns with the state unchanged, so the next call tries again; after
    // kPendingUpdateTries failures the report is dropped and the process rests anyway.
    if (r.data_retry < kPendingUpdateTries) {
        log_line(nt, "Tentativa Atualizacao pendon002");
        if (atu_pendon002(nt, '3', '5', livre, livre_aux) != 0) {
            ++r.data_retry;
            return;
        }
    }
    r.data_retry = 0;
    rest(nt);
}

void person_message_request(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const int len = r.data_frame_len;
    // A message is looked up only when the request has at least 8 bytes, bit 0 of byte 7 is set,
    // and the retry limit is not reached; otherwise the frame is echoed unchanged.
    if (len >= 8 && (r.data_frame[7] & 1) && r.data_retry < kRetryLimit) {
        std::string message;
        int rc = proc_mat_mens(nt, r.msg.matricula, message);
        // Found: '8', 1, then the text padded with spaces to 32 bytes, 34 bytes in all.
        if (rc == 1) {
            r.data_frame[0] = '8';
            r.data_frame[1] = 1;
            std::memset(r.data_frame + 2, ' ', 32);
            std::memcpy(r.data_frame + 2, message.data(), message.size() < 32 ? message.size() : 32);
            r.data_frame_len = 34;
        } else if (rc == 0) {
            r.data_frame[0] = '8';
            r.data_frame[1] = 0;
            r.data_frame_len = 2;
        } else {
            // Database error or no free context: counted, and the same state runs again.
            ++r.data_retry;
            return;
        }
    }
    // Otherwise the message goes back as it came.
    r.data_retry = 0;
    send_data_reply(nt, EstRepouso);
}

void pending_update_request(int nt) {
    TerminalRecord& r = g_terminals[nt];
    PendingLists& p = g_pending[nt];
    const uint8_t* f = r.data_frame;
    const int len = r.data_frame_len;
    // Past the retry limit the request is answered by the error slot, or by the no-update reply
    // when no error slot is set.
    if (r.data_retry >= kRetryLimit) {
        r.data_retry = 0;
        worker(nt).data.handler = r.error_slot ? r.error_slot : pending_update_none;
        return;
    }
    // Only the first try decodes the message; retries reuse the search id and serial already
    // stored in g_pending.
    if (r.data_retry == 0) {
        // A G message needs 12 bytes: the identifier in bytes 1 to 7 and the serial in bytes 8 to
        // 11; byte 12, when present, is the event flag.
        if (len < 12) {
            log_line(nt, "Mensagem G curta demais (%d bytes, %s)", len, terminal_address(nt));
            clear_update(p);
            rest(nt);
            return;
        }
        clear_update(p);
        update_search_id(f + 1, g_settings.valdh != 0, p.search_id);
        if (g_settings.valdh != 0) log_line(nt, "teste ////resultado FINAL IDENTIFR = %s", p.search_id);
        std::memcpy(p.serial_bytes, f + 8, 4);
        uint32_t serial = (uint32_t{f[8]} << 24) | (uint32_t{f[9]} << 16) | (uint32_t{f[10]} << 8) | f[11];
        // Serial bytes 00 00 01 2C give "0000000300"; every 32-bit value has at most 10 digits, so
        // it fits the 11-byte buffer.
        std::snprintf(p.serial, sizeof p.serial, "%010u", serial);
        p.event_flag = len > 12 ? f[12] : 0;
    }
    int rc = sqller_atupendon2(nt);
    // lookup_result keeps the result for whichever state runs next.
    r.lookup_result = rc;
    if (rc >= 1) {
        log_line(nt, "CAMPOS = %s", p.campos.c_str());
        log_line(nt, "VALORES = %s", p.valores.c_str());
        log_line(nt, "IDENTIF = %s", p.identif.c_str());
        // A found_slot or not_found_slot set on the record takes the place of the default next
        // state.
        worker(nt).data.handler = r.found_slot ? r.found_slot : pending_update_found;
    } else if (rc == 0) {
        worker(nt).data.handler = r.not_found_slot ? r.not_found_slot : pending_update_none;
    } else {
        ++r.data_retry;
    }
}

void pending_update_found(int nt) {
    TerminalRecord& r = g_terminals[nt];
    PendingLists& p = g_pending[nt];
    FieldBlock blocks[kMaxFieldBlocks];
    int count = split_field_blocks(p.campos, p.valores, blocks, kMaxFieldBlocks);
    // The new identifier must be exactly 14 digits to become bytes 1 to 7 of the reply.
    bool id_ok = p.new_id.size() == 14 && p.new_id.find_first_not_of("0123456789") == std::string::npos;
    uint8_t* out = r.data_frame;
    int bytes = -1, bad_field = -1;
    // Only the first field block is encoded; build_field_block writes at byte 12 and from byte 21
    // on, with the rest of the frame as its limit.
    if (count >= 1 && id_ok)
        bytes = build_field_block(p.campos, p.valores, blocks[0], count == 1, out + 12, out + 21,
                                  sizeof r.data_frame - 21, &bad_field);
    // An update that cannot be encoded is answered as if none were pending, and that reply also
    // clears it.
    if (bytes < 0) {
        log_line(nt, "Atualizacao pendente nao codificavel (campo %d, identificador %s): %s", bad_field,
                 p.new_id.c_str(), terminal_address(nt));
        pending_update_none(nt);
        return;
    }
    out[0] = 'G';
    digits_to_bcd(p.new_id.data(), 7, out + 1);
    std::memcpy(out + 8, p.serial_bytes, 4);
    // The length is the encoded bytes plus the 21-byte head.
    r.data_frame_len = bytes + 21;
    log_line(nt, "Atualizacao pendencia online ..Num Serial %s", p.serial);
    send_data_reply(nt, g_access_steps.action_report);
}

void pending_update_none(int nt) {
    TerminalRecord& r = g_terminals[nt];
    PendingLists& p = g_pending[nt];
    uint8_t* out = r.data_frame;
    out[0] = 'G';
    std::memcpy(out + 1, p.serial_bytes, 4);
    // No-update reply: 'G', the 4 serial bytes echoed back, then the 12-character marker, 17 bytes
    // in all.
    std::memcpy(out + 5, "SEMPENDENCIA", 12);
    r.data_frame_len = 17;
    log_line(nt, "Atualizacao SEM pendencia online ..Num Serial %s", p.serial);
    clear_update(p);
    send_data_reply(nt, EstRepouso);
}

void online_pending_answer(int nt) {
    TerminalRecord& r = g_terminals[nt];
    PendingLists& p = g_pending[nt];
    const uint8_t* f = r.data_frame;
    const int len = r.data_frame_len;
    if (r.data_retry >= kRetryLimit) {
        r.status_code = status::kPendingAccessTableFailed;
        AvisaCpbb(notice::kAccessTableFailed, warm_start, nt, true);
        return;
    }
    // An H answer needs 6 bytes, a response value 0 to 9 in byte 1, and a pending update;
    // otherwise it is dropped.
    if (len < 6 || f[1] > 9 || p.search_id[0] == 0) {
        log_line(nt, "Resposta H sem atualizacao pendente ou curta demais (%d bytes, %s)", len,
                 terminal_address(nt));
        r.data_retry = 0;
        rest(nt);
        return;
    }
    log_line(nt, "Tentativa atualizacao pendon001");
    // Byte 1 becomes the response character; bytes 2 and 3 and bytes 4 and 5 become the two
    // counts.
    int rc = sqlins_pendon007(nt, static_cast<char>(f[1] + '0'), be16(f, len, 2), be16(f, len, 4));
    if (rc == 0) {
        log_line(nt, "Atualizacao pendon001 ok");
        r.data_retry = 0;
        clear_update(p);
        rest(nt);
        return;
    }
    // No free context: counted against kRetryLimit, and reaching that limit fails the access
    // table.
    if (rc == 1) {
        ++r.data_retry;
        return;
    }
    // -1, or a result the confirmation does not know: tried again, a bounded
    // number of times.
    if (++p.resend <= 5) return;
    // Only clear_update resets resend, so the count runs across calls: failures 1 to 5 return and
    // try again, and the sixth raises kAccessTableRefused.
    r.status_code = status::kAccessTableRefused;
    AvisaCpbb(notice::kAccessTableFailed, warm_start, nt, true);
}

}  // namespace tarvo

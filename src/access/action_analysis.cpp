/*
 * Handles what follows a reply "Y" and the registration notice "I". PrepRecAcaoKelvo arms the
 * wait, and AnaliseAcaoKelvo then reads the terminal's next frame: a 'W' action report, a '}'
 * template request or an 'H' pending answer. Any other frame leads to the unexpected-answer
 * notice. For "I", route_notice makes registration_notice_dispatch the found slot of
 * person_lookup. The dispatch may run the substitute lookup through notice_substitute_found, then
 * reaches ProcessaRegS_Ret, which packs the applied checks into eval_status1 and eval_status2.
 * PreparaGravaLog turns those into an access code and an event code. All state passes through
 * g_terminals[nt] and its decoded message, and each state picks the next one with go.
 */
#include "access/action_analysis.h"

#include <cstring>

#include "access/access_query.h"
#include "access/data_messages.h"
#include "access/decision.h"
#include "access/passage_log.h"
#include "core/person_record.h"
#include "core/status_codes.h"
#include "session/rules.h"
#include "access/secondary_lookups.h"
#include "access/successor_states.h"
#include "commands/command_states.h"
#include "core/log.h"
#include "core/codecs.h"
#include "link/frames.h"
#include "link/slots.h"
#include "link/worker.h"

namespace tarvo {

using namespace person_at;

namespace {

// Flags B of "I": which checks the terminal applied.
enum : int { CHECK_AREA_LEVEL = 0, CHECK_LEAVE = 1, CHECK_VALIDITY = 2, CHECK_GROUPS = 3, CHECK_WINDOW = 4,
             CHECK_RESTRICTION = 5, CHECK_AREA_UPDATE = 6, CHECK_GROUP_WINDOW = 7 };

// A check counts as applied when its byte in applied_checks is nonzero. ProcessaRegS_Ret does not
// evaluate a check the terminal did not apply, and notice_access_code never refuses on one.
bool applied(const DecodedMessage& m, int check) { return m.applied_checks[check] != 0; }

// Clears both data retry counters whenever a frame is accepted as the expected answer, so later
// failures are counted from zero.
void reset_retries(TerminalRecord& r) {
    r.data_retry = 0;
    r.data_retry2 = 0;
}

}  // namespace

// The reply timer is 60 when bit 0 of the command capability is clear; otherwise it is the
// command's own timeout. AnaliseAcaoKelvo becomes the after-send state, and PrxDadosCod waits for
// the terminal's next data.
void PrepRecAcaoKelvo(int nt) {
    log_line(nt, "PrepRecAcaoKelvo");
    TerminalRecord& r = g_terminals[nt];
    r.awaiting_action = 1;
    start_reply_timer(nt, (g_commands[nt].capability & 1) == 0 ? 60 : g_commands[nt].command_timeout);
    r.after_send = AnaliseAcaoKelvo;
    go(nt, PrxDadosCod);
}

void AnaliseAcaoKelvo(int nt) {
    log_line(nt, "AnaliseAcaoKelvo");
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    const uint8_t* f = r.data_frame;
    // An empty frame gives ident 0, which falls through to the unexpected-answer notice at the
    // end.
    const char ident = r.data_frame_len > 0 ? static_cast<char>(f[0]) : 0;
    // The event code takes bits from f[1] and f[8], so a 'W' needs at least 9 bytes. A shorter one
    // is only logged below and treated as unexpected.
    if (ident == 'W' && r.data_frame_len >= 9) {
        // Empties the link's data buffer because this frame has been consumed here.
        g_link[nt].data.in_len = 0;
        m.event_code = event_code(f[1] & 0x7F, f[8] & 0x3F);
        log_line(nt, "Transacao %d", m.event_code);
        reset_retries(r);
        // A non-access event is only logged. An access event updates the table only when the
        // lookup found the person, that is, when lookup_result is at least 1.
        if (!is_access_event(m.event_code)) {
            log_line(nt, "Transacao %d, Num Reg %d", m.event_code, r.lookup_result);
            go(nt, GravaLog);
        } else {
            go(nt, r.lookup_result < 1 ? GravaLog : AtualizaTabela);
        }
        return;
    }
    // With template flag 2, a '}' is answered by another 'Y' carrying template set 3 of the person
    // record. The wait for the action report then starts again through PrepRecAcaoKelvo.
    if (ident == '}' && m.template_flag == 2) {
        r.data_frame[0] = 'Y';
        std::memcpy(r.data_frame + 1, r.person + kTemplateSet3, kTemplateSetSize);
        // The reply length is one ident byte plus one template set.
        r.data_frame_len = 1 + kTemplateSetSize;
        send_reply(nt, PrepRecAcaoKelvo);
        return;
    }
    if (ident == 'H') {
        log_line(nt, "Kelvo responde atualizacao pendencia online");
        g_link[nt].data.in_len = 0;
        reset_retries(r);
        go(nt, online_pending_answer);
        return;
    }
    if (ident == 'W') log_line(nt, "Mensagem W curta demais (%d bytes)", r.data_frame_len);
    // Every other frame ends here, including a short 'W' and a '}' without template flag 2. The
    // terminal is notified and returns to rest.
    AvisaCpbb(notice::kUnexpectedAnswer, EstRepouso, nt, true);
}

// ---- Registration notices ----

void registration_notice_dispatch(int nt) {
    // Runs as the found slot of the notice's person lookup. It turns the low nibble of the
    // person's situation byte into lookup_status, and only status 0 is evaluated later.
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    r.lookup_status = static_cast<uint8_t>(r.person[kSituation] & 0x0F);
    switch (r.lookup_status) {
        // Situations 0, 1 and 6 keep their value. Situations 2 and 3 both become 1, so a '3' is
        // treated the same as a '2'.
        case 0: case 1: case 6:
            go(nt, ProcessaRegS_Ret);
            break;
        case 2: case 3:
            r.lookup_status = 1;
            go(nt, ProcessaRegS_Ret);
            break;
        case 4:
            // For situation 4, a validity_compare result of 0 means the person is evaluated with
            // status 0. Any other result replaces the matricula with the record's 12-character
            // substitute, and the lookup runs again for the substitute.
            if (validity_compare(nt, m.event_time, r.person + kValidity) == 0) {
                r.lookup_status = 0;
                go(nt, ProcessaRegS_Ret);
            } else {
                std::memcpy(m.matricula, r.person + kSubstitute, 12);
                m.matricula[12] = 0;
                // person_lookup picks its next state from these slots. If the substitute is not
                // found, or the lookup fails, the passage is recorded with status 4 still set.
                r.found_slot = notice_substitute_found;
                r.not_found_slot = PreparaGravaLog;
                r.error_slot = PreparaGravaLog;
                go(nt, person_lookup);
            }
            break;
        default:
            r.lookup_status = 1;
            // Any other situation is recorded with status 1, and none of the checks is evaluated.
            go(nt, PreparaGravaLog);
            break;
    }
}

void notice_substitute_found(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // Maps the substitute's situation to a status: 2 becomes 0, 3 becomes 1, 6 stays 6 and any
    // other value becomes 1. For example, a substitute whose low nibble is 3 gives status 1.
    uint8_t s = static_cast<uint8_t>(r.person[kSituation] & 0x0F);
    if (s == 2 || s == 3)
        r.lookup_status = static_cast<uint8_t>(s - 2);
    else if (s == 6)
        r.lookup_status = 6;
    else
        r.lookup_status = 1;
    go(nt, PreparaGravaLog);
}

void notice_not_registered(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // Level 99 tells PreparaGravaLog not to read a level from the record. It also makes
    // notice_access_code skip the area-level rule.
    r.lookup_status = r.list_flag ? 0 : 2;
    r.person_level = 99;
    go(nt, PreparaGravaLog);
}

void ProcessaRegS_Ret(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    char* person = r.person;
    const uint8_t* t = m.event_time;
    r.message_shown = 0;
    r.meal_first = 0;
    r.prepared_message_flag = 0;
    // The message count is read from two ASCII digits of the record.
    r.message_count = static_cast<uint8_t>(two_digits_to_int(person + kMessageCount));
    // valid and group_ok start at 1, so a check that was not applied never refuses.
    int valid = 1, group_ok = 1, group_outside = 0, window_violation = 0, on_leave = 0, restriction = 0;
    uint8_t status2_vehicle = 0;
    bool break_violation = false;
    if (r.lookup_status == 0) {
        // Only the checks the terminal says it applied.
        if (m.break_check) {
            // break_evaluation runs only under rule '1' on a nonzero weekday. Otherwise the
            // break_check value sent by the terminal is tested as it stands.
            if (person[kBreakRule] == '1' && m.weekday != 0)
                m.break_check = break_evaluation(person, r.regisha, t, m.direction, r.config[config_at::kBreakEntry], r.config[config_at::kBreakExit]);
            // A break violation needs all four bits 1 to 4 of break_check (mask 0x1E) to be set.
            break_violation = (m.break_check & 0x1E) == 0x1E;
        }
        if (applied(m, CHECK_RESTRICTION)) restriction = person[kRestriction] == '1';
        // Cleared first, so the rest-between-days check sees only the window matched for this
        // event.
        r.matched = MatchedWindow{};
        if (applied(m, CHECK_WINDOW) && m.weekday != 0 && window_class_applies(r.config[config_at::kType], person)) {
            window_violation = weekly_window_check(person, m.weekday, event_minute_of_day(t), &r.matched);
            if (!window_violation && person[kRestRuleFlag] == '1')
                window_violation = rest_between_work_days(nt, person, t, r.matched);
        }
        if (applied(m, CHECK_LEAVE) && person[kLeaveCheck] != '0') on_leave = leave_check(person, t);
        if (applied(m, CHECK_GROUPS)) {
            // With group check '0', no group is checked: the passage group is copied from plant A
            // of the terminal configuration.
            if (person[kGroupCheck] == '0') {
                std::memcpy(person + kPassageGroup, r.config + config_at::kPlantA, kGroupSize);
            } else {
                int g = group_checks(nt, false, "GRUPOS AUXILIARES ");
                // A group_checks result of 2 counts as accepted but outside. group_ok becomes 1,
                // and bit 1 of eval_status2 is set instead.
                if (g == 2) {
                    g = 1;
                    group_outside = 1;
                }
                group_ok = g;
            }
        }
        if (applied(m, CHECK_VALIDITY) && person[kValidityCheck] != '0')
            valid = validity_compare(nt, t, person + kValidity);
        if (m.function_check) {
            r.function_ok = ver_fncmat(nt, m.matricula, m.function_key);
            // A -1 from ver_fncmat counts as not ok, so notice_access_code refuses with 35.
            if (r.function_ok == -1) r.function_ok = 0;
        }
        // "99" is then read by PreparaGravaLog as the person level, and notice_access_code skips
        // the area-level comparison.
        if (applied(m, CHECK_AREA_LEVEL) && person[kAreaControl] == '0' && group_ok)
            std::memcpy(person + kAreaLevel, "99", 2);
        if (m.vehicle_present) {
            char validity[11] = "          ";
            char blocked = '0';
            int found = proc_mat_veic(nt, m.matricula, m.vehicle_id, validity, &blocked);
            log_line(nt, "AchouVeic = %d", found);
            // Vehicle bits of eval_status2: 0x10 when the vehicle is not found, 0x04 when its
            // validity compares as 0, and 0x08 when it is blocked.
            if (found < 1) {
                status2_vehicle |= 0x10;
            } else {
                if (validity_compare(nt, t, validity) == 0) status2_vehicle |= 0x04;
                if (blocked == '1') status2_vehicle |= 0x08;
            }
        }
    }
    // When status is not 0, the byte is 0x30 plus list_flag*8 plus status; for example, status 2
    // without a list gives 0x32. When status is 0, the bits are: 7 break, 6 leave, 5 valid, 4
    // group ok, 3 list and 2 window. A valid, group-ok person with nothing else set gives 0x30.
    r.eval_status1 = static_cast<uint8_t>(r.lookup_status != 0
                                              ? 0x30 + r.list_flag * 8 + r.lookup_status
                                              : ((break_violation ? 0x80 : 0) | on_leave << 6 | valid << 5 |
                                                 (group_ok & 1) << 4 | r.list_flag << 3 | window_violation << 2));
    r.eval_status2 = r.lookup_status != 0
                         ? 0
                         : static_cast<uint8_t>(status2_vehicle | group_outside << 1 | restriction);
    // The person's message is prepared when the rule gives 3, or when it gives 0 or 2 with a
    // nonzero count. message_shown is set only in the second case.
    int c = message_date_rule(person, t);
    if (((c == 0 || c == 2) && r.message_count > 0) || c == 3) {
        if (c != 3) r.message_shown = 1;
        r.prepared_message_flag = 1;
        std::memcpy(r.prepared_message, person + kMessageText, 32);
        r.prepared_message[32] = 0;
    }
    go(nt, PreparaGravaLog);
    log_line(nt, "ProcessaRegS_Ret...Num Reg %d", r.lookup_result);
}

namespace {

// The access code of a registration notice: the first rule that applies.
uint8_t notice_access_code(int nt) {
    // A status other than 0 maps straight to a code. For status 0, the refusal rules are tried in
    // order and the first that applies wins; 16 ends the list when none applies.
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    switch (r.lookup_status) {
        case 0: break;
        case 1: return 6;
        case 2: return 4;
        case 3: return 5;
        default: return 16;
    }
    const uint8_t s1 = r.eval_status1, s2 = r.eval_status2;
    if (r.list_flag) return 16;
    if (applied(m, CHECK_VALIDITY) && !(s1 & 0x20)) return 17;
    if (applied(m, CHECK_GROUPS) && !(s1 & 0x10)) return 3;
    if (applied(m, CHECK_AREA_LEVEL) && r.person_level != 99) {
        // For example, a person at level 2 needs terminal level 3 with direction 0 and terminal
        // level 2 with direction 1.
        if (m.direction == 0 && m.terminal_level != r.person_level + 1) return 8;
        if (m.direction == 1 && m.terminal_level != r.person_level) return 9;
    }
    if (applied(m, CHECK_WINDOW) && (s1 & 0x04)) return 1;
    // The break refusal applies only while break_check is still nonzero.
    if ((s1 & 0x80) && m.break_check) return 19;
    if (applied(m, CHECK_LEAVE) && (s1 & 0x40)) return 20;
    if (applied(m, CHECK_RESTRICTION) && (s2 & 0x01)) return 28;
    if (applied(m, CHECK_GROUP_WINDOW) && (s2 & 0x02)) return 29;
    if (m.function_check && r.function_ok == 0) return 35;
    if (m.wants_password) {
        uint8_t stored[3];
        // The stored 3 password bytes are unscrambled and written as 6 hex characters. These are
        // compared with exactly 6 typed characters, so no terminator is needed.
        unscramble_password(r.person + kPassword, stored);
        char digits[6];
        bytes_to_hex(stored, 3, digits);
        if (std::memcmp(digits, m.typed_password, 6) != 0) return 12;
    }
    if (m.vehicle_present) {
        // Vehicle refusals in order: validity 37, blocked 38, not found 36.
        if (s2 & 0x04) return 37;
        if (s2 & 0x08) return 38;
        if (s2 & 0x10) return 36;
    }
    return 16;
}

}  // namespace

void PreparaGravaLog(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    log_line(nt, "PreparaGravaLog");
    log_line(nt, "Kelvo numero: %d", nt);
    // A person who was not found has no level of their own (99, set by the
    // not-registered state); the record then still holds an earlier person's.
    if (r.lookup_result > 0 && r.lookup_status != 2) r.person_level = two_digits_to_int(r.person + kAreaLevel);
    // The access code and the low 6 bits of event_sub select the event code from the table. A
    // table value of 0xFF is replaced by event 30.
    r.access_code = notice_access_code(nt);
    uint8_t code = event_table_value(r.access_code, m.event_sub & 0x3F);
    m.event_code = code == 0xFF ? 30 : code;
    log_line(nt, "Codigo de Acesso %d", r.access_code);
    if (!is_access_event(m.event_code)) {
        if (r.lookup_result >= 1) log_line(nt, "Unlock OK!!!");
        go(nt, GravaLog);
        return;
    }
    reset_retries(r);
    // The table is updated only when the person was found. Otherwise, or for a non-access event,
    // the passage is only logged.
    go(nt, r.lookup_result < 1 ? GravaLog : AtualizaTabela);
}

}  // namespace tarvo

/*
 * Carries one terminal's passage through its recording states, each handed on with go() and all
 * sharing g_terminals[nt]. An online passage runs AtualizaTabela, which updates the person
 * record's passage, area, meal, message and history fields and writes the access table, then
 * GravaLog, which writes the passage record and answers the terminal. An offline "O" registration
 * runs offline_found, reg_off, then offline_table or offline_credit, then offline_recording. A
 * state that cannot finish returns without a go(), counting r.data_retry toward kRetryLimit, where
 * a notice ends it.
 */
#include "access/passage_log.h"

#include <cstring>
#include <string>
#include <string_view>

#include "access/access_query.h"
#include "access/data_messages.h"
#include "access/decision.h"
#include "core/person_record.h"
#include "core/status_codes.h"
#include "session/rules.h"
#include "commands/command_states.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/params.h"
#include "core/codecs.h"
#include "link/frames.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"
#include "services/benefits.h"

namespace tarvo {

using namespace person_at;

namespace {

// An "I" (registration notice) passage takes its data from the decoded message; any other passage
// has a "W" action report in data_frame, which callers parse again each time.
bool notice_passage(const TerminalRecord& r) { return r.msg.last_ident == 'I'; }
bool restaurant(const TerminalRecord& r) { return r.config[config_at::kType] == kTypeRestaurant; }

// The passage time (packed hour, minute, day, month, year) of the passage
// being recorded: the "I"'s event time, or the "W" bytes 2-6.
void passage_time(const TerminalRecord& r, uint8_t* time5) {
    if (notice_passage(r)) {
        std::memcpy(time5, r.msg.event_time, 5);
    } else {
        ActionReport w;
        parse_action_report(r.data_frame, static_cast<size_t>(r.data_frame_len), w);
        std::memcpy(time5, w.time, 5);
    }
}

// Last passage date and time, and the tag in Regisnovo 27-28.
void write_last_passage(TerminalRecord& r, const uint8_t* time5) {
    // Date from bytes 2-4 (day, month, year) and time from bytes 0-1 (hour, minute), each byte
    // becoming two hex characters.
    bytes_to_hex(time5 + 2, 3, r.person + kLastPassageDate);
    bytes_to_hex(time5, 2, r.person + kLastPassageTime);
    bytes_to_hex(&r.msg.tag_fa, 1, r.regisnovo + regisnovo_at::kPassageTag);
}

void write_last_terminal(TerminalRecord& r, int nt) {
    // Blanked first, so an address shorter than 15 characters leaves trailing blanks; the field
    // gets no NUL.
    std::memset(r.person + kLastTerminal, ' ', 15);
    const char* addr = terminal_address(nt);
    std::memcpy(r.person + kLastTerminal, addr, strnlen(addr, 15));
}

// One run of the access-table write with the retry rules: true when written
// (the caller goes on), false when the state is to run again or has ended in
// a notice. history_only writes the history alone.
bool write_access_table(int nt, bool history_only) {
    TerminalRecord& r = g_terminals[nt];
    // data_retry counts busy and unexpected answers across runs of the state; at the limit it is
    // reset and the notice ends the passage.
    if (r.data_retry >= kRetryLimit) {
        r.data_retry = 0;
        r.status_code = status::kAccessTableNotWritten;
        AvisaCpbb(notice::kAccessTableFailed, warm_start, nt, true);
        return false;
    }
    // history_only goes to at_tab_acesso with true; otherwise novo_at_tab_acesso writes the whole
    // table row.
    int rc = history_only ? at_tab_acesso(nt, true) : novo_at_tab_acesso(nt);
    if (rc == 0) return true;
    if (rc == -1) {
        // A refusal (-1) is counted separately in data_retry2, which has its own notice with
        // kAccessTableRefused.
        if (++r.data_retry2 >= kRetryLimit) {
            r.data_retry2 = 0;
            r.status_code = status::kAccessTableRefused;
            AvisaCpbb(notice::kAccessTableFailed, warm_start, nt, true);
        }
        return false;
    }
    // -3 (busy) and any other answer: another try on the next turn, counted
    // so that an answer that never changes still ends in the notice.
    ++r.data_retry;
    return false;
}

// The acknowledgement after the passage was committed: "Z", or for a
// registration notice "J" with its access code and the prepared message.
void acknowledge(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    // Clears the waiting flag and the link's input, then builds the reply in data_frame over the
    // parsed report, so every parse of the "W" must come before this.
    r.awaiting_action = 0;
    g_link[nt].data.in_len = 0;
    r.data_retry = 0;
    count_passage(nt, false);
    uint8_t* f = r.data_frame;
    if (!notice_passage(r)) {
        f[0] = 'Z';
        r.data_frame_len = 1;
    } else {
        const bool captured = m.searchtempl > 0;
        int n = 0;
        // Frame length: 4 bytes, plus 32 with a prepared message, plus 6 when captured; both give
        // 42.
        f[n++] = 'J';
        f[n++] = r.access_code;
        f[n++] = captured ? 0x02 : 0x00;
        f[n++] = r.prepared_message_flag ? 1 : 0;
        if (r.prepared_message_flag) {
            std::memcpy(f + n, r.prepared_message, 32);
            n += 32;
        }
        if (captured) {
            // The matricula digits go as six BCD bytes after the optional message.
            digits_to_bcd(m.matricula, 6, f + n);
            n += 6;
        }
        r.data_frame_len = n;
    }
    send_reply(nt, EstRepouso);
}

// One write with one immediate retry: true when written.
template <class Write>
bool write_twice(Write&& write) {
    // The second call runs only when the first does not return 0.
    return write() == 0 || write() == 0;
}

}  // namespace

// ---- Access-table update ----

void AtualizaTabela(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    char* person = r.person;
    log_line(nt, "Atualiza Tabela...");
    uint8_t t[5];
    passage_time(r, t);
    const bool notice = notice_passage(r);
    // A "W" report's exit flag overrides the message's direction below.
    int direction = m.direction;
    if (notice) {
        write_last_passage(r, t);
        // For a notice the area level is updated only when check 6 was applied.
        if (m.applied_checks[6]) write_passage_area_level(person, m.terminal_level, direction);
    } else {
        ActionReport w;
        parse_action_report(r.data_frame, static_cast<size_t>(r.data_frame_len), w);
        direction = w.exit;
        write_last_passage(r, t);
        // 99h is "no area control" and stays so on exit.
        if (w.area_level == 0x99)
            std::memcpy(person + kAreaLevel, "99", 2);
        else
            write_passage_area_level(person, bcd_byte_value(w.area_level), direction);
    }
    // A person of kind '4' whose level-zero-refuses flag is '1' and whose area level is now 0 gets
    // situation '1'.
    if (person[kLevelZeroRefuses] == '1' && two_digits_to_int(person + kAreaLevel) == 0 && person[kPersonKind] == '4')
        person[kSituation] = '1';
    benefit_bookkeeping(nt);
    // Only a restaurant entry (direction 0) sets the last meal: date in 6 characters, time at
    // offset 6.
    if (restaurant(r) && direction == 0) {
        bytes_to_hex(t + 2, 3, person + kLastMeal);
        bytes_to_hex(t, 2, person + kLastMeal + 6);
    }
    if (r.message_shown) {
        int count = two_digits_to_int(person + kMessageCount);
        // One shown message takes one off the count, never below zero: "05" becomes "04", "00"
        // stays "00".
        int_to_two_digits(count > 0 ? count - 1 : 0, person + kMessageCount);
        r.message_shown = 0;
    }
    PassageDateTime when = passage_date_time(t);
    if (notice) {
        // A notice only ORs the direction into the break bits; the history is updated for "W"
        // reports alone.
        m.break_check |= static_cast<uint8_t>(direction);
    } else {
        HistoryInputs in;
        in.break_bits = m.break_check;
        in.meal_bits = r.meal_interval;
        in.direction = direction;
        in.extra_rule = r.config[config_at::kExtra] == '1';
        in.passage = when;
        if (!break_occurrence(person, m.weekday, t, in.occurrence_start, in.occurrence_end)) {
            // Without a break occurrence both bounds become ten '0' characters; the 11-byte copy
            // also brings the NUL.
            std::memcpy(in.occurrence_start, "0000000000", 11);
            std::memcpy(in.occurrence_end, "0000000000", 11);
        }
        update_history(person, r.regisha, r.regisnovo, in);
    }
    write_last_terminal(r, nt);
    std::memcpy(person + kPassageGroup, r.config + config_at::kPlantA, kGroupSize);
    std::memcpy(person + kPassagePlant, r.config + config_at::kPlantB, kGroupSize);
    update_area_level_slot(r.regisha, person, g_settings.tempoantid, when);
    // A failed write leaves the state unchanged so it runs again, unless the write ended in a
    // notice.
    if (!write_access_table(nt, false)) return;
    log_line(nt, "Atualizou Matrícula...");
    // The credit log is written only after the table write succeeded.
    if (restaurant(r) && direction == 0 && is_access_event(m.event_code)) {
        CreditReference ref = credit_log_reference(t, m.tag_fa);
        at_credlog(nt, m.matricula, ref.data(), 0);
    }
    // Reset so that GravaLog starts its own retry count from zero.
    r.data_retry = 0;
    go(nt, GravaLog);
}

// ---- Passage log ----

void GravaLog(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    log_line(nt, "GravaLog");
    const char* addr = terminal_address(nt);
    PassageFields fields;
    if (notice_passage(r)) {
        fields = registration_passage_fields(m, addr);
    } else {
        ActionReport w;
        parse_action_report(r.data_frame, static_cast<size_t>(r.data_frame_len), w);
        fields = action_passage_fields(w, m, addr);
    }
    PassageRecord record = build_passage_record(fields);
    DocumentRecord document{};
    // The document record is built from the record's matricula, which starts at byte 1.
    if (m.card_present)
        document = build_document_record(record.data() + 1, m.card_data, m.extra_present, m.extra_data);
    // Checked after building and before writing: at the limit the passage ends in the notice
    // without an acknowledgement.
    if (r.data_retry >= kRetryLimit) {
        r.data_retry = 0;
        r.status_code = status::kPassageNotStored;
        AvisaCpbb(notice::kPassageNotStored, warm_start, nt, true);
        return;
    }
    log_line(nt, "matricula = %.12s", record.data() + 1);
    // With a card the record and document go through grava_bloco_docs; otherwise one passage entry
    // goes through write_entries.
    bool written = m.card_present ? write_twice([&] { return grava_bloco_docs(nt, record, document); })
                                  : write_twice([&] { return write_entries(nt, {passage_entry(record)}, 0); });
    // Each failed pair of writes counts once; the state runs again on the next turn.
    if (!written) {
        ++r.data_retry;
        return;
    }
    acknowledge(nt);
}

// ---- Offline registrations ----

void offline_found(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    // The low nibble of the situation character: '4' (0x34) gives 4.
    r.lookup_status = static_cast<uint8_t>(r.person[kSituation] & 0x0F);
    // Status 4 looks the substitute matricula up again: found goes to reg_off, not found and error
    // to offline_table.
    if (r.lookup_status == 4) {
        std::memcpy(m.matricula, r.person + kSubstitute, kMatriculaSize);
        // Terminates the matricula at 12 characters.
        m.matricula[12] = 0;
        r.found_slot = reg_off;
        r.not_found_slot = offline_table;
        r.error_slot = offline_table;
        go(nt, person_lookup);
        return;
    }
    go(nt, reg_off);
}

void reg_off(int nt) {
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "Reg off , E_S = %d", r.msg.direction);
    // Clears lookup_status, so the skip on statuses 2 and 3 in the next state does not apply here.
    r.lookup_status = 0;
    r.data_retry = 0;
    r.reply_sent = 0;
    // Restaurant entries (direction 0) go through the meal credit; all others through the access
    // table.
    go(nt, restaurant(r) && r.msg.direction == 0 ? offline_credit : offline_table);
}

namespace {

// The "O" passage time (bytes 7-11) and its date-time DDMMYYHHMM.
void offline_time(const TerminalRecord& r, uint8_t* time5, char* when11) {
    std::memset(time5, 0, 5);
    // A frame shorter than 12 bytes cannot hold bytes 7-11; the time stays all zero.
    if (r.data_frame_len >= 12) std::memcpy(time5, r.data_frame + 7, 5);
    bytes_to_hex(time5 + 2, 3, when11);
    bytes_to_hex(time5, 2, when11 + 6);
    when11[10] = 0;
}

// The passage is not earlier than the person's last one.
bool not_earlier_than_last(const TerminalRecord& r, const char* when11) {
    // An equal date-time counts as not earlier, so it still moves the person.
    return compare_date_time(text_date_time(when11), text_date_time(r.person + kLastPassageDate)) >= 0;
}

// A newer offline passage becomes the person's last one, without area control.
void offline_moves_person(TerminalRecord& r, int nt, const uint8_t* time5) {
    write_last_passage(r, time5);
    // "99" marks the level as outside area control.
    std::memcpy(r.person + kAreaLevel, "99", 2);
    write_last_terminal(r, nt);
}

// A RegisHA slot brought forward to the passage when it is older.
void bring_forward(char* regis_ha, int slot, const PassageDateTime& when) {
    DateTime old_value = text_date_time(regis_ha + slot);
    // Offset 36 is the entry slot and 48 the exit slot; 12 characters are copied only when the
    // passage is later.
    if (compare_date_time(old_value, text_date_time(when.data())) < 0) std::memcpy(regis_ha + slot, when.data(), 12);
}

}  // namespace

void offline_table(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // Statuses 2 and 3 skip the table update and go straight to the recording.
    if (r.lookup_status == 2 || r.lookup_status == 3) {
        r.data_retry = r.data_retry2 = 0;
        go(nt, offline_recording);
        return;
    }
    uint8_t t[5];
    char when[11];
    offline_time(r, t, when);
    PassageDateTime passage = passage_date_time(t);
    bool newer = not_earlier_than_last(r, when);
    if (newer) offline_moves_person(r, nt, t);
    if (meal_interval_rule_applies(r.config[config_at::kRest], r.regisnovo) || extra_window_rule_applies(r.config[config_at::kExtra], r.regisnovo))
        bring_forward(r.regisha, r.msg.direction == 0 ? 36 : 48, passage);
    update_area_level_slot(r.regisha, r.person, g_settings.tempoantid, passage);
    // An older passage writes the history alone; a newer one writes the whole row.
    if (!write_access_table(nt, !newer)) return;
    r.data_retry = r.data_retry2 = 0;
    go(nt, offline_recording);
}

void offline_credit(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    if (r.lookup_status == 2 || r.lookup_status == 3) {
        r.data_retry = r.data_retry2 = 0;
        go(nt, offline_recording);
        return;
    }
    uint8_t t[5];
    char when[11];
    offline_time(r, t, when);
    r.debtor = 0;
    CreditReference ref = credit_log_reference(t, m.tag_fa);
    // Meal bookkeeping happens only when the credit log was written; otherwise debtor stays 0.
    if (at_credlog(nt, m.matricula, ref.data(), 0) == 0) {
        int w = meal_window_index(r.person, event_minute_of_day(t));
        r.meal_window = static_cast<uint8_t>(w);
        // No meal window at the event minute makes the person a debtor.
        if (w == kNoMealWindow) {
            r.debtor = 1;
        } else {
            if (not_earlier_than_last(r, when)) offline_moves_person(r, nt, t);
            char mode = r.person[kMealMode];
            // Modes '1' and '2' count credit per window: "03" becomes "02"; "00" makes a debtor.
            if (mode == '1' || mode == '2') {
                char* allowed = r.person + kMealWindows + kMealEntrySize * w;
                int credit = two_digits_to_int(allowed);
                if (credit > 0) {
                    --credit;
                    log_line(nt, "Novo Credito = %d", credit);
                    int_to_two_digits(credit, allowed);
                } else {
                    r.debtor = 1;
                }
            }
            // The last meal moves forward only, or is set when the field is blank.
            if (compare_date_time(text_date_time(when), text_date_time(r.person + kLastMeal)) > 0 ||
                r.person[kLastMeal] == ' ')
                std::memcpy(r.person + kLastMeal, when, 10);
            // Best effort: a table that cannot be written does not hold the passage back.
            for (r.data_retry = 0; r.data_retry < kRetryLimit;) {
                int rc = at_tab_acesso(nt, false);
                if (rc == 0) break;
                // -1 and -3 are retried up to kRetryLimit; 0 or any other answer stops the loop,
                // and the result is not checked.
                if (rc == -1 || rc == -3) ++r.data_retry;
                else break;
            }
            r.data_retry = 0;
        }
    }
    log_line(nt, "Dev_credito = %d", r.debtor);
    // Record kind '4' when no meal window matched, '3' when the credit ran out.
    if (r.debtor) offline_debtor_record(nt, r.meal_window == kNoMealWindow ? '4' : '3');
    go(nt, offline_recording);
}

void offline_recording(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    OfflinePassage o;
    // A frame too short for its fields is logged and dropped with no reply.
    if (!offline_passage_fields(r.data_frame, static_cast<size_t>(r.data_frame_len), m, terminal_address(nt), o)) {
        log_line(nt, "Mensagem O curta demais (%d bytes)", r.data_frame_len);
        go(nt, EstRepouso);
        return;
    }
    PassageRecord record = build_passage_record(o.fields);
    if (r.data_retry >= kRetryLimit) {
        r.data_retry = 0;
        r.status_code = status::kOfflinePassageNotStored;
        AvisaCpbb(notice::kPassageNotStored, warm_start, nt, true);
        return;
    }
    bool written;
    if (o.card_present) {
        DocumentRecord document =
            build_document_record(record.data() + 1, o.card_data, o.extra_present, o.extra_data);
        // The document record's first byte is forced to '0' for offline passages.
        document[0] = '0';
        written = write_twice([&] { return grava_off_doc(nt, record, document); });
    } else {
        // Without a card, grava_off_auto gets the terminal's skip-offline-lookup setting.
        written = write_twice([&] { return grava_off_auto(nt, record, r.config[config_at::kSkipOfflineLookup]); });
    }
    if (!written) {
        ++r.data_retry;
        return;
    }
    r.awaiting_action = 0;
    g_link[nt].data.in_len = 0;
    r.data_frame[0] = 'Z';
    r.data_frame_len = 1;
    r.data_retry = 0;
    // Counted as an offline passage, then answered with "Z".
    count_passage(nt, true);
    send_reply(nt, EstRepouso);
}

}  // namespace tarvo

/*
 * Charges benefit credits for passages through a chain of states passed with go. The online path
 * runs while the terminal waits for a reply; the offline path handles stored passages. Router
 * hooks choose the list and set three continuation slots, so benefit_query serves both paths. The
 * per-terminal BenefitState carries the record, the counts and the reply flags from state to
 * state. A passage is acknowledged only after its 'T' record is written; repeated failures end the
 * connection through give_up. A credit-log entry, keyed by matricula and passage time, stops a
 * resent passage from being charged twice. Restaurant terminals get debtor records through
 * benefit_bookkeeping.
 */
#include "services/benefits.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/codecs.h"
#include "core/log.h"
#include "core/person_record.h"
#include "core/status_codes.h"
#include "core/terminal.h"
#include "link/worker.h"
#include "oratcp/db.h"
#include "services/block_lists.h"
#include "session/command_record.h"
#include "session/data_process.h"
#include "session/passage_records.h"
#include "session/passage_store.h"

namespace tarvo {

namespace {

// One BenefitState per terminal row, indexed by nt. init_benefit_tables creates the table, and
// benefit() checks the bound before each use.
std::unique_ptr<BenefitState[]> g_benefits;
int g_benefit_count = 0;

// Views at most max characters and stops earlier at a NUL, for fixed-width fields that may have no
// terminator.
std::string_view text(const char* s, size_t max) { return std::string_view(s, strnlen(s, max)); }

// These are the three continuations benefit_query chooses from by its answer. The router hooks set
// them so that the online and offline paths share that one state.
void set_slots(int nt, Handler found, Handler not_found, Handler error) {
    TerminalRecord& r = g_terminals[nt];
    r.found_slot = found;
    r.not_found_slot = not_found;
    r.error_slot = error;
}

void continue_with(int nt, Handler slot) { go(nt, slot ? slot : EstRepouso); }

// The passage being charged: time (hour, minute, day, month, year), the
// seconds byte and the extra byte of the passage record. Online from the
// action report (its seconds come with the query), offline from "O" or "K".
struct PassageTime {
    uint8_t time5[5] = {};
    // 0x99 remains only when a 'K' frame is shorter than 8 bytes; the other frames take tag_fa.
    uint8_t seconds = 0x99;
    uint8_t extra = 0;
};

// Each field is read only when the frame is long enough, so a short frame leaves zeros. Online,
// the five time bytes are at f[2..6] and extra at f[9]. A 'K' frame has hour and minute at
// f[2..3], seconds at f[4], the date at f[5..7] and extra at f[10]. Other offline frames have the
// time at f[7..11] and extra at f[14].
PassageTime passage_time(int nt, bool online) {
    const TerminalRecord& r = g_terminals[nt];
    const uint8_t* f = r.data_frame;
    const int len = r.data_frame_len;
    PassageTime p;
    if (online) {
        p.seconds = r.msg.tag_fa;
        if (len >= 7) std::memcpy(p.time5, f + 2, 5);
        if (len >= 10) p.extra = f[9];
    } else if (r.msg.last_ident == 'K') {
        if (len >= 8) {
            p.time5[0] = f[2];
            p.time5[1] = f[3];
            p.seconds = f[4];
            std::memcpy(p.time5 + 2, f + 5, 3);
        }
        if (len >= 11) p.extra = f[10];
    } else {
        p.seconds = r.msg.tag_fa;
        if (len >= 12) std::memcpy(p.time5, f + 7, 5);
        if (len >= 15) p.extra = f[14];
    }
    return p;
}

// The reference is passed with the matricula to sqlins_credlog, so the use of one passage is
// looked up by its own time and seconds.
CreditReference reference_of(const PassageTime& p) { return credit_log_reference(p.time5, p.seconds); }

// Ends the terminal's connection after repeated failures: the passage is not
// acknowledged, so the terminal keeps it and sends it again.
void give_up(int nt, uint8_t status, int notice) {
    // Both retry counters are cleared so the next passage starts from zero. AvisaCpbb carries the
    // notice and goes on with warm_start.
    TerminalRecord& r = g_terminals[nt];
    r.data_retry = 0;
    r.data_retry2 = 0;
    r.status_code = status;
    AvisaCpbb(notice, warm_start, nt, true);
}

// The one-byte 'Z' frame is the acknowledgement. The link's pending input is dropped and the
// counters are cleared before the reply, which ends in EstRepouso.
void acknowledge(int nt) {
    TerminalRecord& r = g_terminals[nt];
    r.awaiting_action = 0;
    g_link[nt].data.in_len = 0;
    r.data_frame[0] = 'Z';
    r.data_frame_len = 1;
    r.data_retry = 0;
    r.data_retry2 = 0;
    send_reply(nt, EstRepouso);
}

// One write with one immediate retry: true when written.
template <class Write>
bool write_twice(Write&& write) {
    // Any non-zero return counts as a failure; the second call runs only after a failed first one.
    return write() == 0 || write() == 0;
}

int credit_count(const BenefitState& b) {
    // Credits are two ASCII digits at record[12..13], written by cons_tab_acesso_benef; for
    // example, "05" gives 5. Anything else counts as 0, which sends the passage to the debtor
    // record.
    if (b.record[12] < '0' || b.record[12] > '9' || b.record[13] < '0' || b.record[13] > '9') return 0;
    return two_digits_to_int(b.record + 12);
}

// The terminal's list; *failed when the database could not be asked.
void list_lookup(int nt, bool defaults, bool* found, bool* failed = nullptr) {
    // With defaults, a missing list becomes "Beneficio" with index "24"; without defaults, both
    // are emptied. A failed call also reads as not found, so only *failed tells the two apart.
    BenefitState& b = benefit(nt);
    char name[16] = {}, index[4] = {};
    int rc = lista_beneficio(nt, terminal_address(nt), name, index, failed);
    if (found) *found = rc != 0;
    if (rc != 0) {
        std::memcpy(b.list_name, name, sizeof name);
        std::memcpy(b.list_index, index, sizeof index);
    } else if (defaults) {
        std::memcpy(b.list_name, "Beneficio", 10);
        std::memcpy(b.list_index, "24", 3);
    } else {
        b.list_name[0] = 0;
        b.list_index[0] = 0;
    }
}

// The credit update, online or offline.
void credit_update(int nt, bool online) {
    TerminalRecord& r = g_terminals[nt];
    BenefitState& b = benefit(nt);
    if (r.data_retry >= kRetryLimit) {
        // The list stayed busy: the person has passed, so the passage is
        // logged without the credit (the passage log counts its own tries).
        log_line(nt, "Credito nao descontado: lista ocupada");
        r.data_retry = 0;
        r.data_retry2 = 0;
        go(nt, online ? benefit_passage_log : offline_benefit_recording);
        return;
    }
    PassageTime p = passage_time(nt, online);
    CreditReference ref = reference_of(p);
    int rc = charge_benefit(nt, b.list_index, b.record, r.msg.matricula, ref.data());
    log_line(nt, "Retorno de atualizacao BENEFICIO = %d", rc);
    // rc 0 goes on to the passage record and -2 to the debtor record. -1 is a failed call: it is
    // counted in data_retry2 and ends the connection at the limit. A count below its limit returns
    // without moving on, so the state runs again.
    switch (rc) {
        case 0:
            r.data_retry = 0;
            r.data_retry2 = 0;
            go(nt, online ? benefit_passage_log : offline_benefit_recording);
            return;
        case -2:
            // Nothing left to charge (spent at another terminal meanwhile).
            r.data_retry = 0;
            b.result_code = 0;
            // Offline, result 0 with exhausted 0 makes offline_benefit_table write status '0'.
            b.exhausted = online ? 1 : 0;
            go(nt, online ? benefit_debtor_online : offline_benefit_table);
            return;
        case -1:
            if (++r.data_retry2 >= kRetryLimit) give_up(nt, status::kBenefitCreditFailed, notice::kAccessTableFailed);
            return;
        default:
            ++r.data_retry;  // -3 busy and any other answer: counted, then again, then logged uncharged
            return;
    }
}

void passage_log(int nt, bool online) {
    // The record is 'T' plus 84 characters, 85 bytes written without the NUL. Success counts the
    // passage (offline when !online) and acknowledges it. A failed pair of writes is counted; at
    // kRetryLimit the connection ends with the passage unacknowledged.
    TerminalRecord& r = g_terminals[nt];
    const BenefitState& b = benefit(nt);
    log_line(nt, online ? "GravaLogBenef" : "GravaLogOffBenef");
    if (r.data_retry >= kRetryLimit) {
        give_up(nt, online ? status::kBenefitPassageNotStored : status::kBenefitOfflinePassageNotStored, notice::kPassageNotStored);
        return;
    }
    PassageTime p = passage_time(nt, online);
    char block[1 + 84 + 1];
    block[0] = 'T';
    build_benefit_passage(r.msg.matricula, p.time5, p.seconds, r.msg.event_code, r.msg.direction,
                          terminal_address(nt), p.extra, online, b.list_name, block + 1);
    block[85] = 0;
    if (!write_twice([&] { return grava_bloco_col(nt, block, 85, 0); })) {
        ++r.data_retry;
        return;
    }
    count_passage(nt, !online);
    acknowledge(nt);
}

}  // namespace

void init_benefit_tables(int slots) {
    // At least one row is made, so benefit() has a table even when asked for none.
    g_benefit_count = slots > 0 ? slots : 1;
    g_benefits = std::make_unique<BenefitState[]>(static_cast<size_t>(g_benefit_count));
}

BenefitState& benefit(int nt) {
    // Every caller is a handler of a terminal in the table: a row outside it
    // is a fault in the code, and terminals must never share one record.
    if (!g_benefits || nt < 0 || nt >= g_benefit_count) {
        log_error(-1, "Tabela de beneficios sem a linha %d (%d linhas)", nt, g_benefit_count);
        std::abort();
    }
    return g_benefits[nt];
}

// ---- Router hooks ----

void route_benefit_badge(int nt) {
    // A terminal with no list is charged against the default list. A found person goes through the
    // minimum-time check before the reply; not found and error reply at once.
    list_lookup(nt, true, nullptr);
    log_line(nt, "Tabela %s", benefit(nt).list_name);
    set_slots(nt, benefit_minimum_time, benefit_reply, benefit_reply);
    go(nt, benefit_query);
}

void route_benefit_notice(int nt) {
    // Every answer goes straight to the reply, skipping the minimum-time check.
    list_lookup(nt, true, nullptr);
    log_line(nt, "Tabela %s", benefit(nt).list_name);
    set_slots(nt, benefit_reply, benefit_reply, benefit_reply);
    go(nt, benefit_query);
}

void route_benefit_offline(int nt) {
    // Found goes to the offline charge; not found and error go to the debtor record. data_retry2
    // is cleared for offline_benefit_list, which counts failed lookups in it.
    set_slots(nt, offline_benefit_credit, offline_benefit_table, offline_benefit_table);
    g_terminals[nt].data_retry2 = 0;
    go(nt, offline_benefit_list);
}

void offline_benefit_list(int nt) {
    TerminalRecord& r = g_terminals[nt];
    bool found = false, failed = false;
    list_lookup(nt, false, &found, &failed);
    if (failed) {
        // Unknown whether the passage is to be charged: not acknowledged
        // until the database answers.
        if (++r.data_retry2 >= kRetryLimit) give_up(nt, status::kDebtorNotStored, notice::kPassageNotStored);
        return;
    }
    r.data_retry2 = 0;
    // Only an access event on a terminal with a found list is checked for a credit. Any other
    // passage gets a list name of 15 spaces and is recorded uncharged.
    if (found && is_access_event(r.msg.event_code)) {
        go(nt, offline_benefit_query);
        return;
    }
    std::memset(benefit(nt).list_name, ' ', 15);
    benefit(nt).list_name[15] = 0;
    go(nt, offline_benefit_recording);
}

// ---- States ----

void benefit_query(int nt) {
    // record[0..11] takes the matricula, and record[12..13] take the credits from
    // cons_tab_acesso_benef. lowered is cleared so that offline_benefit_credit lowers the count
    // once per passage.
    TerminalRecord& r = g_terminals[nt];
    BenefitState& b = benefit(nt);
    DecodedMessage& m = r.msg;
    std::memcpy(b.record, m.matricula, 12);
    b.record[14] = 0;
    b.lowered = 0;
    log_line(nt, "  ***** Estou em consulta beneficio *******");
    if (r.data_retry >= kRetryLimit) {
        // Given up: the reply or the debtor record that follows counts its
        // own tries.
        r.data_retry = 0;
        b.result_code = 3;
        b.exhausted = 0;
        continue_with(nt, r.error_slot);
        return;
    }
    b.position[0] = 0;
    int rc = cons_tab_acesso_benef(nt, b.list_index, m.matricula);
    log_line(nt, "Retorno de consulta BENEFICIO = %d", rc);
    // A positive answer is found (result 0). -2 is not found: the matricula is restored from
    // matricula_orig (result 2). -3 means the credit is spent, with exhausted set only on entry.
    // -4 is counted in data_retry until the error slot. Any other answer is counted in
    // query_failures until kLookupFailed is sent.
    if (rc > 0) {
        b.query_failures = 0;
        b.result_code = 0;
        b.exhausted = 0;
        continue_with(nt, r.found_slot);
    } else if (rc == -2) {
        b.query_failures = 0;
        std::memcpy(m.matricula, m.matricula_orig, 12);
        b.result_code = 2;
        b.exhausted = 0;
        continue_with(nt, r.not_found_slot);
    } else if (rc == -3) {
        b.query_failures = 0;
        if (m.direction == 0) {
            b.exhausted = 1;
            log_line(nt, "CREDITO ESGOTADO !");
        } else {
            b.exhausted = 0;
            log_line(nt, "SAIDA DE BENEFICIO COM CREDITO ESGOTADO  !");
        }
        b.result_code = 0;
        continue_with(nt, r.not_found_slot);
    } else if (rc == -4) {
        b.query_failures = 0;
        b.result_code = 3;
        ++r.data_retry;
    } else if (++b.query_failures >= kRetryLimit) {
        b.query_failures = 0;
        r.status_code = status::kBenefitConsultFailed;
        AvisaCpbb(notice::kLookupFailed, warm_start, nt, true);
    }
}

void benefit_minimum_time(int nt) {
    // The check runs only on entry. minimum_time, bit 3 of the reply status, is set only when
    // lim_min_tempo answers 0.
    TerminalRecord& r = g_terminals[nt];
    BenefitState& b = benefit(nt);
    const DecodedMessage& m = r.msg;
    b.minimum_time = 0;
    if (m.direction == 0) {
        // Date (day, month, year) then hour and minute of the query.
        uint8_t order[5] = {m.event_time[2], m.event_time[3], m.event_time[4], m.event_time[0], m.event_time[1]};
        char when[11];
        bytes_to_hex(order, 5, when);
        when[10] = 0;
        if (lim_min_tempo(nt, m.matricula, when, 1) == 0) b.minimum_time = 1;
    }
    go(nt, benefit_reply);
}

void benefit_reply(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const BenefitState& b = benefit(nt);
    log_line(nt, "Resposta beneficio");
    uint8_t* f = r.data_frame;
    // Builds the six-byte 'Y' frame: the status byte from benefit_status_byte, then four fixed
    // bytes.
    f[0] = 'Y';
    f[1] = benefit_status_byte(b.minimum_time, b.exhausted, b.result_code);
    f[2] = 0x80;
    f[3] = 0x00;
    f[4] = 0x00;
    f[5] = 0x90;
    r.data_frame_len = 6;
    send_reply(nt, benefit_wait_action);
}

void benefit_wait_action(int nt) {
    log_line(nt, "PrepRecAcaoBenef");
    TerminalRecord& r = g_terminals[nt];
    r.awaiting_action = 1;
    // The wait is 60 unless bit 0 of the terminal's capability is set, in which case it is
    // command_timeout. after_send sends the next frame to benefit_action_report.
    start_reply_timer(nt, (g_commands[nt].capability & 1) == 0 ? 60 : g_commands[nt].command_timeout);
    r.after_send = benefit_action_report;
    go(nt, PrxDadosCod);
}

void benefit_action_report(int nt) {
    TerminalRecord& r = g_terminals[nt];
    BenefitState& b = benefit(nt);
    DecodedMessage& m = r.msg;
    const uint8_t* f = r.data_frame;
    log_line(nt, "AnaliseAcaoBenef");
    // A frame under 9 bytes, or one that is not 'W', ends here with kUnexpectedAnswer.
    if (r.data_frame_len < 9 || f[0] != 'W') {
        AvisaCpbb(notice::kUnexpectedAnswer, EstRepouso, nt, true);
        return;
    }
    g_link[nt].data.in_len = 0;
    // The event code comes from the low seven bits of f[1] and the low six bits of f[8]. Bit 7 of
    // f[1] is the direction, where 0 is entry. Exits and non-access events are recorded without a
    // charge.
    m.event_code = event_code(f[1] & 0x7F, f[8] & 0x3F);
    m.direction = static_cast<uint8_t>(f[1] >> 7);
    log_line(nt, "Transacao %d", m.event_code);
    if (m.direction != 0 || !is_access_event(m.event_code)) {
        go(nt, benefit_passage_log);
        return;
    }
    // A passage sent again after a lost acknowledgement was charged already.
    PassageTime p = passage_time(nt, true);
    CreditReference ref = reference_of(p);
    int used = benefit_use_recorded(nt, m.matricula, ref.data());
    // A failed look is counted in data_retry2; at the limit the connection ends.
    if (used < 0) {
        if (++r.data_retry2 >= kRetryLimit) give_up(nt, status::kBenefitCreditFailed, notice::kAccessTableFailed);
        return;
    }
    r.data_retry = 0;
    r.data_retry2 = 0;
    if (used > 0) {
        log_line(nt, "Credito ja usado nesta passagem");
        go(nt, benefit_passage_log);
        return;
    }
    int count = credit_count(b);
    if (count <= 0) {
        go(nt, benefit_debtor_online);
        return;
    }
    // The count is lowered before the charge, so "05" becomes "04". The database then receives the
    // count left after this use.
    int_to_two_digits(count - 1, b.record + 12);
    go(nt, benefit_credit_update);
}

void benefit_credit_update(int nt) { credit_update(nt, true); }

void benefit_debtor_online(int nt) {
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "DevedorBenefOn");
    // Writes a debtor record with status '1'. A failed pair of writes is counted and retried,
    // ending the connection at the limit; after a write, the passage is recorded.
    if (r.data_retry >= kRetryLimit) {
        give_up(nt, status::kBenefitPassageNotStored, notice::kPassageNotStored);
        return;
    }
    PassageTime p = passage_time(nt, true);
    char creg[56];
    build_debtor_record(r.msg.matricula, p.time5, p.seconds, terminal_address(nt), benefit(nt).list_name, '1', creg);
    creg[55] = 0;
    if (!write_twice([&] { return grava_devedor(nt, creg); })) {
        ++r.data_retry;
        return;
    }
    r.data_retry = 0;
    go(nt, benefit_passage_log);
}

void benefit_passage_log(int nt) { passage_log(nt, true); }

void offline_benefit_query(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    log_line(nt, "CredLogOffBenef");
    // Exits are recorded without a charge.
    if (m.direction != 0) {
        go(nt, offline_benefit_recording);
        return;
    }
    PassageTime p = passage_time(nt, false);
    CreditReference ref = reference_of(p);
    int used = benefit_use_recorded(nt, m.matricula, ref.data());
    if (used < 0) {
        if (++r.data_retry2 >= kRetryLimit) give_up(nt, status::kDebtorNotStored, notice::kPassageNotStored);
        return;
    }
    r.data_retry = 0;
    r.data_retry2 = 0;
    if (used > 0) {
        log_line(nt, "Credito ja usado nesta passagem");
        go(nt, offline_benefit_recording);
        return;
    }
    // With no earlier use, the offline slots set by route_benefit_offline take benefit_query's
    // answer.
    go(nt, benefit_query);
}

void offline_benefit_credit(int nt) {
    BenefitState& b = benefit(nt);
    // A busy list makes credit_update return without moving on, so this state runs again. Without
    // the lowered guard, the count would be lowered twice. A count of 0 stays 0.
    if (!b.lowered) {
        // The record carries the count that remains after this use, as online.
        int count = credit_count(b);
        int_to_two_digits(count > 0 ? count - 1 : 0, b.record + 12);
        b.lowered = 1;
    }
    credit_update(nt, false);
}

void offline_benefit_table(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const BenefitState& b = benefit(nt);
    log_line(nt, "AtualizaTabelaOffBenef");
    if (r.data_retry >= kRetryLimit) {
        give_up(nt, status::kDebtorNotStored, notice::kPassageNotStored);
        return;
    }
    // The status is result_code when it is set ('2' not found, '3' error). Otherwise it is
    // exhausted: '1' when spent on entry, '0' when the charge found nothing left.
    char status = static_cast<char>('0' + (b.result_code != 0 ? b.result_code : b.exhausted));
    PassageTime p = passage_time(nt, false);
    char creg[56];
    build_debtor_record(r.msg.matricula, p.time5, p.seconds, terminal_address(nt), b.list_name, status, creg);
    creg[55] = 0;
    if (!write_twice([&] { return grava_devedor(nt, creg); })) {
        ++r.data_retry;
        return;
    }
    r.data_retry = 0;
    go(nt, offline_benefit_recording);
}

void offline_benefit_recording(int nt) { passage_log(nt, false); }

// ---- Wrappers ----

int lista_beneficio(int nt, const char* address, char* name16, char* index4, bool* failed) {
    // Returns the procedure's positive answer when both fields came back non-null, and 0
    // otherwise. The name is cut to 15 characters and the index to 3, each ending with a NUL, so
    // callers pass buffers of 16 and 4 bytes.
    std::string name, index;
    short ind1 = 0, ind2 = 0;
    int result = 0;
    DbArg args[] = {DbArg::in(text(address, 15)), DbArg::out(name, 20, &ind1), DbArg::out(index, 3, &ind2)};
    // The call's failure and the procedure's answer kept apart: any answer,
    // negative ones too, is the database saying whether there is a list.
    int rc = with_context(nt, "lista_beneficio", 3, nullptr, "Erro em sqlver_lista_b_tcp",
                          [&](int ctx, std::string& error, const char*& p) {
                              p = "sqlver_lista_b_tcp";
                              return exec_call(ctx, DbCall{"sqlver_lista_b_tcp", true, args, 3}, &result, &error);
                          });
    if (failed) *failed = rc < 0;
    if (rc < 0 || result <= 0 || ind1 != 0 || ind2 != 0) return 0;
    size_t n = name.size() < 15 ? name.size() : 15;
    std::memcpy(name16, name.data(), n);
    name16[n] = 0;
    size_t k = index.size() < 3 ? index.size() : 3;
    std::memcpy(index4, index.data(), k);
    index4[k] = 0;
    log_line(nt, "Nome da lista encontrada = %s, TAMANHO = %d", name16, static_cast<int>(n));
    return result;
}

int cons_tab_acesso_benef(int nt, const char* list_index, const char* matricula) {
    BenefitState& b = benefit(nt);
    std::string credits, message, position;
    short ind1 = 0, ind2 = 0, ind3 = 0;
    DbArg args[] = {DbArg::in(text(list_index, 5)), DbArg::in(text(matricula, 20)), DbArg::out(credits, 5, &ind1),
                    DbArg::out(message, 200, &ind2), DbArg::out(position, 25, &ind3)};
    int rc = run_wrapper(nt, "cons_tab_acesso_benef", 3, DbCall{"sqlcons_benef2", true, args, 5}, nullptr,
                         "ERRO em sqlcons_benef2");
    // -1 is a failed call. The position is kept even for a person not found.
    if (rc == -1) return -1;
    size_t n = position.size() < 25 ? position.size() : 25;
    std::memcpy(b.position, position.data(), n);
    b.position[n] = 0;
    // A null credits or position field means not found. Each missing credit character becomes '0'.
    // Any answer from run_wrapper other than 0 is returned unchanged.
    if (ind1 != 0 || ind3 != 0) return -2;
    b.record[12] = credits.size() > 0 ? credits[0] : '0';
    b.record[13] = credits.size() > 1 ? credits[1] : '0';
    b.record[14] = 0;
    return rc == 0 ? 1 : rc;
}

int charge_benefit(int nt, const char* list_index, const char* record14, const char* matricula,
                   const char* reference14) {
    // Runs in one transaction. When the CREDLOG table exists, the use is logged first; a non-zero
    // answer means it was logged already, so the work is rolled back and 0 is returned. Otherwise
    // the charge commits only on answer 0; any other answer is rolled back and returned to
    // credit_update, which treats -2 as nothing left. A failed call gives -1.
    int exists = 0, logged = 0, charged = 0;
    DbArg probe[] = {DbArg::in(std::string_view("CREDLOG"))};
    DbArg log_args[] = {DbArg::in(text(matricula, 13)), DbArg::in(text(reference14, 25)), DbArg::in(1)};
    DbArg args[] = {DbArg::in(text(list_index, 5)), DbArg::in(text(record14, 14)), DbArg::in(std::string_view(""))};
    bool already = false;
    int rc = with_context(nt, "at_tab_acesso_benef", 3, nullptr, "Erro em sqlat_tab_BENEF2",
                          [&](int ctx, std::string& error, const char*& p) {
                              p = "sqlexiste_tabela";
                              int c = exec_call(ctx, DbCall{"sqlexiste_tabela", true, probe, 1}, &exists, &error);
                              if (c < 0) return c;
                              p = "BEGIN";
                              c = exec_statement(ctx, "BEGIN", &error);
                              if (c < 0) return c;
                              if (exists > 0) {
                                  p = "sqlins_credlog";
                                  c = exec_call(ctx, DbCall{"sqlins_credlog", true, log_args, 3}, &logged, &error);
                                  if (c >= 0 && logged != 0) already = true;
                              }
                              if (c >= 0 && !already) {
                                  p = "sqlat_tab_BENEF2";
                                  c = exec_call(ctx, DbCall{"sqlat_tab_BENEF2", true, args, 3}, &charged, &error);
                              }
                              if (c >= 0 && !already && charged == 0) {
                                  p = "COMMIT";
                                  return end_transaction(ctx, true, &error);
                              }
                              end_transaction(ctx, false, &error);
                              return c;
                          });
    if (rc < 0) return -1;
    if (already) {
        log_line(nt, "Credito ja usado nesta passagem");
        return 0;
    }
    return charged;
}

int benefit_use_recorded(int nt, const char* matricula, const char* reference14) {
    int exists = 0, logged = 0;
    DbArg probe[] = {DbArg::in(std::string_view("CREDLOG"))};
    DbArg log_args[] = {DbArg::in(text(matricula, 13)), DbArg::in(text(reference14, 25)), DbArg::in(1)};
    int rc = with_context(nt, "at_credlog", 3, nullptr, "Erro na funcao sqlins_credlog",
                          [&](int ctx, std::string& error, const char*& p) {
                              p = "sqlexiste_tabela";
                              int c = exec_call(ctx, DbCall{"sqlexiste_tabela", true, probe, 1}, &exists, &error);
                              if (c < 0 || exists <= 0) return c;
                              // The entry is tried and rolled back: its answer tells
                              // whether the use is there already.
                              p = "BEGIN";
                              c = exec_statement(ctx, "BEGIN", &error);
                              if (c < 0) return c;
                              p = "sqlins_credlog";
                              c = exec_call(ctx, DbCall{"sqlins_credlog", true, log_args, 3}, &logged, &error);
                              end_transaction(ctx, false, &error);
                              return c;
                          });
    if (rc < 0) return -1;
    // Without a CREDLOG table, no use is found and the result is 0.
    return exists > 0 && logged != 0 ? 1 : 0;
}

int grava_devedor(int nt, const char* creg55) {
    DbArg args[] = {DbArg::in(text(creg55, 55))};
    int rc = run_wrapper(nt, "grava_devedor", 3, DbCall{"sqlbloco_col_dev_tcp", true, args, 1}, nullptr,
                         "Erro em sqlbloco_col_dev_tcp");
    // Any run_wrapper answer other than -1 counts as written.
    return rc == -1 ? -1 : 0;
}

int lim_min_tempo(int nt, const char* matricula, const char* date_time10, int kind) {
    DbArg args[] = {DbArg::in(std::string_view(matricula, strnlen(matricula, 13))),
                    DbArg::in(std::string_view(date_time10, strnlen(date_time10, 25))), DbArg::in(kind)};
    // The run_wrapper answer is returned unchanged.
    return run_wrapper(nt, "lim_min_tempo", 3, DbCall{"sqllim_tempo_cred2", true, args, 3}, nullptr,
                       "Erro na funcao sqllim_tempo_cred");
}

// ---- Ordinary credit terminals ----

namespace {

// Two calls; a record that cannot be written is logged (the passage goes on).
void ordinary_debtor(int nt, const uint8_t* time5, uint8_t seconds, char status) {
    // No list name is passed, so positions 39-53 stay spaces.
    char creg[56];
    build_debtor_record(g_terminals[nt].msg.matricula, time5, seconds, terminal_address(nt), nullptr, status, creg);
    creg[55] = 0;
    if (!write_twice([&] { return grava_devedor(nt, creg); }))
        log_line(nt, "Devedor nao gravado: %.55s", creg);
}

}  // namespace

void benefit_bookkeeping(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // Only restaurant-type terminals are handled. Time and direction come from the 'I' message, or
    // else from the action report in the data frame.
    if (r.config[config_at::kType] != kTypeRestaurant) return;
    uint8_t time5[5] = {};
    int direction = r.msg.direction;
    if (r.msg.last_ident == 'I') {
        std::memcpy(time5, r.msg.event_time, 5);
    } else {
        ActionReport w;
        parse_action_report(r.data_frame, static_cast<size_t>(r.data_frame_len), w);
        std::memcpy(time5, w.time, 5);
        direction = w.exit;
    }
    if (direction != 0) return;  // no debtor test on exit
    const char mode = r.person[person_at::kMealMode];
    if (mode != '1' && mode != '2') return;  // no credits counted in this mode
    if (r.meal_first) return;                // a credit paid the meal
    // An access event, or in block-list mode any passage, without a credit.
    if (!is_access_event(r.msg.event_code) && !block_list_mode()) return;
    log_line(nt, "DevedorOn");
    // Status is '4' when there is no meal window, and '3' otherwise.
    ordinary_debtor(nt, time5, r.msg.tag_fa, r.meal_window == kNoMealWindow ? '4' : '3');
}

void offline_debtor_record(int nt, char status) {
    TerminalRecord& r = g_terminals[nt];
    uint8_t time5[5] = {};
    // The time is read from offset 7, as in other offline frames. A frame under 12 bytes gives a
    // zero time.
    if (r.data_frame_len >= 12) std::memcpy(time5, r.data_frame + 7, 5);
    log_line(nt, "DevedorOff");
    ordinary_debtor(nt, time5, r.msg.tag_fa, status);
}

}  // namespace tarvo

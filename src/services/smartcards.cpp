/*
 * Runs the per-terminal states that handle smartcard messages. Each state is a function of the
 * terminal index nt that does one step and picks the next with go(). A "K" goes through the person
 * lookup, then smartcard_found or smartcard_found_second (which may look up a substitute), then
 * card_passage_update or card_passage_status_form. It then reaches card_store when something
 * changed, and finally smartcard_state, which writes the passage log and acknowledges with "Z".
 * meal_record handles an "L" in one state. g_terminals[nt] carries the frame, person record and
 * data_retry across states, and g_smartcards[nt].card carries the built record from the update
 * state to card_store.
 */
#include "services/smartcards.h"

#include <cstring>

#include "core/log.h"
#include "core/params.h"
#include "core/status_codes.h"
#include "core/terminal.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"
#include "session/access_steps.h"
#include "session/data_process.h"
#include "session/passage_store.h"
#include "core/person_record.h"

namespace tarvo {

// ---- States ----

std::unique_ptr<SmartcardState[]> g_smartcards;

void init_smartcard_tables(int slots) {
    // At least one slot is allocated even for a count of 0 or less; nt must stay below the count.
    g_smartcards = std::make_unique<SmartcardState[]>(static_cast<size_t>(slots > 0 ? slots : 1));
}

namespace {

// A run counts one retry only after both writes have failed.
constexpr int kLogWritesPerRun = 2;  // passage log writer calls per run of a state

CardWork& card_work(int nt) { return g_smartcards[nt].card; }

const char* person_id(const TerminalRecord& r) { return r.msg.matricula_orig; }

// The terminal has the record: "Z", then rest.
void acknowledge(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // Clearing data_retry here ends the retries for this message.
    r.data_retry = 0;
    r.data_frame[0] = 'Z';
    r.data_frame_len = 1;
    send_reply(nt, EstRepouso);
}

// A "K" whose date cannot be read stores nothing; the terminal may drop it.
bool card_date_readable(int nt, const CardPassage& k) {
    char d[11];
    // d receives the hex text even when the date is invalid, and that text goes into the log line.
    if (card_date_time(k.date, k.time, d)) return true;
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "Registro K com data invalida (%s): terminal %s, matricula %s; nada gravado", d,
             terminal_address(nt), person_id(r));
    // This has already moved the terminal to rest, so the caller must end its state on false.
    acknowledge(nt);
    return false;
}

void substitute_found(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // Runs after the substitute's lookup. The substitute's situation is recorded but not acted on,
    // so a substitute in situation 4 goes straight on to the form chosen earlier.
    r.lookup_status = static_cast<uint8_t>(r.person[person_at::kSituation] & 0x0F);
    go(nt, card_passage_update);
}

void substitute_found_second(int nt) {
    TerminalRecord& r = g_terminals[nt];
    r.lookup_status = static_cast<uint8_t>(r.person[person_at::kSituation] & 0x0F);
    go(nt, card_passage_status_form);
}

// Situation 4: the substitute is looked up once; a substitute who has a
// substitute too is taken as found, so that two people naming each other
// cannot keep the terminal looking them up.
void found_common(int nt, void (*next)(int)) {
    TerminalRecord& r = g_terminals[nt];
    // Takes the low nibble of the situation character, so '4' (0x34) gives 4.
    r.lookup_status = static_cast<uint8_t>(r.person[person_at::kSituation] & 0x0F);
    if (r.lookup_status == 4) {
        // The substitute's 12-character matricula replaces the one looked up. The found slot
        // depends on which form was asked for, and a failed lookup goes straight to the passage
        // log without updating the card.
        std::memcpy(r.msg.matricula, r.person + person_at::kSubstitute, 12);
        r.msg.matricula[12] = 0;
        r.found_slot = next == card_passage_update ? substitute_found : substitute_found_second;
        r.not_found_slot = smartcard_state;
        r.error_slot = smartcard_state;
        go(nt, g_access_steps.person_lookup);
        return;
    }
    go(nt, next);
}

// Prepares the card store, or goes straight to the passage log.
void after_update(int nt, const CardUpdate& u, const CardData& card) {
    TerminalRecord& r = g_terminals[nt];
    // Notes are logged before the flag check, so an unchanged card still leaves its trace.
    for (const std::string& line : u.notes) log_line(nt, "%s", line.c_str());
    r.data_retry = 0;
    // Flags 0 means nothing changed, so the card store is skipped and only the passage log
    // follows.
    if (u.flags == 0) {
        go(nt, smartcard_state);
        return;
    }
    CardWork& w = card_work(nt);
    // The matricula is the first 12 characters of the person record, which after a substitute
    // lookup belongs to the substitute.
    build_card_record(r.person, card, w.record);
    // The band the card now holds: the status form changes nothing but the status.
    w.meal_band = card.meal_band;
    w.flags = u.flags;
    go(nt, card_store);
}

bool card_inputs(int nt, CardPassage& k, CardData& card) {
    TerminalRecord& r = g_terminals[nt];
    // The date check that follows ends the state, with the terminal acknowledged, when the "K"
    // date cannot be read.
    parse_card_passage(r.data_frame, static_cast<size_t>(r.data_frame_len), k);
    if (!card_date_readable(nt, k)) return false;
    card = card_data_from_person(r.person);
    // Without card data nothing is stored for the card, but the passage is still logged.
    if (!card.present) {
        log_line(nt, "Sem dados de cartao para a matricula %.12s: terminal %s; cartao nao atualizado", r.person,
                 terminal_address(nt));
        r.data_retry = 0;
        go(nt, smartcard_state);
        return false;
    }
    return true;
}

}  // namespace

void smartcard_found(int nt) { found_common(nt, card_passage_update); }
void smartcard_found_second(int nt) { found_common(nt, card_passage_status_form); }

void card_passage_update(int nt) {
    TerminalRecord& r = g_terminals[nt];
    CardPassage k;
    CardData card;
    if (!card_inputs(nt, k, card)) return;
    CardWork& w = card_work(nt);
    // The update works on a copy of RegisHA's first 60 characters, and card_store sends that copy.
    std::memcpy(w.work_day, r.regisha, kWorkDaySize);
    w.work_day[kWorkDaySize] = 0;
    // Work-day control needs both the terminal setting and the person's flag to be '1'.
    bool control = r.config[config_at::kWorkDay] == '1' && card.work_day == '1';
    // The terminal's group: its plant B (the lookup has cleared plant A).
    CardUpdate u = card_passage_normal(k, card, w.work_day, control, terminal_address(nt), r.config + config_at::kPlantB);
    after_update(nt, u, card);
}

void card_passage_status_form(int nt) {
    TerminalRecord& r = g_terminals[nt];
    CardPassage k;
    CardData card;
    if (!card_inputs(nt, k, card)) return;
    CardWork& w = card_work(nt);
    // The status form never changes the copy, so the stored work-day record is RegisHA's as it
    // was.
    std::memcpy(w.work_day, r.regisha, kWorkDaySize);
    w.work_day[kWorkDaySize] = 0;
    CardUpdate u = card_passage_status(k, card);
    after_update(nt, u, card);
}

void card_store(int nt) {
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "Atualiza Smartcard");
    // Past the retry limit the card store is given up, and the passage log still runs with a fresh
    // retry count.
    if (r.data_retry >= kRetryLimit) {
        r.data_retry = 0;
        go(nt, smartcard_state);
        return;
    }
    CardWork& w = card_work(nt);
    int rc = at_cont_smartc(nt, w.record, w.work_day, w.meal_band, w.flags);
    // -3 counts one retry and keeps this state, so the next run tries again. Every other result
    // moves on to the passage log, and codes other than 0 and -1 are logged.
    if (rc == -3) {
        ++r.data_retry;
        return;
    }
    if (rc != 0 && rc != -1)
        log_line(nt, "sqlat_dados_smartseg = %d: terminal %s, matricula %.12s", rc, terminal_address(nt), w.record);
    r.data_retry = 0;
    go(nt, smartcard_state);
}

void smartcard_state(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    // Past the retry limit the passage is reported as not stored and the terminal goes through a
    // warm start.
    if (r.data_retry >= kRetryLimit) {
        r.status_code = status::kPassageNotStored;
        AvisaCpbb(notice::kPassageNotStored, warm_start, nt, true);
        return;
    }
    CardPassage k;
    if (!parse_card_passage(r.data_frame, static_cast<size_t>(r.data_frame_len), k)) {
        log_line(nt, "Mensagem K curta demais (%d bytes)", r.data_frame_len);
        // A short "K" gets no "Z"; the terminal is only put to rest.
        go(nt, EstRepouso);
        return;
    }
    if (!card_date_readable(nt, k)) return;
    PassageRecord record = build_card_passage_record(k, m, terminal_address(nt));
    // The selector is 99 when the terminal's configuration skips the offline lookup and 0
    // otherwise. The first 85 characters of the record are written.
    int selector = r.config[config_at::kSkipOfflineLookup] == '1' ? 99 : 0;
    bool written = false;
    for (int attempt = 0; attempt < kLogWritesPerRun && !written; ++attempt)
        written = grava_bloco_col(nt, record.data(), 85, selector) == 0;
    if (!written) {
        ++r.data_retry;
        return;
    }
    acknowledge(nt);
}

void meal_record(int nt) {
    TerminalRecord& r = g_terminals[nt];
    CleaningReport report;
    // A negative length counts as 0, so it fails the minimum check.
    size_t len = static_cast<size_t>(r.data_frame_len < 0 ? 0 : r.data_frame_len);
    if (len < static_cast<size_t>(kLMinimum)) {
        log_line(nt, "Mensagem L curta demais (%d bytes): terminal %s; nada gravado", r.data_frame_len,
                 terminal_address(nt));
        go(nt, EstRepouso);
        return;
    }
    // An unreadable date is still acknowledged. The log shows the raw date and time hex and the
    // first 14 characters, which are the hex of bytes 1-7.
    if (!parse_cleaning_report(r.data_frame, len, terminal_address(nt), report)) {
        log_line(nt, "Relatorio L com data invalida (%.6s %.4s): terminal %s, cartao %.14s; nada gravado",
                 report.record + 24, report.record + 30, terminal_address(nt), report.record);
        acknowledge(nt);
        return;
    }
    // The retry limit is checked only after the report parses, so a report that fails to parse
    // never uses up retries.
    if (r.data_retry >= kRetryLimit) {
        AvisaCpbb(notice::kPassageNotStored, warm_start, nt, true);
        return;
    }
    // Any nonzero result counts one retry, and the state runs again on the same frame.
    int rc = grava_limpatu(nt, report.record, report.expired, report.free_count);
    if (rc != 0) {
        ++r.data_retry;
        return;
    }
    acknowledge(nt);
}

// ---- Wrappers ----

int at_cont_smartc(int nt, const char* card_record, const char* work_day60, int meal_band, int flags) {
    // strnlen bounds each text at its record size, so neither needs a terminator within that size.
    DbArg args[] = {DbArg::in(std::string_view(card_record, strnlen(card_record, kCardRecordSize))),
                    DbArg::in(std::string_view(work_day60, strnlen(work_day60, kWorkDaySize))),
                    DbArg::in(meal_band), DbArg::in(flags)};
    return run_wrapper(nt, "at_cont_smartc", 10, DbCall{"sqlat_dados_smartseg", true, args, 4}, nullptr,
                       "Erro na funcao sqlat_dados_smartseg");
}

int grava_limpatu(int nt, const char* record, bool expired, int free_count) {
    std::string_view reg(record, strnlen(record, kCleaningRecordSize));
    // Three procedures are possible. An expired card sends only the record. Otherwise a nonzero
    // pendnova setting adds the free count, and failing that the plain cleaning procedure takes
    // the record.
    if (expired) {
        DbArg args[] = {DbArg::in(reg)};
        return run_wrapper(nt, "grava_limpatu", 1, DbCall{"sqlins_expireatusmart", true, args, 1}, nullptr,
                           "Erro na funcao sqlins_expireatusmart/sqlsm_atualizado");
    }
    if (g_settings.pendnova != 0) {
        DbArg args[] = {DbArg::in(reg), DbArg::in(free_count)};
        return run_wrapper(nt, "grava_limpatu", 1, DbCall{"sqlsm_atualizado", true, args, 2}, nullptr,
                           "Erro na funcao sqlins_expireatusmart/sqlsm_atualizado");
    }
    DbArg args[] = {DbArg::in(reg)};
    return run_wrapper(nt, "grava_limpatu", 1, DbCall{"sqlins_limpatusmart", true, args, 1}, nullptr,
                       "Erro na funcao sqlins_expireatusmart/sqlsm_atualizado");
}

int le_atu_smart(int nt, const char* identifier, std::string& serial, std::string& fields, std::string& values) {
    std::string s, f, v;
    short ind[3] = {};
    // The out buffers hold up to 15, 300 and 1500 characters, and each indicator marks a null
    // column.
    DbArg args[] = {DbArg::in(std::string_view(identifier, strnlen(identifier, 15))), DbArg::out(s, 15, &ind[0]),
                    DbArg::out(f, 300, &ind[1]), DbArg::out(v, 1500, &ind[2])};
    int rc = run_wrapper(nt, "le_atu_smart", 2, DbCall{"sqller_atusmart2", true, args, 4}, nullptr,
                         " >>> ERRO DURANTE A EXECUCAO de sqller_atusmart2 :");
    if (rc == -1) return -1;
    // A result of 0, or any null column, returns 0 and leaves the three outputs untouched. The
    // outputs are set only for a result other than 0 and -1, and that result is returned as it is.
    if (rc == 0 || ind[0] != 0 || ind[1] != 0 || ind[2] != 0) return 0;
    serial = s;
    fields = f;
    values = v;
    return rc;
}

}  // namespace tarvo

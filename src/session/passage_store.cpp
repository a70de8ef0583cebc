/*
 * Writes passages, document records, access data and credit-log entries through stored procedures,
 * and counts passages for the metrics. Each writer takes the terminal index `nt`, builds its text
 * arguments with the builders of passage_records.h or from the fields of `g_terminals[nt]`, and
 * hands one call to `run_wrapper` or several to a `with_context` lambda. Inside a lambda, `p` is
 * set to the name of the step about to run before each call.
 */
#include "session/passage_store.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/log.h"
#include "core/metrics.h"
#include "core/terminal.h"
#include "link/slots.h"
#include "oratcp/db.h"
#include "session/rules.h"

namespace tarvo {

namespace {

// A view up to the first NUL or `max` characters, whichever comes first, so a fixed field that
// fills its width without a NUL is not read past `max`.
std::string_view text(const char* s, size_t max) { return std::string_view(s, strnlen(s, max)); }

// True when the last message decoded for the terminal was a registration notice "I".
bool notice_passage(const TerminalRecord& r) { return r.msg.last_ident == 'I'; }

}  // namespace

// The checks run in order: an offline passage counts as offline whatever its message, and a notice
// counts as a notice before its event code is looked at.
void count_passage(int nt, bool offline) {
    const TerminalRecord& r = g_terminals[nt];
    metrics_passage(nt, offline                              ? PassageOutcome::offline
                        : notice_passage(r)                  ? PassageOutcome::notice
                        : is_access_event(r.msg.event_code) ? PassageOutcome::granted
                                                             : PassageOutcome::refused);
}

// A selector with no case leaves `procedure` null. Its entries are still logged but never written,
// and the result is 0. With several entries that still means a BEGIN and a COMMIT with nothing
// between them.
int write_entries(int nt, const std::vector<BlockEntry>& entries, int selector) {
    const char* procedure = nullptr;
    switch (selector) {
        case 0: procedure = "sqlbloco_col_dam00_tcp1"; break;
        case 23: case 31: case 32: procedure = "sqlbloco_col_dam01_tcp1"; break;
        case 36: procedure = "sqlbloco_col_dam02_tcp1"; break;
        case 99: procedure = "sqlbloco_col_dam03_tcp1"; break;
        default: break;
    }
    int rc = with_context(nt, "grava_bloco_col", 50, nullptr, "Erro na funcao sqlbloco_col_dam0123_tcp1",
                          [&](int ctx, std::string& error, const char*& p) {
                              // One entry is one call, committed on its own;
                              // several are one transaction.
                              const bool block = entries.size() > 1;
                              int r = 0;
                              if (block) {
                                  p = "BEGIN";
                                  r = exec_statement(ctx, "BEGIN", &error);
                              }
                              // The loop stops at the first negative answer. A failed BEGIN runs
                              // no call at all.
                              for (size_t k = 0; r >= 0 && k < entries.size(); ++k) {
                                  const BlockEntry& e = entries[k];
                                  log_line(nt, "DAM = %.*s", static_cast<int>(e.creg.size()), e.creg.data());
                                  log_line(nt, "Tam = %d", static_cast<int>(e.creg.size()));
                                  if (!procedure) continue;
                                  DbArg args[] = {DbArg::in(e.creg), DbArg::in(e.ntipo)};
                                  int ret = 0;
                                  p = procedure;
                                  r = exec_call(ctx, DbCall{procedure, true, args, 2}, &ret, &error);
                              }
                              // A single entry or none returns the call's answer as it is, with no
                              // transaction around it.
                              if (!block) return r;
                              // The rollback's own answer is ignored; the caller gets the failing
                              // call's `r`.
                              if (r < 0) {
                                  end_transaction(ctx, false, &error);
                                  return r;
                              }
                              p = "COMMIT";
                              return end_transaction(ctx, true, &error);
                          });
    // Any negative answer becomes -1, and every other answer, including a positive one, becomes 0.
    return rc < 0 ? -1 : 0;
}

int grava_bloco_col(int nt, const char* block, size_t size, int selector) {
    // The views from `block_entries` point into `block`; they are used only during this call.
    return write_entries(nt, block_entries(block, size), selector);
}

int grava_bloco_docs(int nt, const PassageRecord& record, const DocumentRecord& document) {
    BlockEntry e = passage_entry(record);
    DbArg args[] = {DbArg::in(e.creg), DbArg::in(text(document.data(), kDocumentRecordSize))};
    // Only an answer of exactly -1 is reported as failure; any other answer gives 0.
    int rc = run_wrapper(nt, "grava_bloco_docs", 50, DbCall{"sqlbloco_col_dam99_tcp", true, args, 2}, nullptr,
                         "Erro na funcao sqlbloco_col_dam99_tcp");
    return rc == -1 ? -1 : 0;
}

int novo_at_tab_acesso(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // Both records are built from the lookup's person, Regisnovo and RegisHA, and `posic` is
    // passed as at most 25 characters.
    CRegistro reg = build_cRegistro(r.person, r.regisnovo);
    CRegistroDthora history = build_cRegistro_dthora(r.regisha);
    DbArg args[] = {DbArg::in(text(reg.data(), kCRegistroSize)), DbArg::in(text(r.posic, 25)),
                    DbArg::in(text(history.data(), kCRegistroDthoraSize))};
    return run_wrapper(nt, "novo_at_tab_acesso", 3, DbCall{"sqlat_tab_acesso_intjseg", true, args, 3}, nullptr,
                       "Erro na funcao sqlat_tab_acesso_intj3");
}

int at_tab_acesso(int nt, bool history_only) {
    TerminalRecord& r = g_terminals[nt];
    // History alone is sent as the raw RegisHA, not through `build_cRegistro_dthora`, which would
    // drop its first 12 characters.
    if (history_only) {
        // The whole RegisHA as the lookup gave it: its first 12 characters name
        // the person whose history this is.
        DbArg args[] = {DbArg::in(text(r.regisha, kRegisHaSize))};
        return run_wrapper(nt, "at_tab_acesso", 3, DbCall{"sqlat_tab_datahora", true, args, 1}, nullptr,
                           "Erro na funcao sqlat_tab_datahora");
    }
    CRegistro reg = build_cRegistro(r.person, r.regisnovo);
    DbArg args[] = {DbArg::in(text(reg.data(), kCRegistroSize)), DbArg::in(text(r.posic, 25))};
    return run_wrapper(nt, "at_tab_acesso", 3, DbCall{"sqlat_tab_acessoSeg", true, args, 2}, nullptr,
                       "Erro na funcao sqlat_tab_acessoSeg");
}

// `exists` and `inserted` start at 0 and keep their value when their call is not made.
int at_credlog(int nt, const char* matricula, const char* reference, int kind) {
    int exists = 0, inserted = 0;
    DbArg probe[] = {DbArg::in(std::string_view("CREDLOG"))};
    DbArg args[] = {DbArg::in(text(matricula, 13)), DbArg::in(text(reference, 25)), DbArg::in(kind)};
    int rc = with_context(nt, "at_credlog", 2, nullptr, "Erro na funcao sqlins_credlog",
                          [&](int ctx, std::string& error, const char*& p) {
                              p = "sqlexiste_tabela";
                              int c = exec_call(ctx, DbCall{"sqlexiste_tabela", true, probe, 1}, &exists, &error);
                              // A missing table (answer 0) returns 0 from the lambda, so it is not
                              // a failure and the insert is skipped.
                              if (c < 0 || exists <= 0) return c;
                              p = "sqlins_credlog";
                              return exec_call(ctx, DbCall{"sqlins_credlog", true, args, 3}, &inserted, &error);
                          });
    if (rc < 0) return -1;
    // Table present: the insert's answer. Absent: `exists` itself; for example, a probe answering
    // 0 gives 0.
    return exists > 0 ? inserted : exists;
}

int grava_off_auto(int nt, const PassageRecord& record, char skip) {
    BlockEntry e = passage_entry(record);
    DbArg args[] = {DbArg::in(e.creg), DbArg::in(e.ntipo)};
    // Only `skip` '1' selects dam03; any other character, including '0', selects dam00.
    const char* procedure = skip == '1' ? "sqlbloco_col_dam03_tcp1" : "sqlbloco_col_dam00_tcp1";
    int rc = run_wrapper(nt, "grava_off_auto", 3, DbCall{procedure, true, args, 2}, nullptr,
                         "Erro na funcao sqlbloco_col_dam003_tcp1");
    return rc == -1 ? -1 : 0;
}

int grava_off_doc(int nt, const PassageRecord& record, const DocumentRecord& document) {
    BlockEntry e = passage_entry(record);
    DbArg args[] = {DbArg::in(e.creg), DbArg::in(text(document.data(), kDocumentRecordSize))};
    int rc = run_wrapper(nt, "grava_off_doc", 3, DbCall{"sqlbloco_col_dam99_tcp", true, args, 2}, nullptr,
                         "Erro na funcao sqlbloco_col_dam99_tcp");
    return rc == -1 ? -1 : 0;
}

}  // namespace tarvo

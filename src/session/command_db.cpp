/*
 * Wraps the command process's stored functions. Each wrapper builds its DbArg list and a DbCall,
 * then runs it through run_wrapper for a single call, or through with_context for several calls
 * made in order on one borrowed context, where the first failing call ends the lambda with its
 * negative code. The terminal address and the notice text are passed as views bounded to 15 and 48
 * characters. Function results come back through out-parameters, and each wrapper folds them with
 * the run code into its own return value. Only get_dh answers from a kept clock copy when no
 * context is free.
 */
#include "session/command_db.h"

#include <cstring>
#include <string>

#include "core/params.h"
#include "core/codecs.h"
#include "link/slots.h"
#include "oratcp/db.h"

namespace tarvo {

namespace {

// Bounded by strnlen, so an address that fills all 15 characters without a NUL is still cut at 15.
std::string_view address(int nt) { return std::string_view(terminal_address(nt), strnlen(terminal_address(nt), 15)); }
std::string_view aviso_text(const char* aviso) { return std::string_view(aviso, strnlen(aviso, 48)); }

// One call on the borrowed context, for the multi-call wrappers.
int call(int ctx, const DbCall& c, int* result, std::string& error, const char*& procedure) {
    // Procedure is set before the call, so after a failure it names the call that failed.
    procedure = c.procedure;
    return exec_call(ctx, c, result, &error);
}

// The notice function takes only the notice record; its result lands in ret, apart from the call's
// run code.
int notice_call(int ctx, const char* aviso, int* ret, std::string& error, const char*& procedure) {
    DbArg args[] = {DbArg::in(aviso_text(aviso))};
    return call(ctx, DbCall{"sqlavisa_cpbb_novell_tcp", true, args, 1}, ret, error, procedure);
}

int forced_update_call(int ctx, int nt, const char* tipo, const char* date12, int* ret, std::string& error,
                       const char*& procedure) {
    DbArg args[] = {DbArg::in(address(nt)), DbArg::in(std::string_view(tipo)), DbArg::in(std::string_view(date12))};
    return call(ctx, DbCall{"sqlatu_forcdat07", true, args, 3}, ret, error, procedure);
}

}  // namespace

int get_dh(int nt, uint8_t bcd[7]) {
    std::string data;
    short ind = 0;
    DbArg args[] = {DbArg::out(data, 14, &ind)};
    DbCall c{"sqlget_dh", false, args, 1};
    bool no_context = false;
    char digits[14];
    // The digits start as all '0', so a NULL or short result still gives 14 digits to pack.
    std::memset(digits, '0', sizeof digits);
    int rc = run_wrapper(nt, "get_dh", 10, c, &no_context, " >>> ERRO em sqlget_dh nt = %d");
    // The kept copy is laid out as time (6), date (6), weekday (2). The three copies below put it
    // back as date, time, weekday, so "HHMISSDDMMYYWW" becomes "DDMMYYHHMISSWW".
    if (no_context) {
        // Answer from the copy the collector-status pass keeps, undoing its
        // rearrangement (time, date, weekday back to date, time, weekday).
        char last[14];
        last_db_clock(last);
        std::memcpy(digits, last + 6, 6);
        std::memcpy(digits + 6, last, 6);
        std::memcpy(digits + 12, last + 12, 2);
        digits_to_bcd(digits, 7, bcd);
        db_fail_count = 0;
        return 0;
    }
    // On a database error bcd is left untouched.
    if (rc < 0) return -1;
    // A NULL result (ind not 0) keeps the zero digits; at most 14 characters are copied.
    if (ind == 0) std::memcpy(digits, data.data(), data.size() < 14 ? data.size() : 14);
    digits_to_bcd(digits, 7, bcd);
    return 0;
}

int take_terminal(int nt) {
    DbArg args[] = {DbArg::in(address(nt))};
    return run_wrapper(nt, "take_terminal", 10, DbCall{"sqllogon_terminal", true, args, 1});
}

int grava_cp_novell(int nt, const char* structure) {
    DbArg args[] = {DbArg::in(address(nt)), DbArg::in(std::string_view(g_settings.command_table)),
                    DbArg::in(std::string_view(structure, strnlen(structure, 19)))};
    DbCall c{"sqlgrava_cp_novell_appl", true, args, 3};
    int rc = run_wrapper(nt, "grava_cp_novell", 100, c, nullptr, "Erro na funcao sqlgrava_cp_novell_tcp ");
    // A failed run (negative) is answered as 0, the same as a recorded command.
    return rc < 0 ? 0 : rc;
}

int avisa_cpbb_novell(int nt, const char* aviso) {
    int ret = 0;
    int rc = with_context(nt, "avisa_cpbb_novell", 15, nullptr, nullptr,
                          [&](int ctx, std::string& error, const char*& procedure) {
                              return notice_call(ctx, aviso, &ret, error, procedure);
                          });
    // A code below -1 is passed on; a run result of -1 and any negative function result both come
    // back as -1.
    if (rc < -1) return rc;  // the database's code
    if (rc < 0) return -1;
    return ret < 0 ? -1 : 0;
}

int ver_fusohor(int nt, std::string& text) {
    short ind = 0;
    DbArg args[] = {DbArg::in(address(nt)), DbArg::out(text, 25, &ind)};
    DbCall c{"sqlfuso_horario_tcp2", true, args, 2};
    int rc = run_wrapper(nt, "ver_fusohor", 1, c, nullptr, "Erro na funcao sqlfuso_horario_tcp");
    // Only a run result of -1 or a NULL text gives -1; any other result, other negative codes
    // included, is returned as is.
    if (rc == -1 || ind != 0) return -1;
    return rc;
}

int atu_geral2(int nt, const char* aviso) {
    int ret = 0;
    DbArg args[] = {DbArg::in(address(nt)), DbArg::in(aviso_text(aviso)), DbArg::in(std::string_view("0")),
                    DbArg::in(std::string_view("010101000000"))};
    int rc = with_context(nt, "sqlatu_geral2", 500, nullptr, ">>> ERRO em sqlatu_geral2",
                          [&](int ctx, std::string& error, const char*& procedure) {
                              return call(ctx, DbCall{"sqlatu_geral2", true, args, 4}, &ret, error, procedure);
                          });
    // Run failures return their code; otherwise a negative function result gives -1.
    if (rc < 0) return rc;
    return ret < 0 ? -1 : 0;
}

int atu_pendon002_onoff(int nt, const char* aviso, int livre, int livre_off) {
    int sem = 0, ret = 0;
    int rc = with_context(nt, "sqlatu_pendon002_onoff", 200, nullptr, ">>> ERRO em sqlatu_pendon002_onoff",
                          [&](int ctx, std::string& error, const char*& procedure) {
                              // The notice goes first; if its call fails the list update is not
                              // made, and the notice's own result is not checked.
                              int r = notice_call(ctx, aviso, &sem, error, procedure);
                              if (r < 0) return r;
                              DbArg args[] = {DbArg::in(std::string_view("0")), DbArg::in(livre),
                                              DbArg::in(address(nt)), DbArg::in(livre_off)};
                              return call(ctx, DbCall{"sqlatu_pendon002_onoff", true, args, 4}, &ret, error,
                                          procedure);
                          });
    // When both calls ran, the result is the list function's own value.
    return rc < 0 ? rc : ret;
}

int atu2_pendon002(int nt, const char* aviso, char carga, int livre) {
    int sem = 0, ret = 0;
    // The single carga character is passed as a one-character string.
    char carga_text[2] = {carga, 0};
    int rc = with_context(nt, "sqlatu2_pendon002", 200, nullptr, ">>> ERRO em sqlatu2_pendon002",
                          [&](int ctx, std::string& error, const char*& procedure) {
                              int r = notice_call(ctx, aviso, &sem, error, procedure);
                              if (r < 0) return r;
                              DbArg args[] = {DbArg::in(std::string_view(carga_text)), DbArg::in(livre),
                                              DbArg::in(address(nt))};
                              return call(ctx, DbCall{"sqlatu2_pendon002", true, args, 3}, &ret, error,
                                          procedure);
                          });
    return rc < 0 ? rc : ret;
}

int atualiz_forcada(int nt, const char* aviso, bool update, const char* tipo, const char* date12) {
    int ret = 0, sem = 0;
    int rc = with_context(nt, "atualiz_forcada", 100, nullptr, ">>> ERRO em sqlatu_forcdat07",
                          [&](int ctx, std::string& error, const char*& procedure) {
                              // With update false, ret stays 0, so only the notice result decides
                              // the return.
                              if (update) {
                                  int r = forced_update_call(ctx, nt, tipo, date12, &ret, error, procedure);
                                  if (r < 0) return r;
                              }
                              return notice_call(ctx, aviso, &sem, error, procedure);
                          });
    if (rc < 0) return rc;
    return ret < 0 || sem < 0 ? -1 : 0;
}

int reload_sequence(int nt, const char* aviso) {
    int pending = 0, sem = 0, ret = 0;
    int rc = with_context(
        nt, "olha_o_alarme", 500, nullptr, ">>> ERRO em sqlatu2_pendon002 e sqlavisa_cpbb_novell",
        [&](int ctx, std::string& error, const char*& procedure) {
            DbArg args[] = {DbArg::in(address(nt))};
            // The result of sqlapl_recarga is kept in pending; a value of 1 runs the forced update
            // below with kind "0" and the fixed date text.
            int r = call(ctx, DbCall{"sqlapl_recarga", true, args, 1}, &pending, error, procedure);
            if (r < 0) return r;
            r = notice_call(ctx, aviso, &sem, error, procedure);
            if (r < 0) return r;
            if (pending == 1) {
                r = forced_update_call(ctx, nt, "0", "010101000000", &ret, error, procedure);
                if (r < 0) return r;
            }
            if (g_settings.cargadig != 0) {
                int dig = 0;
                // The fingerprint load reuses the address argument; a negative result is kept in
                // ret so the return becomes -1.
                r = call(ctx, DbCall{"sqlapl_dig002", true, args, 1}, &dig, error, procedure);
                if (r < 0) return r;
                if (dig < 0) ret = dig;
            }
            return 0;
        });
    if (rc < 0) return rc;
    return pending < 0 || sem < 0 || ret < 0 ? -1 : 0;
}

int terminal_clock_hex(int nt, char* dst) {
    uint8_t b[7] = {};
    int rc = -1;
    // Retries stop at the first success; if all 10 fail, b keeps its zero start and the return is
    // the last failing code.
    for (int a = 0; a < 10 && rc != 0; ++a) rc = get_dh(nt, b);
    // The BCD bytes are DD MM YY HH MI SS WW and the time goes first here, so bytes 01 02 03 04 05
    // 06 give "040506010203"; the weekday is dropped.
    uint8_t order[6] = {b[3], b[4], b[5], b[0], b[1], b[2]};
    bytes_to_hex(order, 6, dst);
    return rc;
}

}  // namespace tarvo

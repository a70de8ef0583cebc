#include "access/access_query.h"

#include <cstring>
#include <string>

#include "access/data_messages.h"
#include "access/successor_states.h"
#include "biometrics/recognition.h"
#include "biometrics/templates.h"
#include "core/log.h"
#include "core/codecs.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"

namespace tarvo {

namespace {

// Positions of the binary windows in the person access record.
constexpr int kWeeklyWindowAt[7] = {31, 59, 87, 115, 143, 171, 199};
constexpr int kBreakWindowsAt = 277;
constexpr int kMealWindowAt[6] = {359, 365, 371, 377, 383, 389};

const char* lookup_procedure(const DecodedMessage& m) {
    if (m.lookup_key == 2) return "sqlcon_CPF3";
    if (m.lookup_key == 1) return "sqlcon_NumSerialSeg";
    if (m.card_present) return "sqlcon_BDCCSeg";
    return "sqlcon_acesso_seg";
}

// A window text of digit pairs into binary bytes (each pair its decimal value).
void window_to_bytes(const std::string& text, size_t pairs, char* dst) {
    for (size_t k = 0; k < pairs; ++k) {
        int v = k * 2 + 1 < text.size() ? two_digits_to_int(text.data() + 2 * k) : 0;
        dst[k] = static_cast<char>(v);
    }
}

void copy_text(const std::string& src, char* dst, size_t width) {
    std::memset(dst, ' ', width);
    std::memcpy(dst, src.data(), src.size() < width ? src.size() : width);
    dst[width] = 0;
}

}  // namespace

int cons_tab_acesso(int nt, int technology) {
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    const char* procedure = lookup_procedure(m);
    std::string registro, windows[7], breaks, meals[6], posic, regisnovo, regisha, regisadic;
    short ind[19] = {};
    std::string_view addr(terminal_address(nt), strnlen(terminal_address(nt), 15));
    char type[2] = {r.config[0], 0};
    posic.clear();
    DbArg args[23];
    int n = 0;
    args[n++] = DbArg::in(std::string_view(m.matricula, strnlen(m.matricula, 12)));
    args[n++] = DbArg::in(std::string_view(type));
    args[n++] = DbArg::in(addr);
    args[n++] = DbArg::in(std::string_view("0"));
    args[n++] = DbArg::out(registro, 600, &ind[0]);
    for (int d = 0; d < 7; ++d) args[n++] = DbArg::out(windows[d], 60, &ind[1 + d]);
    args[n++] = DbArg::out(breaks, 60, &ind[8]);
    for (int k = 0; k < 6; ++k) args[n++] = DbArg::out(meals[k], 10, &ind[9 + k]);
    args[n++] = DbArg::inout(posic, 25, &ind[15]);
    args[n++] = DbArg::out(regisnovo, 125, &ind[16]);
    args[n++] = DbArg::out(regisha, 90, &ind[17]);
    bool with_adic = std::strcmp(procedure, "sqlcon_BDCCSeg") == 0;
    if (with_adic) args[n++] = DbArg::out(regisadic, 20, &ind[18]);

    int ret = 0;
    int ctx_used = 0;
    int rc = with_context(nt, "cons_tab_acesso", 3, nullptr, "ERRO na funcao sqlcon ",
                          [&](int ctx, std::string& error, const char*& p) {
                              p = procedure;
                              ctx_used = ctx;
                              return exec_call(ctx, DbCall{procedure, true, args, n}, &ret, &error);
                          });
    if (rc < 0) {
        if (ctx_used) r.remembered_context = 0;
        return -1;
    }
    if (ret < 0) return ret;
    for (int k = 0; k < (with_adic ? 19 : 18); ++k)
        if (ind[k] != 0) return ret;
    r.remembered_context = ctx_used;
    copy_text(registro, r.person, 600);
    std::memset(r.person + 600, 0, sizeof r.person - 600);
    copy_text(regisnovo, r.regisnovo, 29);
    copy_text(regisha, r.regisha, 72);
    copy_text(regisadic, r.regisadic, 20);
    copy_text(posic, r.posic, 25);
    for (int d = 0; d < 7; ++d) window_to_bytes(windows[d], 28, r.person + kWeeklyWindowAt[d]);
    window_to_bytes(breaks, 28, r.person + kBreakWindowsAt);
    for (int k = 0; k < 6; ++k) window_to_bytes(meals[k], 4, r.person + kMealWindowAt[k]);
    if (technology == 0) return 1;
    // The template lookup gives its own context back on every path.
    int found = load_person_templates(nt, technology, r.person);
    if (found < 0) return found;
    r.msg.template_flag = r.msg.template_flag == 2 ? 2 : 0;
    return found;
}

void person_lookup(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    Worker& w = g_workers[nt];
    if (r.data_retry >= 5) {
        if (m.searchtempl < 0) {
            std::memcpy(m.matricula, m.matricula_orig, 13);
            r.lookup_status = 2;
            w.data.handler = fingerprint_not_recognised;
        } else {
            r.lookup_status = 3;
            w.data.handler = r.error_slot ? r.error_slot : EstRepouso;
        }
        r.data_retry = 0;
        log_line(nt, "Consulta da matricula %s = %d", m.matricula, r.lookup_result);
        return;
    }
    r.posic[0] = 0;
    std::memcpy(r.config + 1, "000", 3);
    int technology = m.fingerprint ? template_technology(r.config[4]) : 0;
    r.regisnovo[13] = '0';
    if (m.searchtempl > 0) {
        // The recognition server is not in place: the finger is not recognised.
        r.lookup_result = -4;
        std::memcpy(m.matricula_orig, m.matricula, 13);
    } else if (m.searchtempl == 0) {
        r.lookup_result = cons_tab_acesso(nt, technology);
    } else {
        r.lookup_result = -4;
    }
    int result = r.lookup_result;
    if (result > 0) {
        r.lookup_retry = 0;
        r.data_retry = 0;
        w.data.handler = r.found_slot ? r.found_slot : EstRepouso;
        std::memcpy(m.matricula_log, r.person, 12);
        m.matricula_log[12] = 0;
        if (m.lookup_key == 2) {
            m.lookup_key = static_cast<uint8_t>(r.regisnovo[26] - '0');
        } else if (m.lookup_key == 0 && m.card_present == 1) {
            r.regisnovo[13] = static_cast<char>(r.regisadic[0] - '0');
        }
    } else if (result == -2) {
        r.lookup_retry = 0;
        r.lookup_status = 2;
        std::memcpy(m.matricula, m.matricula_orig, 13);
        w.data.handler = r.not_found_slot ? r.not_found_slot : EstRepouso;
        r.data_retry = 0;
    } else if (result == -3) {
        ++r.data_retry;
    } else if (result == -4) {
        r.lookup_retry = 0;
        r.lookup_status = 2;
        std::memcpy(m.matricula, m.matricula_orig, 13);
        w.data.handler = fingerprint_not_recognised;
        r.data_retry = 0;
    } else if (++r.lookup_retry > 4) {
        r.lookup_retry = 0;
        if (m.last_ident == 'K') {
            w.data.handler = r.not_found_slot ? r.not_found_slot : EstRepouso;
        } else {
            r.status_code = 0x80;
            r.data_retry = 0;
            AvisaCpbb(28, warm_start, nt, true);
        }
    }
    log_line(nt, "Consulta da matricula %s = %d", m.matricula, result);
}

}  // namespace tarvo

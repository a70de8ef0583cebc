/*
 * Builds and runs the stored-procedure person lookup for a terminal's current message and copies
 * its outputs into the terminal record. The procedure is picked by lookup key or card. The call
 * can be built ahead beside the configuration lookup and held per terminal;
 * settle_person_lookup_ahead then keeps or drops it. cons_tab_acesso reuses the held call only if
 * it still matches the message and type; otherwise it runs its own through with_context, then
 * loads templates when a technology is given. person_lookup turns the recognition outcome and the
 * lookup result into retries, status and the worker's next handler. init_access_tables must run
 * first, or the ahead calls do nothing.
 */
#include "access/access_query.h"

#include <cstring>
#include <memory>
#include <string>

#include "access/data_messages.h"
#include "access/successor_states.h"
#include "biometrics/recognition.h"
#include "biometrics/templates.h"
#include "core/log.h"
#include "core/codecs.h"
#include "core/status_codes.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"

namespace tarvo {

namespace {


// Checked in this order, so a lookup key wins over a present card.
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

// Pads with spaces, truncates at width and writes a NUL at dst[width], so dst needs width + 1
// bytes.
void copy_text(const std::string& src, char* dst, size_t width) {
    std::memset(dst, ' ', width);
    std::memcpy(dst, src.data(), src.size() < width ? src.size() : width);
    dst[width] = 0;
}

// One person lookup call: its arguments and its outputs. The arguments
// point into the struct itself, so it stays where it was built.
struct PersonCall {
    std::string registro, windows[7], breaks, meals[6], posic, regisnovo, regisha, regisadic;
    // One indicator per output: 18, or 19 when the call has regisadic.
    short ind[19] = {};
    char matricula[13] = {};
    char type[2] = {};
    const char* procedure = "";
    bool with_adic = false;
    DbArg args[23];
    WrappedCall call{"cons_tab_acesso", DbCall{"", true, args, 0}, "ERRO na funcao sqlcon "};

    PersonCall() = default;
    PersonCall(const PersonCall&) = delete;
    PersonCall& operator=(const PersonCall&) = delete;

    // The call for the terminal's current message with the given terminal type.
    void build(int nt, char terminal_type) {
        const DecodedMessage& m = g_terminals[nt].msg;
        procedure = lookup_procedure(m);
        std::memcpy(matricula, m.matricula, 12);
        matricula[12] = 0;
        type[0] = terminal_type;
        std::string_view addr(terminal_address(nt), strnlen(terminal_address(nt), 15));
        // posic is in-out, so it is sent empty.
        posic.clear();
        int n = 0;
        args[n++] = DbArg::in(std::string_view(matricula, strnlen(matricula, 12)));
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
        // Only sqlcon_BDCCSeg gets the regisadic output, and cons_tab_acesso checks the 19th
        // indicator only then.
        with_adic = std::strcmp(procedure, "sqlcon_BDCCSeg") == 0;
        if (with_adic) args[n++] = DbArg::out(regisadic, 20, &ind[18]);
        call = WrappedCall{"cons_tab_acesso", DbCall{procedure, true, args, n}, "ERRO na funcao sqlcon "};
    }

    // Whether this call is the one the terminal's current message asks for now.
    bool asked_now(int nt) const {
        const TerminalRecord& r = g_terminals[nt];
        return type[0] == r.config[config_at::kType] && std::memcmp(matricula, r.msg.matricula, 12) == 0 &&
               std::strcmp(procedure, lookup_procedure(r.msg)) == 0;
    }
};

// Per terminal: the person lookup made ahead with the configuration lookup
// (allocated only while one is held: a site's thousand terminals hold few
// at a time), and the terminal type that configuration lookup last gave
// ('\0' unknown).
struct LookupAhead {
    std::unique_ptr<PersonCall> person;
    char last_type = 0;
};
// Sized by init_access_tables. ahead_of gives null before that or for an index out of range, which
// turns the ahead functions into no-ops.
std::unique_ptr<LookupAhead[]> g_ahead;
int g_ahead_count = 0;

LookupAhead* ahead_of(int nt) {
    if (!g_ahead || nt < 0 || nt >= g_ahead_count) return nullptr;
    return &g_ahead[nt];
}

}  // namespace

void init_access_tables(int slots) {
    // At least one slot, even for zero or negative input.
    g_ahead_count = slots > 0 ? slots : 1;
    g_ahead = std::make_unique<LookupAhead[]>(static_cast<size_t>(g_ahead_count));
}

// Drops any earlier held call first. The returned pointer stays owned here until settle, drop, the
// next ahead call or cons_tab_acesso releases it.
WrappedCall* person_lookup_ahead(int nt) {
    LookupAhead* a = ahead_of(nt);
    if (!a) return nullptr;
    a->person.reset();
    const char type = a->last_type;
    // Made ahead only where the lookup follows the configuration at once: a
    // known type other than the benefit terminal's, no fingerprint to be
    // recognised first.
    if (type == 0 || type == kTypeUnknown || type == kTypeBenefit || g_terminals[nt].msg.searchtempl != 0) return nullptr;
    a->person = std::make_unique<PersonCall>();
    a->person->build(nt, type);
    a->person->call.held = true;
    return &a->person->call;
}

// Remembers the type only when the configuration was found. The held call is dropped on a failed
// lookup, a changed type, or a call no longer marked held.
void settle_person_lookup_ahead(int nt, bool config_found) {
    LookupAhead* a = ahead_of(nt);
    if (!a) return;
    const char type = g_terminals[nt].config[config_at::kType];
    a->last_type = config_found ? type : 0;
    if (a->person && (!config_found || a->person->type[0] != type || !a->person->call.held)) a->person.reset();
}

void drop_person_lookup_ahead(int nt) {
    if (LookupAhead* a = ahead_of(nt)) a->person.reset();
}

// Returns -1 when the call fails, ret when it is negative or any output indicator is set, 1 when
// no technology is asked, and otherwise the template load's result.
int cons_tab_acesso(int nt, int technology) {
    TerminalRecord& r = g_terminals[nt];
    LookupAhead* a = ahead_of(nt);
    std::unique_ptr<PersonCall> held;
    // Taking it out means a held call is used at most once and freed on return.
    if (a) held = std::move(a->person);  // used now or never
    PersonCall local;
    PersonCall* p = &local;
    int rc = 0;
    if (held && held->call.held && held->asked_now(nt)) {
        p = held.get();
        // The held call already ran, so its outcome is taken through account_held_call instead of
        // calling again.
        rc = account_held_call(nt, p->call) ? 0 : -1;
    } else {
        p->build(nt, r.config[config_at::kType]);
        rc = with_context(nt, "cons_tab_acesso", 3, nullptr, p->call.fail_format,
                          [&](int ctx, std::string& error, const char*& procedure) {
                              procedure = p->procedure;
                              p->call.ctx = ctx;
                              return p->call.rc = exec_call(ctx, p->call.call, &p->call.ret, &error);
                          });
    }
    const int ctx_used = p->call.ctx;
    const int ret = p->call.ret;
    if (rc < 0) {
        if (ctx_used && p->call.rc < 0) r.remembered_context = 0;  // failed, not refused
        return -1;
    }
    if (ret < 0) return ret;
    // Any set indicator returns before the record is touched, leaving remembered_context
    // unchanged.
    for (int k = 0; k < (p->with_adic ? 19 : 18); ++k)
        if (p->ind[k] != 0) return ret;
    // The context is remembered only after a full success.
    r.remembered_context = ctx_used;
    copy_text(p->registro, r.person, 600);
    // Clears the person record past registro before the window bytes are written into it.
    std::memset(r.person + person_at::kRegistroSize, 0, sizeof r.person - person_at::kRegistroSize);
    copy_text(p->regisnovo, r.regisnovo, 29);
    copy_text(p->regisha, r.regisha, 72);
    copy_text(p->regisadic, r.regisadic, 20);
    copy_text(p->posic, r.posic, 25);
    for (int d = 0; d < 7; ++d)
        window_to_bytes(p->windows[d], person_at::kDayWindowsSize, r.person + person_at::weekly_windows(d));
    window_to_bytes(p->breaks, person_at::kDayWindowsSize, r.person + person_at::kBreakWindows);
    for (int k = 0; k < person_at::kMealCount; ++k)
        window_to_bytes(p->meals[k], person_at::kWindowSize, r.person + person_at::meal_interval(k));
    if (technology == 0) return 1;
    // The template lookup gives its own context back on every path.
    int found = load_person_templates(nt, technology, r.person);
    if (found < 0) return found;
    // A template flag of 2 is kept; any other value is cleared.
    r.msg.template_flag = r.msg.template_flag == 2 ? 2 : 0;
    return found;
}

// Runs once per attempt. When data_retry has reached kRetryLimit it gives up instead of asking,
// choosing the handler by whether a fingerprint search was under way.
void person_lookup(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    Worker& w = g_workers[nt];
    if (r.data_retry >= kRetryLimit) {
        if (m.searchtempl != 0) {
            // The recognition server never answered: the finger is not
            // recognised, and a late answer must not meet the next query.
            if (m.searchtempl > 0) abandon_recognition_request(nt);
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
    std::memcpy(r.config + config_at::kPlantA, kNoPlant, config_at::kPlantSize);
    // Without a fingerprint the technology is 0, so cons_tab_acesso skips the templates.
    int technology = m.fingerprint ? recognition_technology(r.config[config_at::kTemplateTech]) : 0;
    r.regisnovo[regisnovo_at::kRefuses] = '0';
    if (m.searchtempl > 0) {
        // The sample went to the recognition server with the router.
        const uint16_t check = static_cast<uint16_t>(m.template_sum & 0xFFFF);
        int outcome = receive_recognition_reply(nt, check, m.matricula);
        // The matricula as the reply left it becomes the one later branches restore.
        std::memcpy(m.matricula_orig, m.matricula, 13);
        if (outcome == kRecognitionIdentified) {
            r.lookup_result = cons_tab_acesso(nt, technology);
        } else if (outcome == kRecognitionFailed) {
            r.lookup_result = -4;
            m.searchtempl = -1;
        } else if (outcome == kRecognitionNotIdentified) {
            r.lookup_result = -4;
        } else {
            r.lookup_result = -3;
        }
    } else if (m.searchtempl == 0) {
        // searchtempl 0 looks up directly; a negative searchtempl means recognition already
        // failed.
        r.lookup_result = cons_tab_acesso(nt, technology);
    } else {
        r.lookup_result = -4;
    }
    int result = r.lookup_result;
    // Found: both retry counts reset. matricula_log takes the first 12 bytes of the person record.
    if (result > 0) {
        r.lookup_retry = 0;
        r.data_retry = 0;
        w.data.handler = r.found_slot ? r.found_slot : EstRepouso;
        std::memcpy(m.matricula_log, r.person, 12);
        m.matricula_log[12] = 0;
        // A key-2 lookup takes its next lookup key from a digit in regisnovo. A card lookup with
        // key 0 takes the refuse digit from regisadic.
        if (m.lookup_key == 2) {
            m.lookup_key = static_cast<uint8_t>(r.regisnovo[regisnovo_at::kLookupKey] - '0');
        } else if (m.lookup_key == 0 && m.card_present == 1) {
            r.regisnovo[regisnovo_at::kRefuses] = static_cast<char>(r.regisadic[0] - '0');
        }
    } else if (result == lookup::kNotFound) {
        r.lookup_retry = 0;
        r.lookup_status = 2;
        std::memcpy(m.matricula, m.matricula_orig, 13);
        w.data.handler = r.not_found_slot ? r.not_found_slot : EstRepouso;
        r.data_retry = 0;
    } else if (result == lookup::kNoAnswerYet) {
        // Only counted here; once it reaches kRetryLimit, the next call takes the give-up branch
        // at the top.
        ++r.data_retry;
    } else if (result == lookup::kNotRecognised) {
        r.lookup_retry = 0;
        r.lookup_status = 2;
        std::memcpy(m.matricula, m.matricula_orig, 13);
        w.data.handler = fingerprint_not_recognised;
        r.data_retry = 0;
    } else if (++r.lookup_retry >= kRetryLimit) {
        r.lookup_retry = 0;
        if (m.last_ident == 'K') {
            w.data.handler = r.not_found_slot ? r.not_found_slot : EstRepouso;
        } else {
            r.status_code = status::kLookupFailed;
            r.data_retry = 0;
            AvisaCpbb(notice::kLookupFailed, warm_start, nt, true);
        }
    }
    // Logs every attempt that did not take the give-up branch, which logs its own line.
    log_line(nt, "Consulta da matricula %s = %d", m.matricula, result);
}

}  // namespace tarvo

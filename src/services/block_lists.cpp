/*
 * Reads the two information blocks that place the SAD and type groups in a matricula, keeps them
 * process-wide, and runs the block-list chain of an online query. block_information_on turns true
 * only after read_block_information has parsed and stored both places. Any failed read or unusable
 * block makes switch_off leave the feature off for good. Each list wrapper goes through list_call
 * to one stored function. The chain runs sad_check, then the SAD exception list when the SAD group
 * is blocked, then type_check, then the type exception list when the type group is blocked, then
 * block_list_check; an exception list that finds no exception leaves the chain at once through
 * not_exempted. The steps share the terminal's data_retry counter: each success resets it and each
 * failure raises it.
 */
#include "services/block_lists.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/params.h"
#include "core/status_codes.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"
#include "session/access_steps.h"
#include "session/data_process.h"

namespace tarvo {

namespace {
// Set once by switch_off and never cleared here, so one bad block read disables block lists for
// the rest of the process.
std::atomic<bool> g_feature_off{false};
// Set only after both places are stored, under g_blocks_mutex.
std::atomic<bool> g_blocks_read{false};
// Guards g_sad and g_tipo, so a reader gets every field of a place from the same read.
std::mutex g_blocks_mutex;
BlockPlace g_sad, g_tipo;

constexpr int kMatriculaWidth = 12;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Switches the feature off for the whole process, once, with the reason.
void switch_off(int nt, const char* name, const char* why) {
    // exchange lets only the first failing caller log; later calls return silently.
    if (g_feature_off.exchange(true)) return;
    log_error(nt, "Listas de bloqueio desligadas: bloco %s %s", name, why);
}
}  // namespace

int ler_info_bloq(int nt, const char* name, std::string& contents, short* ind) {
    short null_ind = 0;
    // A null ind is replaced by a local indicator, so the output argument always has one.
    DbArg args[] = {DbArg::in(std::string_view(name)), DbArg::out(contents, 10, ind ? ind : &null_ind)};
    DbCall call{"sqlle_info_bloq", true, args, 2};
    return run_wrapper(nt, "ler_info_bloq", 2, call);
}

bool parse_info_block(const std::string& contents, int max_width, BlockPlace& place) {
    // Example: contents "ABCDE052" give position 5 and width 2, the group covering characters 5-6;
    // a space as the eighth character reads as width 0.
    if (contents.size() < 8 || !is_digit(contents[5]) || !is_digit(contents[6])) return false;
    char w = contents[7] < '0' ? '0' : contents[7];
    if (!is_digit(w)) return false;
    BlockPlace p;
    p.position = (contents[5] - '0') * 10 + (contents[6] - '0');
    p.width = w - '0';
    p.width_digit = w;
    // The SAD digits read one character even for width 0.
    int last = p.position + (p.width > 0 ? p.width : 1) - 1;
    // With position 11 and width 2, last is 12 and passes; width 3 would give 13 and fail, as does
    // any width above max_width.
    if (p.position < 1 || last > kMatriculaWidth || p.width > max_width) return false;
    place = p;
    return true;
}

void take_group(const char* matricula, const BlockPlace& place, char* out) {
    int n = 0;
    // An invalid place yields an empty string rather than a read outside the matricula.
    if (place.position >= 1 && place.width >= 0 && place.position + place.width - 1 <= kMatriculaWidth) {
        const char* from = matricula + place.position - 1;
        // The matricula may be shorter than 12 characters: stop at its end.
        while (n < place.width && from[n] != 0) {
            out[n] = from[n];
            ++n;
        }
    }
    out[n] = 0;
}

int sad_digits(const char* matricula, const BlockPlace& place) {
    int p = place.position;
    if (p < 1 || p > kMatriculaWidth) return -1;
    const char* at = matricula + p - 1;
    // Any width other than 2, including 0, reads a single digit; position 12 with width 2 fails
    // because the second digit would be the 13th character.
    if (place.width == 2) {
        if (p + 1 > kMatriculaWidth || !is_digit(at[0]) || !is_digit(at[1])) return -1;
        return (at[0] - '0') * 10 + (at[1] - '0');
    }
    return is_digit(at[0]) ? at[0] - '0' : -1;
}

void read_block_information(int nt) {
    // The SAD block is read and checked before TIPO, so when both are bad only the SAD failure is
    // logged, and nothing is stored unless both pass.
    if (g_feature_off.load()) return;
    std::string sad, tipo;
    int rc = ler_info_bloq(nt, "SAD", sad);
    // A result of 0 (block not found) switches the feature off just as a failure does.
    if (rc <= 0) return switch_off(nt, "SAD", "nao lido");
    rc = ler_info_bloq(nt, "TIPO", tipo);
    if (rc <= 0) return switch_off(nt, "TIPO", "nao lido");
    BlockPlace sad_at, tipo_at;
    if (!parse_info_block(sad, kSadMaxWidth, sad_at)) return switch_off(nt, "SAD", "invalido");
    if (!parse_info_block(tipo, kTypeMaxWidth, tipo_at)) return switch_off(nt, "TIPO", "invalido");
    // Both places are published together under the lock, and g_blocks_read is set only after them.
    std::lock_guard<std::mutex> g(g_blocks_mutex);
    g_sad = sad_at;
    g_tipo = tipo_at;
    g_blocks_read = true;
}

bool block_information_on() {
    return g_settings.bloqst != 0 && g_blocks_read.load() && !g_feature_off.load();
}

BlockPlace sad_place() {
    std::lock_guard<std::mutex> g(g_blocks_mutex);
    return g_sad;
}

BlockPlace type_place() {
    std::lock_guard<std::mutex> g(g_blocks_mutex);
    return g_tipo;
}

}  // namespace tarvo

namespace tarvo {

namespace {

std::string_view matricula_arg(const char* matricula) {
    // At most 13 characters are passed, stopping at the first NUL.
    return std::string_view(matricula, strnlen(matricula, 13));
}

// One stored-function call with one context attempt and the ignored message.
int list_call(int nt, const char* wrapper, const char* procedure, const char* fail, DbArg in1,
              const DbArg* in2) {
    std::string message;
    short ind = 0;
    // The array holds at most three arguments: in1, the optional in2 and the message, so n ends as
    // 2 or 3.
    DbArg args[3] = {in1};
    int n = 1;
    if (in2) args[n++] = *in2;
    args[n++] = DbArg::out(message, 200, &ind);
    return run_wrapper(nt, wrapper, 1, DbCall{procedure, true, args, n}, nullptr, fail);
}

}  // namespace

int cons_lista_branca(int nt, const char* matricula) {
    return list_call(nt, "cons_lista_branca", "sqlcon_lista_negra", "Erro na funcao sqlcon_lista_negra ",
                     DbArg::in(matricula_arg(matricula)), nullptr);
}

int cons_sad_bloq(int nt, const char* sad_group, char width_digit) {
    // The width goes as a one-character string, and the group is cut at kSadMaxWidth characters.
    char width[2] = {width_digit, 0};
    DbArg w = DbArg::in(std::string_view(width, 1));
    return list_call(nt, "cons_sad_bloq", "sqlcon_sad_bloq", "Erro na funcao sqlcon_sad_bloq ",
                     DbArg::in(std::string_view(sad_group, strnlen(sad_group, kSadMaxWidth))), &w);
}

int cons_sad_excecoes(int nt, const char* matricula) {
    return list_call(nt, "cons_sad_excecoes", "sqllst_exc_sad", "Erro na funcao sqllst_exc_sad",
                     DbArg::in(matricula_arg(matricula)), nullptr);
}

int cons_tipo_bloq(int nt, const char* type_group, char width_digit) {
    char width[2] = {width_digit, 0};
    DbArg w = DbArg::in(std::string_view(width, 1));
    return list_call(nt, "cons_tipo_bloq", "sqlcon_tipo_bloq", "Erro na funcao sqlcon_tipo_bloq",
                     DbArg::in(std::string_view(type_group, strnlen(type_group, kTypeMaxWidth))), &w);
}

int cons_tipo_excecoes(int nt, const char* matricula) {
    return list_call(nt, "cons_tipo_excecoes", "sqllst_exc_tipo", "Erro na funcao sqllst_exc_tipo",
                     DbArg::in(matricula_arg(matricula)), nullptr);
}

// ---- The chain of the online query ----

namespace {

// The SAD and type checks end the terminal after five failed tries.
bool check_retries_exhausted(int nt) {
    // data_retry is reset by each successful step, so reaching kRetryLimit means that many
    // failures in a row since the last success. The counter is then cleared, the status code set,
    // and the terminal sent to EstRepouso before warm_start.
    TerminalRecord& r = g_terminals[nt];
    if (r.data_retry < kRetryLimit) return false;
    r.data_retry = 0;
    r.status_code = status::kBlockListFailed;
    go(nt, EstRepouso);
    warm_start(nt);
    return true;
}

// Blocked and not exempted: a person not registered gets the block-list
// reply at once; a registered one the full reply with the bit.
void not_exempted(int nt) {
    TerminalRecord& r = g_terminals[nt];
    r.data_retry = 0;
    // lookup_status 2 goes straight to block_list_reply; any other value continues with
    // g_access_steps.registered_person.
    go(nt, r.lookup_status == 2 ? block_list_reply : g_access_steps.registered_person);
}

}  // namespace

void block_list_start(int nt) {
    TerminalRecord& r = g_terminals[nt];
    r.sad_blocked = r.sad_exception = r.type_blocked = r.type_exception = 0;
    // -1 marks the digits as unavailable, both when the mode is off and when the characters are
    // not decimal digits.
    r.sad_digit = block_information_on() ? sad_digits(r.msg.matricula, sad_place()) : -1;
}

void sad_check(int nt) {
    if (check_retries_exhausted(nt)) return;
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "em comsulta lista sads");
    BlockPlace place = sad_place();
    char group[kSadMaxWidth + 1];
    take_group(r.msg.matricula, place, group);
    int rc = cons_sad_bloq(nt, group, place.width_digit);
    log_line(nt, "Depois de consulta a sad nt=%d  %s  res=%d", nt, r.msg.matricula, rc);
    // Both 0 and -2 mean not blocked; 1 means blocked and sends the query to the SAD exception
    // list; any other result keeps the state and counts a failure.
    if (rc == 0 || rc == -2) {
        r.sad_blocked = 0;
        r.data_retry = 0;
        go(nt, type_check);
    } else if (rc == 1) {
        r.sad_blocked = 1;
        r.data_retry = 0;
        go(nt, sad_exception_check);
    } else {
        ++r.data_retry;
    }
}

void sad_exception_check(int nt) {
    if (check_retries_exhausted(nt)) return;
    TerminalRecord& r = g_terminals[nt];
    int rc = cons_sad_excecoes(nt, r.msg.matricula);
    if (rc == 0) {
        // An exception cancels the block in the reply, since bit 1 there is sad_blocked XOR
        // sad_exception: 1 and 1 give 0.
        r.sad_exception = 1;
        r.data_retry = 0;
        go(nt, type_check);
    } else if (rc == -2) {
        r.sad_exception = 0;
        not_exempted(nt);
    } else {
        ++r.data_retry;
    }
}

void type_check(int nt) {
    if (check_retries_exhausted(nt)) return;
    TerminalRecord& r = g_terminals[nt];
    BlockPlace place = type_place();
    char group[kTypeMaxWidth + 1];
    take_group(r.msg.matricula, place, group);
    int rc = cons_tipo_bloq(nt, group, place.width_digit);
    // Same result mapping as sad_check, with the type exception list and block_list_check as the
    // next steps.
    if (rc == 0 || rc == -2) {
        r.type_blocked = 0;
        r.data_retry = 0;
        go(nt, block_list_check);
    } else if (rc == 1) {
        r.type_blocked = 1;
        r.data_retry = 0;
        go(nt, type_exception_check);
    } else {
        ++r.data_retry;
    }
}

void type_exception_check(int nt) {
    if (check_retries_exhausted(nt)) return;
    TerminalRecord& r = g_terminals[nt];
    int rc = cons_tipo_excecoes(nt, r.msg.matricula);
    if (rc == 0) {
        r.type_exception = 1;
        r.data_retry = 0;
        go(nt, block_list_check);
    } else if (rc == -2) {
        r.type_exception = 0;
        not_exempted(nt);
    } else {
        ++r.data_retry;
    }
}

void block_list_check(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // At the limit this step raises notice kListCheckFailed through AvisaCpbb with warm_start,
    // instead of setting a status code as the SAD and type steps do.
    if (r.data_retry >= kRetryLimit) {
        AvisaCpbb(notice::kListCheckFailed, warm_start, nt, true);
        return;
    }
    // Only lookup_status 2 consults the list; any other status is treated as not on it (-2).
    int rc = r.lookup_status == 2 ? cons_lista_branca(nt, r.msg.matricula) : -2;
    if (rc == 0) {
        r.list_flag = 1;
        r.data_retry = 0;
        go(nt, block_list_reply);
    } else if (rc == -2) {
        not_exempted(nt);
    } else {
        ++r.data_retry;
    }
}

void block_list_reply(int nt) {
    TerminalRecord& r = g_terminals[nt];
    uint8_t* f = r.data_frame;
    // The first 20 bytes are zeroed, but only 6 are sent.
    std::memset(f, 0, 20);
    f[0] = 'Y';
    // Example: list_flag 1 and lookup_status 2 give 0x30 + 8 + 2 = 0x3A; list_flag 0 with status 2
    // gives '2'.
    f[1] = static_cast<uint8_t>(0x30 + 8 * r.list_flag + r.lookup_status);
    // Bit 1 is set when the SAD group is blocked without an exception, bit 2 likewise for the type
    // group; sad_blocked 1, sad_exception 0, type_blocked 1, type_exception 1 give 0x02.
    f[2] = static_cast<uint8_t>((r.sad_blocked ^ r.sad_exception) << 1 | (r.type_blocked ^ r.type_exception) << 2);
    f[3] = 0x01;
    f[4] = 0x00;
    f[5] = 0x90;
    r.data_frame_len = 6;
    // The reply is sent with the action-report step passed as the next one.
    send_reply(nt, g_access_steps.action_report);
}

bool block_list_mode() { return block_information_on(); }

}  // namespace tarvo

/*
 * Reads each terminal's pending online, offline and cleaning lists from database procedures into a
 * per-slot PendingLists record. It then encodes those texts into the binary list frames the
 * terminal loads, and wraps the procedures that record list answers, look up and confirm a pending
 * record update, and fetch a person's text message. The readers fill g_pending[nt] and the
 * builders read it, so init_pending_tables must run first and a reader must succeed before its
 * builder is used. Every database call runs in a context for the terminal. When none is free, the
 * list readers, atu_pendon002 and sqlins_pendon007 report 1, while sqller_atupendon2 and
 * proc_mat_mens report -1.
 */
#include "commands/pending_lists.h"

#include <cstring>

#include "core/codecs.h"
#include "link/slots.h"
#include "oratcp/db.h"
#include "services/field_table.h"

namespace tarvo {

// One PendingLists per terminal slot, indexed by nt in every function below.
std::unique_ptr<PendingLists[]> g_pending;

void init_pending_tables(int slots) {
    // A slot count of zero or less still allocates one record, so g_pending is not null after this
    // call.
    g_pending = std::make_unique<PendingLists[]>(static_cast<size_t>(slots > 0 ? slots : 1));
}

namespace {

// One output text of a list procedure: where the text goes and the largest length the database may
// write into it.
struct ListText {
    std::string* text;
    size_t max_len;
};

// One list reader: the procedure's count, and its texts into the buffer.
int read_list(int nt, const char* wrapper, const char* procedure, const char* fail, ListText (&&texts)[4], int ntexts,
              int* count) {
    // The terminal address is read up to 15 characters, so an address without a terminator is not
    // scanned past that.
    std::string_view addr(terminal_address(nt), strnlen(terminal_address(nt), 15));
    short ind[4] = {};
    DbArg args[5];
    args[0] = DbArg::in(addr);
    // Output k is bound as argument k+1 after the address; only the first ntexts entries are
    // bound, so a nullptr padding entry is never touched.
    for (int k = 0; k < ntexts; ++k) args[k + 1] = DbArg::out(*texts[k].text, texts[k].max_len, &ind[k]);
    int ret = 0;
    bool no_context = false;
    int rc = with_context(nt, wrapper, 50, &no_context, fail, [&](int ctx, std::string& error, const char*& p) {
        p = procedure;
        return exec_call(ctx, DbCall{procedure, true, args, ntexts + 1}, &ret, &error);
    });
    // No free context is reported as 1, the same result as an empty list.
    if (no_context) return 1;
    // The procedure's return value is the entry count: negative is a refusal, zero an empty list,
    // and anything positive is stored as the count the builder checks later.
    if (rc < 0 || ret < 0) return -1;
    if (ret == 0) return 1;
    *count = ret;
    return 0;
}

}  // namespace

// Online list: serials, identifiers and one expiry shared by every entry; three outputs are bound
// and the fourth entry is padding.
int olha_pend_on(int nt) {
    PendingLists& p = g_pending[nt];
    return read_list(nt, "olha_pend_on", "sqller_pendon003", ">>> ERRO em sqller_pendon003",
                     {{&p.online_ns, 1400}, {&p.online_id, 1820}, {&p.online_exp, 4}, {nullptr, 0}}, 3,
                     &p.online_count);
}

// Offline list binds all four outputs; its field codes and values are ";"-ended items, not
// fixed-width entries.
int olha_pend_off(int nt) {
    PendingLists& p = g_pending[nt];
    return read_list(nt, "olha_pend_off", "sqller_pendon004", ">>> ERRO em sqller_pendon004",
                     {{&p.offline_ns, 700}, {&p.offline_id, 1000}, {&p.offline_cpo, 200}, {&p.offline_info, 700}}, 4,
                     &p.offline_count);
}

int olha_list_limp(int nt) {
    PendingLists& p = g_pending[nt];
    return read_list(nt, "olha_list_limp", "sqller_pendon005", ">>> ERRO em sqller_pendon005",
                     {{&p.clean_ns, 1000}, {&p.clean_id, 1300}, {&p.clean_atu, 100}, {nullptr, 0}}, 3,
                     &p.clean_count);
}

}  // namespace tarvo

namespace tarvo {

namespace {

std::string_view address_of(int nt) { return {terminal_address(nt), strnlen(terminal_address(nt), 15)}; }

// True only when s holds n decimal digits starting at from; a text that is too short counts as not
// digits, so the builders need no bounds checks of their own.
bool digits(std::string_view s, size_t from, size_t n) {
    if (s.size() < from + n) return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// The 10-digit serial at entry k as 4 big-endian bytes; false when it is not
// 10 digits or does not fit in 32 bits.
bool put_serial(std::string_view ns, int k, uint8_t* dst) {
    // Entry k starts 10 characters per entry in, e.g. k=2 reads characters 20 to 29.
    size_t at = static_cast<size_t>(k) * 10;
    if (!digits(ns, at, 10)) return false;
    uint64_t v = 0;
    for (size_t i = at; i < at + 10; ++i) v = v * 10 + static_cast<uint64_t>(ns[i] - '0');
    // Ten digits can reach 9999999999, which is above 4294967295, so larger values are refused
    // rather than truncated.
    if (v > 0xFFFFFFFFull) return false;
    // The lowest byte goes last: 300 gives 00 00 01 2C.
    for (int b = 3; b >= 0; --b) {
        dst[b] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
    return true;
}

// Identifier entry k: 14 digits starting at 14*k, turned into 7 bytes by digits_to_bcd.
bool put_identifier(std::string_view ids, int k, uint8_t* dst) {
    size_t at = static_cast<size_t>(k) * 14;
    if (!digits(ids, at, 14)) return false;
    digits_to_bcd(ids.data() + at, 7, dst);
    return true;
}

// The next ";"-ended item of a list text.
bool next_item(std::string_view text, size_t& pos, std::string_view& item) {
    // An item with no closing ";" is treated as missing, so an unterminated last value fails the
    // list that needs it.
    if (pos >= text.size()) return false;
    size_t end = text.find(';', pos);
    if (end == std::string_view::npos) return false;
    item = text.substr(pos, end - pos);
    pos = end + 1;
    return true;
}

// A count must lie in 1..max_entries; zero and negative counts are refused like oversized ones.
bool valid_count(int count, int max_entries) { return count >= 1 && count <= max_entries; }

}  // namespace

int build_online_list(const PendingLists& p, uint8_t* frame, size_t cap) {
    const int n = p.online_count;
    // Online frame: 'l', table 1, then 12 bytes per entry (4 serial, 7 identifier, 1 expiry), at
    // most 85 entries; e.g. 85 entries need 2 + 1020 = 1022 bytes of cap.
    if (!valid_count(n, 85) || cap < static_cast<size_t>(2 + 12 * n)) return kBadListCount;
    // The expiry must be exactly three digits; a longer or non-digit text fails the whole list.
    if (!digits(p.online_exp, 0, 3) || p.online_exp.size() > 3) return kBadListCount;
    int expiry = three_digits_to_int(p.online_exp.data());
    // The expiry must fit one byte, so 256 to 999 are refused.
    if (expiry > 255) return kBadListCount;
    frame[0] = 'l';
    frame[1] = 1;
    for (int k = 0; k < n; ++k) {
        uint8_t* e = frame + 2 + 12 * k;
        // A bad entry reports its 1-based number, so results run from -1 to -85 and never reach
        // kBadListCount.
        if (!put_serial(p.online_ns, k, e) || !put_identifier(p.online_id, k, e + 4)) return -(k + 1);
        e[11] = static_cast<uint8_t>(expiry);
    }
    return 2 + 12 * n;
}

int build_offline_list(const PendingLists& p, uint8_t* frame, size_t cap) {
    const int n = p.offline_count;
    // Offline frame: table 0 and 17 bytes per entry: serial at 0, field code at 4, identifier at 5
    // to 11, value at 12 to 16; at most 60 entries.
    if (!valid_count(n, 60) || cap < static_cast<size_t>(2 + 17 * n)) return kBadListCount;
    frame[0] = 'l';
    frame[1] = 0;
    size_t cpo_pos = 0, info_pos = 0;
    for (int k = 0; k < n; ++k) {
        uint8_t* e = frame + 2 + 17 * k;
        std::string_view code, info;
        // Codes and values are consumed in step with the entries; running out of either before
        // count entries fails the whole list.
        if (!next_item(p.offline_cpo, cpo_pos, code) || !next_item(p.offline_info, info_pos, info))
            return kBadListCount;
        if (code.empty() || code.size() > 2 || !digits(code, 0, code.size())) return -(k + 1);
        // A one- or two-digit field code, e.g. "7" gives 7 and "12" gives 12.
        int field = code.size() == 2 ? two_digits_to_int(code.data()) : code[0] - '0';
        if (!put_serial(p.offline_ns, k, e) || !put_identifier(p.offline_id, k, e + 5)) return -(k + 1);
        e[4] = static_cast<uint8_t>(field);
        // The value: five bytes, zero-filled; a field larger than that does
        // not fit an entry.
        uint8_t value[5] = {};
        int size = field_size(field);
        // A negative size or one above five bytes, or a value encode_field rejects, fails that
        // entry.
        if (size < 0 || size > 5 || encode_field(field, info, value, sizeof value) < 0) return -(k + 1);
        std::memcpy(e + 12, value, 5);
    }
    return 2 + 17 * n;
}

// Cleaning frame: table 2, the same 12-byte layout as the online frame, except that byte 11 holds
// this entry's own flag digit, the k-th character of clean_atu.
int build_cleaning_list(const PendingLists& p, uint8_t* frame, size_t cap) {
    const int n = p.clean_count;
    if (!valid_count(n, 85) || cap < static_cast<size_t>(2 + 12 * n)) return kBadListCount;
    frame[0] = 'l';
    frame[1] = 2;
    for (int k = 0; k < n; ++k) {
        uint8_t* e = frame + 2 + 12 * k;
        if (!put_serial(p.clean_ns, k, e) || !put_identifier(p.clean_id, k, e + 4) ||
            !digits(p.clean_atu, static_cast<size_t>(k), 1))
            return -(k + 1);
        e[11] = static_cast<uint8_t>(p.clean_atu[static_cast<size_t>(k)] - '0');
    }
    return 2 + 12 * n;
}

void update_search_id(const uint8_t* bcd7, bool check_date, char out[15]) {
    static const char kNone[] = "01010100000000";
    bytes_to_hex(bcd7, 7, out);
    // bytes_to_hex writes 14 characters; out[14] ends them for strcmp.
    out[14] = 0;
    bool zero = std::strcmp(out, "00000000000000") == 0;
    if (!zero && check_date) {
        auto num = [&](int at) { return (out[at] - '0') * 10 + (out[at + 1] - '0'); };
        // The first 12 characters are read as DDMMYYHHMISS with years 2000 to 2099; hex letters A
        // to F make the check fail and lead to kNone.
        bool ok = digits(std::string_view(out, 12), 0, 12);
        if (ok) {
            int day = num(0), month = num(2), year = 2000 + num(4);
            int hour = num(6), minute = num(8), second = num(10);
            // e.g. day 29 of month 02 fails for year 23 (not leap) and passes for year 24.
            bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
            int days = 31;
            if (month == 2)
                days = leap ? 29 : 28;
            else if (month == 4 || month == 6 || month == 9 || month == 11)
                days = 30;
            ok = month >= 1 && month <= 12 && day >= 1 && day <= days && hour <= 23 && minute <= 59 &&
                 second <= 59;
        }
        if (!ok) std::memcpy(out, kNone, 15);
    }
    // All-zero bytes give kNone whether or not the date is checked.
    if (zero) std::memcpy(out, kNone, 15);
}

int atu_pendon002(int nt, char selector, char carga, int livre, int livre_aux) {
    const char carga_text[2] = {carga, 0};
    // Both argument arrays are built up front; only the one the switch picks is passed, so
    // livre_aux reaches only the cleaning and online-and-offline procedures.
    DbArg three[] = {DbArg::in(std::string_view(carga_text, 1)), DbArg::in(livre), DbArg::in(address_of(nt))};
    DbArg four[] = {DbArg::in(std::string_view(carga_text, 1)), DbArg::in(livre), DbArg::in(address_of(nt)),
                    DbArg::in(livre_aux)};
    DbCall call{};
    switch (selector) {
        case '0': call = DbCall{"sqlatu_pendon002_off", true, three, 3}; break;
        case '1': call = DbCall{"sqlatu2_pendon002", true, three, 3}; break;
        case '2': call = DbCall{"sqlatu_pendon002_lpz", true, four, 4}; break;
        case '3': call = DbCall{"sqlatu_pendon002_onoff", true, four, 4}; break;
        // Any other selector is refused before the database is touched.
        default: return -1;
    }
    bool no_context = false;
    int rc = run_wrapper(nt, "atu_pendon002", 10, call, &no_context, ">>> ERRO em sqlatu2_pendon002");
    if (no_context) return 1;
    return rc;
}

// Uses the search_id and serial that pending_update_request stored and fills new_id, campos,
// valores and identif in the terminal's record.
int sqller_atupendon2(int nt) {
    PendingLists& p = g_pending[nt];
    short ind[4] = {};
    DbArg args[] = {DbArg::in(std::string_view(p.search_id, strnlen(p.search_id, 14))),
                    DbArg::in(std::string_view(p.serial, strnlen(p.serial, 10))), DbArg::in(address_of(nt)),
                    DbArg::out(p.new_id, 20, &ind[0]), DbArg::out(p.campos, 300, &ind[1]),
                    DbArg::out(p.valores, 4000, &ind[2]), DbArg::out(p.identif, 1500, &ind[3])};
    bool no_context = false;
    int rc = run_wrapper(nt, "sqller_atupendon2", 100, DbCall{"sqller_atupendon2", true, args, 7}, &no_context,
                         " >>> ERRO DURANTE A EXECUCAO de sqller_atupendon2");
    if (no_context || rc < 0) return -1;
    // A NULL output turns even a positive result into 0, so a partial answer is treated as no
    // pending update.
    for (short i : ind)
        if (i != 0) return 0;
    return rc;
}

int sqlins_pendon007(int nt, char resp, int livre, int livre_off) {
    PendingLists& p = g_pending[nt];
    const char resp_text[2] = {resp, 0};
    // The last argument follows event_flag: "19" when it is nonzero, "16" otherwise.
    DbArg args[] = {DbArg::in(std::string_view(resp_text, 1)),
                    DbArg::in(std::string_view(p.serial, strnlen(p.serial, 10))),
                    DbArg::in(address_of(nt)),
                    DbArg::in(livre),
                    DbArg::in(livre_off),
                    DbArg::in(std::string_view(p.search_id, strnlen(p.search_id, 14))),
                    DbArg::in(std::string_view(p.new_id)),
                    DbArg::in(std::string_view(p.event_flag ? "19" : "16"))};
    bool no_context = false;
    int rc = run_wrapper(nt, "sqlins_pendon007", 10, DbCall{"sqlins_pendon007", true, args, 8}, &no_context,
                         ">>> ERRO em sqlins_pendon007");
    if (no_context) return 1;
    return rc;
}

int proc_mat_mens(int nt, const char* matricula12, std::string& message) {
    short ind = 0;
    std::string text;
    DbArg args[] = {DbArg::in(std::string_view(matricula12, strnlen(matricula12, 12))), DbArg::out(text, 40, &ind)};
    bool no_context = false;
    int rc = run_wrapper(nt, "proc_mat_mens", 100, DbCall{"sqlproc_matmens", true, args, 2}, &no_context,
                         "Erro na funcao sqlver_matmens ");
    if (no_context || rc < 0) return -1;
    // No row or a NULL message both mean no message; a found one is cut to 32 characters.
    if (rc == 0 || ind != 0) return 0;
    message = text.substr(0, 32);
    return rc;
}

}  // namespace tarvo

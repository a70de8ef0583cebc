/*
 * Reads, converts and stores fingerprint templates through database procedures, and keeps
 * per-terminal fingerprint state. sqlcon_digital is the common lookup: it takes over a database
 * context from its caller, runs the technology's procedure (plus the duress one when asked), gives
 * the context back on every path, and returns the templates as hexadecimal text. procura_template,
 * cons_template and load_person_templates each turn that text into fixed-size byte sets for their
 * own command, while cad_digital_tab goes the other way, cutting an enrolled template into
 * 160-character hex pieces. olha_list_digital reads a terminal's pending automatic-load list,
 * sqlload_listadig and sqlfim_Ldig report entries and whole loads back, and the tick zeroes the
 * attempt counters sqlfim_Ldig keeps. A failed call adds to db_fail_count and an answered one
 * zeroes it; at kDatabaseFailureLimit the lookups return before calling the database.
 */
#include "biometrics/templates.h"

#include <cstring>
#include <string_view>

#include "biometrics/recognition.h"
#include "core/codecs.h"
#include "core/log.h"
#include "core/params.h"
#include "core/terminal.h"
#include "oratcp/db.h"

namespace tarvo {

// One FingerprintState per terminal slot, indexed by nt. It holds the last enrollment's key type,
// the automatic-load list and that list's attempt counter.
std::unique_ptr<FingerprintState[]> g_fingerprints;
namespace {
// The slot count given to init_fingerprint_tables. It bounds the loop in
// automatic_fingerprint_tick that zeroes the attempt counters.
int g_fingerprint_slots = 0;
}  // namespace

// Must run before any nt indexes g_fingerprints. Calling it again replaces every slot's state.
void init_fingerprint_tables(int slots) {
    g_fingerprints = std::make_unique<FingerprintState[]>(static_cast<size_t>(slots));
    g_fingerprint_slots = slots;
}

AutoLoadList& auto_load_list(int nt) { return g_fingerprints[nt].list; }

// dst receives 13 bytes: entry k's 12 characters and a NUL. When k is outside 0..count-1 it gets
// all zeros, so the caller sees an empty string rather than stale text.
void AutoLoadList::entry(int k, char* dst) const {
    std::memset(dst, 0, 13);
    if (k < 0 || k >= count) return;
    std::memcpy(dst, text + 12 * k, 12);
}

// Gives technology numbers 0-5, which index the size tables below.
int template_technology(char template_tech) { return recognition_technology(template_tech); }

int registration_size(char template_tech) {
    // Bytes of an enrolled template per technology. For example, template_tech '2' gives
    // technology 2 and 348 bytes, matching the pieces cad_digital_tab cuts (4×80+28).
    static constexpr int kSize[6] = {0, 9, 348, 413, 320, 384};
    return kSize[template_technology(template_tech)];
}

int key_tag_position(char template_tech) {
    // Offset in the enrollment body where the key-type tag may sit. template_registration accepts
    // bodies up to two bytes past this offset.
    static constexpr int kTag[6] = {0, 329, 357, 422, 422, 422};
    return kTag[template_technology(template_tech)];
}

// Size of one looked-up set. Omok, sagem and tsi1 all use 413, so a shorter sagem or tsi1 template
// is padded with FFh by text_to_template.
int lookup_size(int technology) {
    if (technology == 1) return 9;
    if (technology == 2) return 348;
    return technology >= 3 && technology <= 5 ? 413 : 0;
}

namespace {

std::string_view text_of(const char* s, size_t max) { return {s, strnlen(s, max)}; }

// The lengths of template text a technology's lookup may give: the whole
// template, or for sagem and tsi1 the template as the terminal enrolled it
// (the rest then reads as FFh, like the blanks of a fixed-width column).
bool accepted_text_length(int technology, size_t chars) {
    // There are two hex characters per byte, so empty or odd-length text is refused. For example,
    // 640 characters is 320 bytes, which sagem accepts.
    if (chars == 0 || chars % 2 != 0) return false;
    size_t bytes = chars / 2;
    switch (technology) {
        case 1: return bytes == 9;
        case 2: return bytes == 348;
        case 3: return bytes == 413;
        case 4: return bytes == 413 || bytes == 320;
        case 5: return bytes == 413 || bytes == 384;
        default: return false;
    }
}

bool upper_hex(const std::string& text) {
    for (char c : text)
        if (hex_digit_value(c) == 255) return false;
    return true;
}

// One template text into bytes: the technology's lookup size, FFh beyond the
// text. False (logged, dst untouched) when the text is not upper-case
// hexadecimal of an accepted length.
bool text_to_template(int nt, const char* matricula, const char* which, int technology, const std::string& text,
                      uint8_t* dst) {
    if (!accepted_text_length(technology, text.size()) || !upper_hex(text)) {
        log_line(nt, "Template invalido no banco: matricula %.12s, %s, tecnologia %d, %zu caracteres", matricula,
                 which, technology, text.size());
        return false;
    }
    int size = lookup_size(technology);
    // The padding is written first, then hex_to_bytes overwrites only the first chars/2 bytes. A
    // 768-character tsi1 text fills 384 bytes and leaves 29 as FFh.
    std::memset(dst, 0xFF, static_cast<size_t>(size));
    hex_to_bytes(text.data(), static_cast<int>(text.size()), dst);
    return true;
}

// A duress set is 413 bytes whatever the technology.
bool text_to_duress(int nt, const char* matricula, int technology, const std::string& text, uint8_t* dst) {
    // Handkey and veri are read as omok here, so their duress text must be 826 characters (413
    // bytes).
    int t = technology >= 3 ? technology : 3;
    return text_to_template(nt, matricula, "coacao", t, text, dst);
}

int take_in(int nt, const char* wrapper, int attempts) {
    // A ctx below 1 means no context was free within the given number of attempts; the caller then
    // owns nothing.
    int ctx = take_context_waiting(nt, attempts);
    if (ctx < 1) {
        log_error(nt, "sem contexto livre em %s, nt = %d", wrapper, nt);
        return -1;
    }
    return ctx;
}

// Used when exec_call fails. It counts toward kDatabaseFailureLimit and returns the context marked
// as failed.
void fail_on(int nt, int ctx, const char* text, const std::string& error) {
    log_error(nt, "%s", text);
    log_error(nt, "%s", error.c_str());
    ++db_fail_count;
    give_back_context(ctx, CTX_FAILED);
}

}  // namespace

// ---- The template lookup ----

int sqlcon_digital(int nt, int ctx, int technology, bool duress, const char* matricula, TemplateTexts& out) {
    // out is reset first, so a failing call never leaves text from an earlier person. Handkey's
    // level reads '0' even when the lookup fails.
    out = TemplateTexts{};
    if (technology == 1) out.level.assign(1, '0');
    // From here on, every return path gives ctx back, so callers must not release it themselves.
    if (db_fail_count.load() >= kDatabaseFailureLimit) {
        give_back_context(ctx, CTX_FREE);
        return -1;
    }
    std::string tit[6], alt[6], coa[6], level, message;
    std::string_view mat = text_of(matricula, 20);
    std::string_view tipterm;
    DbArg a[18];
    int n = 0;
    a[n++] = DbArg::in(mat);
    a[n++] = DbArg::in(tipterm);
    const char* procedure = nullptr;
    // A NULL piece reads as empty text.
    auto pieces = [&](int count) {
        // Out arguments follow the procedures' order: four titular pieces, four alternate pieces,
        // then the fifth (and sixth) of each. Each piece holds up to 170 characters.
        for (int k = 0; k < 4; ++k) a[n++] = DbArg::out(tit[k], 170);
        for (int k = 0; k < 4; ++k) a[n++] = DbArg::out(alt[k], 170);
        a[n++] = DbArg::out(tit[4], 170);
        a[n++] = DbArg::out(alt[4], 170);
        if (count == 6) {
            a[n++] = DbArg::out(tit[5], 170);
            a[n++] = DbArg::out(alt[5], 170);
        }
    };
    // Argument counts: handkey 3; veri 2+10+2 = 14; omok and sagem 2+12+2 = 16; tsi1 2+12+1 = 15.
    switch (technology) {
        case 1:
            procedure = "sqlcon_handkey_tcp2";
            a[n++] = DbArg::out(tit[0], 170);
            break;
        case 2:
            procedure = "sqlcon_veri_digital_tcp7";
            pieces(5);
            a[n++] = DbArg::out(level, 4);
            a[n++] = DbArg::out(message, 100);
            break;
        case 3:
        case 4:
            procedure = technology == 3 ? "sqlcon_omok_digital_tcp7" : "sqlcon_sagem_digital4";
            pieces(6);
            a[n++] = DbArg::out(level, 4);
            a[n++] = DbArg::out(message, 100);
            break;
        case 5:
            procedure = "sqlcon_tsi1_digital";
            pieces(6);
            a[n++] = DbArg::out(message, 100);
            break;
        // For an unknown technology nothing is looked up. The function returns 0 with empty texts
        // and the level cleared.
        default:
            give_back_context(ctx, CTX_FREE);
            out.level.clear();
            return 0;
    }
    int ret = 0;
    std::string error;
    if (exec_call(ctx, DbCall{procedure, true, a, n}, &ret, &error) < 0) {
        fail_on(nt, ctx, "ERRO na funcao sqlcon_digital ", error);
        return -1;
    }
    // A negative procedure result is an answer, not a database failure, so the failure count is
    // zeroed; the texts stay empty.
    if (ret < 0) {
        db_fail_count = 0;
        give_back_context(ctx, CTX_FREE);
        return ret;
    }
    int ret_coa = 0;
    // Duress sets exist only for omok, sagem and tsi1, in 6, 4 and 5 pieces respectively. The
    // duress call reuses the same context.
    if (duress && technology >= 3) {
        DbArg d[7];
        int m = 0;
        d[m++] = DbArg::in(mat);
        int pieces_coa = technology == 3 ? 6 : technology == 4 ? 4 : 5;
        for (int k = 0; k < pieces_coa; ++k) d[m++] = DbArg::out(coa[k], 170);
        const char* p = technology == 3 ? "sqlcon_coacao_omok" : technology == 4 ? "sqlcon_coacao_sagem"
                                                                                  : "sqlcon_coacao_tsi1";
        if (exec_call(ctx, DbCall{p, true, d, m}, &ret_coa, &error) < 0) {
            fail_on(nt, ctx, "ERRO na funcao sqlcon_digital ", error);
            return -1;
        }
        // A negative duress result clears its pieces and is then returned instead of the main
        // result, so the main templates are not handed back either.
        if (ret_coa < 0)
            for (auto& s : coa) s.clear();
    }
    give_back_context(ctx, CTX_FREE);
    // duress holds the duress procedure's result, or 0 when it was not asked for. Callers read 1
    // as a duress set being present.
    out.duress = ret_coa;
    if (ret_coa < 0) {
        db_fail_count = 0;
        return ret_coa;
    }
    // Pieces are joined in order, and unused pieces are empty. For example, veri's titular set is
    // tit[0] to tit[4].
    for (int k = 0; k < 6; ++k) {
        out.set1 += tit[k];
        out.set2 += alt[k];
        out.set3 += coa[k];
    }
    // tsi1 returns no level, so out.level stays empty and callers fall back to '0'.
    if (technology == 1)
        out.level.assign(1, '0');
    else if (technology <= 4)
        out.level.swap(level);
    return ret;
}

// ---- Templates as bytes for the load commands ----

int procura_template(int nt, const char* matricula, char* level, uint8_t* set1, uint8_t* set2, char template_tech,
                     uint8_t* set3, uint8_t* duress) {
    // Also returns -1 when no technology is configured or the failure limit is reached, before any
    // context is taken.
    int technology = template_technology(template_tech);
    if (technology == 0) return -1;
    if (db_fail_count.load() >= kDatabaseFailureLimit) return -1;
    int ctx = take_in(nt, "procura_template", 2);
    if (ctx < 1) return -1;
    TemplateTexts t;
    // Procedure results are 0 for both sets, 1 for titular only and 2 for alternate only. They map
    // to 1, 2 and 3 here, and anything else gives 0.
    int ret = sqlcon_digital(nt, ctx, technology, true, matricula, t);
    if (ret < 0) return ret;
    const int size = lookup_size(technology);
    int result = 0;
    if (technology == 1) {
        if (ret == 0) {
            if (!text_to_template(nt, matricula, "titular", 1, t.set1, set1)) return -1;
            std::memcpy(set2, set1, 9);
            result = 1;
        }
    } else if (ret == 0) {
        // Both texts are converted into scratch buffers, so set1 and set2 are written only when
        // both are valid.
        uint8_t a[413], b[413];
        if (!text_to_template(nt, matricula, "titular", technology, t.set1, a) ||
            !text_to_template(nt, matricula, "alternativo", technology, t.set2, b))
            return -1;
        std::memcpy(set1, a, static_cast<size_t>(size));
        std::memcpy(set2, b, static_cast<size_t>(size));
        result = 1;
    } else if (ret == 1) {
        if (!text_to_template(nt, matricula, "titular", technology, t.set1, set1)) return -1;
        // With only the titular set, set2 is filled with FFh so that nothing of an earlier person
        // remains in it.
        std::memset(set2, 0xFF, static_cast<size_t>(size));
        result = 2;
    } else if (ret == 2) {
        if (!text_to_template(nt, matricula, "alternativo", technology, t.set2, set2)) return -1;
        // set1 is left as the caller had it.
        result = 3;
    }
    int coa = t.duress;
    // An unreadable duress set is reported as none instead of failing the lookup. On the early
    // returns above, neither duress nor level is written.
    if (coa == 1 && !text_to_duress(nt, matricula, technology, t.set3, set3)) coa = 0;
    *duress = static_cast<uint8_t>(coa & 0xFF);
    *level = t.level.empty() ? '0' : t.level[0];
    return result;
}

// ---- Templates and message for the "y" reply ----

int cons_template(int nt, const char* matricula, int selection, char template_tech, uint8_t* dst, bool with_message,
                  char* message) {
    int technology = template_technology(template_tech);
    // Takes up to three attempts at a free context; the message lookup and the template lookup
    // share it.
    int ctx = take_in(nt, "cons_template", 3);
    if (ctx < 1) return -1;
    std::string_view mat = text_of(matricula, 13);
    int ret_mens = 0;
    if (with_message) {
        std::string text;
        short ind = 0;
        // ind is the database null indicator for the message text.
        DbArg a[] = {DbArg::in(mat), DbArg::out(text, 35, &ind)};
        std::string error;
        if (exec_call(ctx, DbCall{"sqlver_mensagem", true, a, 2}, &ret_mens, &error) < 0) {
            fail_on(nt, ctx, "Erro na funcao sqlcons_templ", error);
            return -1;
        }
        // A NULL message or a negative result is returned at once, with no templates looked up.
        if (ret_mens < 0 || ind != 0) {
            give_back_context(ctx, CTX_FREE);
            db_fail_count = 0;
            return ret_mens;
        }
        // The message field is 32 bytes, padded with blanks; longer text is cut, so 35 characters
        // keep their first 32.
        std::memset(message, ' ', 32);
        std::memcpy(message, text.data(), text.size() < 32 ? text.size() : 32);
    }
    // selection is the request's template bits minus one. A request for no templates gives -1 and
    // the answer 3, as does a terminal without template technology.
    if (selection < 0 || technology == 0) {
        give_back_context(ctx, CTX_FREE);
        return 3;
    }
    TemplateTexts t;
    int ret = sqlcon_digital(nt, ctx, technology, false, matricula, t);
    // sqlcon_digital has already given the context back. Returning 0 makes template_request send
    // the reply without templates.
    if (ret < 0) {
        db_fail_count = 0;
        return 0;
    }
    const int size = lookup_size(technology);
    if (technology == 1) {
        if (ret != 0) return 3;
        if (!text_to_template(nt, matricula, "titular", 1, t.set1, dst)) return 0;
        // For handkey, the 9-byte set is doubled, with the second copy at dst+9.
        std::memcpy(dst + 9, dst, 9);
        return 1;
    }
    // Other technologies keep the alternate set at dst+413 whatever their size. Each of the three
    // cases answers 1, even when only one set is filled.
    uint8_t a[413], b[413];
    switch (ret) {
        case 0:
            if (!text_to_template(nt, matricula, "titular", technology, t.set1, a) ||
                !text_to_template(nt, matricula, "alternativo", technology, t.set2, b))
                return 0;
            std::memcpy(dst, a, static_cast<size_t>(size));
            std::memcpy(dst + 413, b, static_cast<size_t>(size));
            return 1;
        case 1:
            if (!text_to_template(nt, matricula, "titular", technology, t.set1, dst)) return 0;
            std::memset(dst + 413, 0xFF, 413);
            return 1;
        case 2:
            if (!text_to_template(nt, matricula, "alternativo", technology, t.set2, dst + 413)) return 0;
            return 1;
        default:
            return 3;
    }
}

// ---- Levels ----

int ident_nivel_templ(int nt, const char* matricula, char* level, char template_tech) {
    // niv starts as "0", so a level that was never filled reads as '0'.
    std::string niv = "0";
    short ind = 0;
    int ret = 0;
    std::string_view mat = text_of(matricula, 15);
    DbArg a[] = {DbArg::in(mat), DbArg::out(niv, 3, &ind)};
    const char* procedure = nullptr;
    char fixed = '0';
    switch (template_tech) {
        case '1': procedure = "sqlident_niv_template_tcp"; break;
        case '2': case '3': procedure = "sqlident_veri_niv_template_tcp"; break;
        // Omok and sagem characters have fixed levels and need no database call.
        case '4': case '5': fixed = '2'; break;
        case '6': case '7': fixed = '5'; break;
        default: break;
    }
    int rc = with_context(nt, "ident_nivel_templ", 3, nullptr, "ERRO na funcao sqlident_niv_template_tcp",
                          [&](int ctx, std::string& error, const char*& p) {
                              if (!procedure) return 0;
                              p = procedure;
                              return exec_call(ctx, DbCall{procedure, true, a, 2}, &ret, &error);
                          });
    // Returns -1 only when the call failed, and the level is then left unchanged.
    if (rc < 0) return -1;
    if (!procedure)
        *level = fixed;
    else
        *level = niv.empty() ? '0' : niv[0];
    return ret;
}

// Takes the matricula from the first 12 bytes of the terminal's person record. Returns '0' when
// the lookup fails.
char ident_nivel_templ(int nt, char template_tech) {
    char level = '0';
    char matricula[13] = {};
    std::memcpy(matricula, g_terminals[nt].person, 12);
    if (ident_nivel_templ(nt, matricula, &level, template_tech) < 0) return '0';
    return level;
}

int sqlnivel_geomoksag(int nt, const char* terminal_address, char* level) {
    std::string bio;
    short ind = 0;
    // The level is written only when ret is not negative and the procedure returned some text;
    // otherwise *level keeps its value.
    int ret = 1;
    DbArg a[] = {DbArg::in(text_of(terminal_address, 20)), DbArg::in(std::string_view("00")),
                 DbArg::in(std::string_view("00")), DbArg::out(bio, 5, &ind)};
    int rc = with_context(nt, "sqlnivel_geomoksag ", 200, nullptr, "Erro na funcao sqlnivel_geomoksag ",
                          [&](int ctx, std::string& error, const char*& p) {
                              p = "sqlnivel_geomoksag";
                              return exec_call(ctx, DbCall{"sqlnivel_geomoksag", true, a, 4}, &ret, &error);
                          });
    if (rc < 0) return -1;
    if (ret >= 0 && !bio.empty()) *level = bio[0];
    return ret;
}

// ---- Registration ----

int cad_digital_tab(int nt, const char* matricula, const uint8_t* templ, const char* finger, int template_type,
                    char template_tech, int key_type) {
    int technology = template_technology(template_tech);
    // Makes only one attempt at a context, so a busy pool makes the enrollment return -1.
    // template_registration turns that into kTemplateRefused.
    int ctx = take_context_waiting(nt, 1);
    if (ctx < 1) {
        log_error(nt, "sem contexto livre em cad_digital_tab, nt = %d", nt);
        return -1;
    }
    if (technology == 0) {
        give_back_context(ctx, CTX_FREE);
        return 0;
    }
    // Pieces of 80 bytes (160 characters); the tails by technology.
    char hex[6][161] = {};
    auto piece = [&](int k, int from, int bytes) { bytes_to_hex(templ + from, bytes, hex[k]); };
    char level[2] = {0, 0};
    int pieces = 0;
    // Each layout matches registration_size: handkey is 9 bytes in one 18-character piece; veri
    // 4×80+28 = 348; omok 4×80+80+13 = 413; sagem 4×80 = 320; tsi1 4×80+64 = 384.
    if (technology == 1) {
        piece(0, 0, 9);
        level[0] = '3';
        pieces = 1;
    } else {
        for (int k = 0; k < 4; ++k) piece(k, 80 * k, 80);
        pieces = 4;
        switch (technology) {
            case 2:
                piece(4, 320, 28);
                // Veri's level is the low nibble of template byte 33, written as one hex digit.
                level[0] = nibble_to_hex(templ[33] & 0x0F);
                pieces = 5;
                break;
            case 3:
                piece(4, 320, 80);
                piece(5, 400, 13);
                level[0] = '2';
                pieces = 6;
                break;
            case 4:
                level[0] = '5';
                break;
            default:
                piece(4, 320, 64);
                level[0] = '5';
                pieces = 5;
                break;
        }
    }
    std::string_view mat = text_of(matricula, 15);
    std::string_view p[6];
    for (int k = 0; k < pieces; ++k) p[k] = std::string_view(hex[k]);
    std::string_view fin = text_of(finger, 3);
    std::string_view lev(level);
    DbArg a[12];
    int n = 0;
    const char* procedure = nullptr;
    a[n++] = DbArg::in(mat);
    if (technology == 1) {
        procedure = "sqlatualiza_handkey_digital";
        a[n++] = DbArg::in(p[0]);
        a[n++] = DbArg::in(lev);
    } else {
        // For non-handkey technologies the order is: matricula, key type, four pieces, tsi1's
        // fifth piece, template type, finger, level, then veri's fifth piece or omok's fifth and
        // sixth.
        a[n++] = DbArg::in(key_type);
        for (int k = 0; k < 4; ++k) a[n++] = DbArg::in(p[k]);
        if (technology == 5) a[n++] = DbArg::in(p[4]);
        a[n++] = DbArg::in(template_type);
        a[n++] = DbArg::in(fin);
        a[n++] = DbArg::in(lev);
        if (technology == 2) {
            procedure = "sqlatu_VERI_TARVO";
            a[n++] = DbArg::in(p[4]);
        } else if (technology == 3) {
            procedure = "SQLATU_GEOMOK_TARVO";
            a[n++] = DbArg::in(p[4]);
            a[n++] = DbArg::in(p[5]);
        } else {
            procedure = technology == 4 ? "sqlatu_sagem_tarvo" : "sqlatu_tsi1_tarvo";
        }
    }
    int ret = 0;
    std::string error;
    if (exec_call(ctx, DbCall{procedure, true, a, n}, &ret, &error) < 0) {
        log_error(nt, ">>> ERRO em sqlatualiza_biometria_digital");
        log_error(nt, "%s", error.c_str());
        ++db_fail_count;
        give_back_context(ctx, CTX_FAILED);
        return -1;
    }
    // Success zeroes the failure count. ret is the procedure's own result and may be negative.
    give_back_context(ctx, CTX_FREE);
    db_fail_count = 0;
    return ret;
}

// ---- The automatic load ----

void automatic_fingerprint_tick() {
    // Opens the start-up fingerprint connection when it is not already up. Without that connection
    // the tick does nothing.
    if (!test_startup_connection(STARTUP_FINGERPRINTS) && open_startup_connection(STARTUP_FINGERPRINTS) < 0) {
        log_error(-1, " ********* USUARIO PRINCIPAL NAO CONECTADO ************* ");
        return;
    }
    log_line(-1, "LOAD_AUTO_DIG");
    // Every terminal's attempt counter starts again from zero for this load.
    for (int k = 0; k < g_fingerprint_slots; ++k) g_fingerprints[k].attempts = 0;
    int ret = 0;
    std::string error;
    // No result is read from the procedure; a failure is only logged.
    if (exec_call(fingerprint_context(), DbCall{"p_gerdigital3", false, nullptr, 0}, &ret, &error) < 0) {
        log_error(-1, ">>> ERRO em p_gerdigital2");
        log_error(-1, "%s", error.c_str());
    }
}

int olha_list_digital(int nt, const char* terminal_address, AutoLoadList& list) {
    std::string text;
    short ind = 0;
    int ret = 0;
    DbArg a[] = {DbArg::in(text_of(terminal_address, 20)), DbArg::out(text, 1400, &ind)};
    bool no_context = false;
    int rc = with_context(nt, "olha_list_digital", 50, &no_context, ">>> ERRO em sqller_comldig",
                          [&](int ctx, std::string& error, const char*& p) {
                              p = "sqller_comldig2";
                              return exec_call(ctx, DbCall{"sqller_comldig2", true, a, 2}, &ret, &error);
                          });
    // When no context was free, the function answers 1, the same as an empty list.
    if (no_context) return 1;
    if (rc < 0) return -1;
    if (ret <= 0) {
        list.count = 0;
        return 1;
    }
    // Whole entries only, at most what the list area holds; the rest stays
    // waiting in the database for the next read.
    int entries = static_cast<int>(text.size() / 12);
    if (ret < entries) entries = ret;
    if (entries > kAutoLoadListEntries) entries = kAutoLoadListEntries;
    if (entries < ret)
        log_line(nt, "Lista de digitais: %d de %d entradas (%zu caracteres) nesta carga", entries, ret,
                 text.size());
    // The area is zeroed first, so entries past count read as empty.
    std::memset(list.text, 0, sizeof list.text);
    std::memcpy(list.text, text.data(), static_cast<size_t>(entries) * 12);
    list.count = static_cast<uint8_t>(entries);
    // Returns 0 when there is something to load and 1 when there is not.
    return entries > 0 ? 0 : 1;
}

namespace {

// Returns 1 when no context was free, -1 on a failed call or a negative result, and 0 otherwise.
int list_mark(int nt, const char* wrapper, const char* fail, const DbCall& call) {
    int ret = 0;
    bool no_context = false;
    int rc = with_context(nt, wrapper, 50, &no_context, fail, [&](int ctx, std::string& error, const char*& p) {
        p = call.procedure;
        return exec_call(ctx, call, &ret, &error);
    });
    if (no_context) return 1;
    if (rc < 0) return -1;
    return ret < 0 ? -1 : 0;
}

}  // namespace

int sqlload_listadig(int nt, const char* matricula, const char* terminal_address, bool failed) {
    DbArg a[] = {DbArg::in(text_of(matricula, 12)), DbArg::in(text_of(terminal_address, 20)),
                 DbArg::in(std::string_view(failed ? "2" : "0"))};
    return list_mark(nt, "sqlload_listadig", ">>> ERRO em sqlload_listadig", DbCall{"sqlload_listadig2", true, a, 3});
}

int sqlfim_Ldig(int nt, const char* terminal_address, bool failed) {
    const char* status = failed ? "3" : "0";
    std::atomic<uint8_t>& attempts = g_fingerprints[nt].attempts;
    // With digauto 3, the first two closes send "1" and keep the count; the third sends "3" or "0"
    // according to failed and zeroes the counter. Below the limit, "1" is sent whether or not the
    // load failed.
    uint8_t count = static_cast<uint8_t>(attempts.load() + 1);
    if (static_cast<unsigned>(count) < static_cast<unsigned>(g_settings.digauto)) {
        status = "1";
        attempts = count;
    } else {
        attempts = 0;
    }
    DbArg a[] = {DbArg::in(text_of(terminal_address, 20)), DbArg::in(std::string_view(status))};
    return list_mark(nt, "sqlfim_Ldig ", ">>> ERRO em sqlfim_Ldig", DbCall{"sqlfim_Ldig", true, a, 2});
}

// ---- The online reply ----

int load_person_templates(int nt, int technology, const char* matricula) {
    TerminalRecord& r = g_terminals[nt];
    // The duress request is taken from the message and cleared. It is set again, to 2, only when a
    // duress set is found and readable.
    const bool duress = r.msg.template_flag != 0;
    r.msg.template_flag = 0;
    if (r.person[person_at::kSituation] == '4') return 4;  // situation "4": no templates
    int ctx = take_in(nt, "cons_tab_acesso", 3);
    if (ctx < 1) return -1;
    TemplateTexts t;
    char mat[13] = {};
    std::memcpy(mat, matricula, 12);
    int ret = sqlcon_digital(nt, ctx, technology, duress, mat, t);
    // Negative results pass straight through; sqlcon_digital has already given the context back.
    if (ret < 0) return ret;
    uint8_t* set1 = reinterpret_cast<uint8_t*>(r.person + person_at::kTemplateSet1);
    uint8_t* set2 = reinterpret_cast<uint8_t*>(r.person + person_at::kTemplateSet2);
    uint8_t* set3 = reinterpret_cast<uint8_t*>(r.person + person_at::kTemplateSet3);
    // Result codes are 1 for both sets, 2 for titular only, 3 for alternate only and 4 for none.
    int result = 4;
    // A template text that is not a template of the technology is logged and
    // the person is answered without it.
    if (technology == 1) {
        if (ret == 0 && text_to_template(nt, mat, "titular", 1, t.set1, set1)) {
            std::memcpy(set2, set1, 9);
            result = 1;
        }
    } else if (ret == 0 || ret == 1 || ret == 2) {
        // Each set is judged on its own. For example, ret 0 with an unreadable alternate text
        // gives 2, the titular set alone.
        bool has1 = (ret == 0 || ret == 1) && text_to_template(nt, mat, "titular", technology, t.set1, set1);
        bool has2 = (ret == 0 || ret == 2) && text_to_template(nt, mat, "alternativo", technology, t.set2, set2);
        result = has1 && has2 ? 1 : has1 ? 2 : has2 ? 3 : 4;
    }
    if (t.duress == 1 && text_to_duress(nt, mat, technology, t.set3, set3)) r.msg.template_flag = 2;
    return result;
}

int template_set_size(char template_tech) {
    // Only '1', '2', '4', '6' and '8' have a size here. Every other character, including '3', '5'
    // and '7', gives 0.
    switch (template_tech) {
        case '1': return 9;
        case '2': return 348;
        case '4': case '6': case '8': return 413;
        default: return 0;
    }
}

}  // namespace tarvo

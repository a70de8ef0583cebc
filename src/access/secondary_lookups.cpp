/*
 * Runs the small stored functions of a decision and turns their answers into fixed-size fields.
 * Each builds its DbArg in and out list, runs it through run_wrapper, with_context or
 * run_wrappers_pipelined, then reads the return and the NULL indicators. Out strings are copied
 * into blank-padded, NUL-terminated buffers. PlantCountCall and GroupCall hold one call's
 * arguments and reading, so the pipelined pair reads its results the same way as the separate
 * calls.
 */
#include "access/secondary_lookups.h"

#include <cstring>
#include <string>
#include <string_view>

#include "session/rules.h"
#include "link/slots.h"
#include "oratcp/db.h"

namespace tarvo {

namespace {

// The view stops at the first NUL or at max, so a buffer with no NUL is read to max characters
// only.
std::string_view text(const char* s, size_t max) { return std::string_view(s, strnlen(s, max)); }

// Copies up to width characters and pads with blanks; NUL at width.
void copy_padded(const std::string& src, char* dst, size_t width) {
    // dst needs width+1 bytes; a longer source is cut: "ABC" at width 10 gives "ABC", seven blanks
    // and a NUL.
    std::memset(dst, ' ', width);
    std::memcpy(dst, src.data(), src.size() < width ? src.size() : width);
    dst[width] = 0;
}

// 56 digits into the seven intervals' 28 bytes (missing digits as 0).
void window_bytes(const std::string& digits, uint8_t* window28) {
    // Seven intervals of 8 digits each, two digits per byte; a short answer is padded with '0'
    // digits.
    char d[56];
    std::memset(d, '0', sizeof d);
    std::memcpy(d, digits.data(), digits.size() < 56 ? digits.size() : 56);
    window_digits_to_bytes(d, 28, window28);
}

}  // namespace

int ver_fncmat(int nt, const char* matricula, int function_key) {
    DbArg args[] = {DbArg::in(text(matricula, 13)), DbArg::in(function_key)};
    return run_wrapper(nt, "ver_fncmat", 2, DbCall{"sqlver_funcmat", true, args, 2}, nullptr,
                       "Erro na funcao sqlver_funcmat");
}

int proc_mat_veic(int nt, const char* matricula, const char* vehicle_id, char* validity11, char* blocked) {
    std::string validity, block;
    short ind[2] = {};
    DbArg args[] = {DbArg::in(text(matricula, 15)), DbArg::in(text(vehicle_id, 16)),
                    DbArg::out(validity, 20, &ind[0]), DbArg::out(block, 3, &ind[1])};
    int ret = run_wrapper(nt, "proc_mat_veic", 3, DbCall{"sqlver_matvei2", true, args, 4}, nullptr,
                          "Erro na funcao sqlver_matvei2");
    // 0 and -1 are returned as they are; the outputs are copied only when neither value is NULL,
    // and an empty block flag becomes '0'.
    if (ret == 0 || ret == -1) return ret;
    if (ind[0] == 0 && ind[1] == 0) {
        copy_padded(validity, validity11, 10);
        *blocked = block.empty() ? '0' : block[0];
    }
    return ret;
}

int sqlver_matplaca(int nt, const char* matricula, char* registered11, char* plate16) {
    std::string when, plate;
    short ind[2] = {};
    DbArg args[] = {DbArg::in(text(matricula, 15)), DbArg::out(when, 16, &ind[0]), DbArg::out(plate, 15, &ind[1])};
    int ret = run_wrapper(nt, "sqlver_matplaca", 3, DbCall{"sqlver_matplaca", true, args, 3});
    if (ret == -1) return -1;
    // A NULL in either output reads as "none" (0).
    if (ret < 1 || ind[0] != 0 || ind[1] != 0) return 0;
    copy_padded(when, registered11, 10);
    copy_padded(plate, plate16, 15);
    return ret;
}

int sqlver_matbmens(int nt, const char* matricula, const char* hhmm, char* message41) {
    std::string message;
    short ind = 0;
    DbArg args[] = {DbArg::in(text(matricula, 15)), DbArg::in(text(hhmm, 15)), DbArg::out(message, 40, &ind)};
    int ret = run_wrapper(nt, "sqlver_matbmens", 3, DbCall{"sqlver_matbmens", true, args, 3});
    // -1 stays; 0 or a NULL message gives 0.
    if (ret < 1 || ind != 0) return ret == -1 ? -1 : 0;
    copy_padded(message, message41, 40);
    return ret;
}

namespace {

// sqlcons_contplanta's call and the reading of its result.
struct PlantCountCall {
    std::string limit;
    short ind = 0;
    DbArg args[3];
    PlantCountCall(const char* matricula, const char* plant3)
        : args{DbArg::in(text(matricula, 15)), DbArg::in(text(plant3, 3)), DbArg::out(limit, 20, &ind)} {}
    WrappedCall wrapped() { return WrappedCall{"sqlcons_contplanta", DbCall{"sqlcons_contplanta", true, args, 3}}; }
    int result(int ret, bool no_context, char* limit11) const {
        // No context, or a NULL limit on a non-negative return, reads as 0; negative returns pass
        // through.
        if (no_context || (ret >= 0 && ind != 0)) return 0;
        // The limit is copied only when the count is above 0.
        if (ret > 0) copy_padded(limit, limit11, 10);
        return ret;
    }
};

// sqlgrp_set_fx_tcp's call and the reading of its result.
struct GroupCall {
    std::string window;
    short ind = 0;
    DbArg args[3];
    GroupCall(int nt, const char* group3)
        : args{DbArg::in(text(terminal_address(nt), 15)), DbArg::in(text(group3, 3)), DbArg::out(window, 60, &ind)} {}
    WrappedCall wrapped() {
        return WrappedCall{"ver_grp_set", DbCall{"sqlgrp_set_fx_tcp", true, args, 3}, "Erro na funcao sqlgrp_set_fx_tcp"};
    }
    int result(int ret, uint8_t* window28) const {
        // Any return below -1 becomes -2; -1 or a NULL window gives -1.
        if (ret < -1) return -2;
        if (ret == -1 || ind != 0) return -1;
        window_bytes(window, window28);
        return ret;
    }
};

}  // namespace

int sqlcons_contplanta(int nt, const char* matricula, const char* plant3, char* limit11) {
    PlantCountCall c(matricula, plant3);
    WrappedCall w = c.wrapped();
    // Unlike ver_grp_set, this call passes no_context, which result() reads as 0.
    w.ret = run_wrapper(nt, w.wrapper, 3, w.call, &w.no_context, w.fail_format);
    return c.result(w.ret, w.no_context, limit11);
}

int ver_grp_set(int nt, const char* group3, uint8_t* window28) {
    GroupCall c(nt, group3);
    WrappedCall w = c.wrapped();
    return c.result(run_wrapper(nt, w.wrapper, 3, w.call, nullptr, w.fail_format), window28);
}

int ver_grp_set_with_contplanta(int nt, const char* group3, uint8_t* window28, const char* matricula,
                                const char* plant3, char* limit11, int* plant_count) {
    GroupCall group(nt, group3);
    PlantCountCall plant(matricula, plant3);
    // Both structs stay alive here because their args point into their own strings and indicators
    // until the pipelined round trip ends.
    WrappedCall calls[] = {group.wrapped(), plant.wrapped()};
    run_wrappers_pipelined(nt, 3, calls, 2);
    *plant_count = plant.result(calls[1].ret, calls[1].no_context, limit11);
    return group.result(calls[0].ret, window28);
}

int ver_feriado(int nt, const char* date6, const char* plant3) {
    std::string message;
    short ind = 0;
    bool no_context = false;
    DbArg args[] = {DbArg::in(text(date6, 10)), DbArg::in(text(plant3, 5)), DbArg::out(message, 50, &ind)};
    int ret = run_wrapper(nt, "ver_feriado", 2, DbCall{"sqlproc_fer2", true, args, 3}, &no_context,
                          "Erro na funcao sqlproc_fer2");
    // No context reads as "not a holiday" (0).
    if (no_context) return 0;
    return ret;
}

int sqlver_matkelvo_tcp(int nt, const char* matricula, const char* day2, uint8_t* window28, char* laces4) {
    std::string window, laces;
    short ind[2] = {};
    int exists = 0, found = 0;
    // The MATKELVO table is probed first; the lookup runs only when it exists.
    DbArg probe[] = {DbArg::in(std::string_view("MATKELVO"))};
    std::string_view addr = text(terminal_address(nt), 15);
    DbArg args[] = {DbArg::in(text(matricula, 13)), DbArg::in(addr), DbArg::in(text(day2, 2)),
                    DbArg::out(window, 60, &ind[0]), DbArg::out(laces, 5, &ind[1])};
    int rc = with_context(nt, "sqlver_matkelvo_tcp", 3, nullptr, "Erro na funcao sqlver_matkelvo_tcp",
                          [&](int ctx, std::string& error, const char*& procedure) {
                              procedure = "sqlexiste_tabela";
                              int r = exec_call(ctx, DbCall{"sqlexiste_tabela", true, probe, 1}, &exists, &error);
                              if (r < 0 || exists <= 0) return r;
                              procedure = "sqlver_matkelvo_tcp";
                              return exec_call(ctx, DbCall{"sqlver_matkelvo_tcp", true, args, 5}, &found, &error);
                          });
    // A failure in either call gives -1; when the table does not exist its count (0 or less) is
    // returned.
    if (rc < 0) return -1;
    if (exists <= 0) return exists;
    // Fields are copied only when found and neither out value is NULL.
    if (found > 0 && ind[0] == 0 && ind[1] == 0) {
        window_bytes(window, window28);
        copy_padded(laces, laces4, 3);
    } else if (found > 0) {
        return 0;  // a window without its intervals or code cannot be checked
    }
    return found;
}

}  // namespace tarvo

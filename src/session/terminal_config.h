// The terminal's configuration lookups: the configuration record (type,
// plants, template technology, rules) with or without the event's date.
#pragma once
#include <cstring>
#include <string>
#include <string_view>

#include "core/terminal.h"
#include "link/slots.h"
#include "oratcp/db.h"

namespace tarvo {

// The configuration lookup with the event date.
constexpr const char* kDatedConfig = "sqlcons_term_fer_tcp718";
constexpr const char* kDatedConfigWrapper = "sqlcons_term_fer_tcp7";
constexpr const char* kDatedConfigFail = "Erro na funcao sqlcons_term_fer_tcp7 OU sqlcons_term_fer_tcp718";

// One configuration lookup call: the terminal's address, the event date
// (DDMMYY) when given, and the configuration text it gives back.
struct ConfigCall {
    std::string buf;
    short ind = 0;
    std::string date;
    DbArg args[3];
    WrappedCall call;

    ConfigCall(int nt, const char* procedure, const char* wrapper, const char* fail, const char* date6)
        : date(date6 ? date6 : ""),
          call{wrapper, DbCall{procedure, true, args, date6 ? 3 : 2}, fail} {
        std::string_view addr(terminal_address(nt), strnlen(terminal_address(nt), 15));
        int n = 0;
        args[n++] = DbArg::in(addr);
        if (date6) args[n++] = DbArg::in(std::string_view(date));
        args[n++] = DbArg::out(buf, 26, &ind);
    }
    ConfigCall(const ConfigCall&) = delete;
    ConfigCall& operator=(const ConfigCall&) = delete;

    // The terminal's configuration from the call's result (the defaults when
    // it found none); the result, or -1.
    int apply(int nt, int rc) const {
        TerminalRecord& r = g_terminals[nt];
        const bool with_date = call.call.arg_count == 3;
        if (with_date) r.holiday_today = rc == 2 ? 1 : 0;
        std::memcpy(r.config, kConfigDefaults, config_at::kSize);
        if (rc < 1 || ind != 0) return -1;
        std::memcpy(r.config, buf.data(), buf.size() < config_at::kSize ? buf.size() : config_at::kSize);
        if (!with_date) r.config[config_at::kMessage] = '0';  // the message rule comes only with the date
        return rc;
    }
};

// The terminal's configuration: with the event date (DDMMYY, also telling
// whether it is a holiday there) or without. 1 or 2 (holiday) when found;
// -1 with the defaults in the record when not configured or on failure.
int sqlcons_term_fer_tcp7(int nt, const char* date6);
int sqlcons_term_tcpoff(int nt);

}  // namespace tarvo

#include "host/check.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "core/params.h"
#include "oratcp/db.h"

namespace tarvo {

namespace {

struct ShownSetting {
    const char* key;
    std::string (*value)(const Settings&);
};

#define TARVO_TEXT(KEY, field) {KEY, [](const Settings& s) { return std::string(s.field); }}
#define TARVO_NUMBER(KEY, field) {KEY, [](const Settings& s) { return std::to_string(s.field); }}

// Every key of "Param.txt", in the order of the README, with its value as
// the server holds it (limits applied).
const ShownSetting kShown[] = {
    {"ACESSO", [](const Settings& s) { return connect_string_shown(s.acesso); }},
    TARVO_TEXT("DATABASE", database),
    TARVO_TEXT("USUARIO", usuario),
    TARVO_TEXT("CAUSU", causu),
    TARVO_NUMBER("NKELVOS", nkelvos),
    TARVO_NUMBER("NCONBD", nconbd),
    TARVO_NUMBER("NSEMAF", nsemaf),
    TARVO_NUMBER("TEMPOSEMAF", temposemaf),
    TARVO_NUMBER("PORTATCP", portatcp),
    TARVO_NUMBER("BLOQST", bloqst),
    TARVO_TEXT("IPSCA", ipsca),
    TARVO_NUMBER("CMDHORA", cmdhora),
    TARVO_NUMBER("VALDH", valdh),
    TARVO_NUMBER("PENDNOVA", pendnova),
    TARVO_NUMBER("ALARME", alarme),
    TARVO_NUMBER("DIGAUTO", digauto),
    TARVO_NUMBER("CARGADIG", cargadig),
    TARVO_NUMBER("TEMPOANTID", tempoantid),
    TARVO_NUMBER("EVENTOS", eventos),
    TARVO_TEXT("LOCALFILE", localfile),
    TARVO_NUMBER("TEMPOPORTAT", tempoportat),
    TARVO_NUMBER("PORTADIG", portadig),
    TARVO_TEXT("IP4DIG", ip4dig),
    TARVO_NUMBER("TEMPOSECUROS", temposecuros),
    TARVO_TEXT("HTTPSTATUS", httpstatus),
    TARVO_TEXT("IPNAT", ipnat),
    TARVO_TEXT("INSTANCIA", instancia),
    TARVO_NUMBER("MENSKB", menskb),
    TARVO_NUMBER("MENSDIARIO", mensdiario),
    TARVO_NUMBER("MENSTOTALMB", menstotalmb),
    TARVO_NUMBER("MENSDIAS", mensdias),
    TARVO_NUMBER("MENSARQS", mensarqs),
    TARVO_NUMBER("POSSETERM", posseterm),
};

#undef TARVO_TEXT
#undef TARVO_NUMBER

// Tries one user's logon; prints the outcome. True when it succeeded.
bool check_logon(const char* role, const std::string& user, const std::string& password, bool identify) {
    std::string error;
    const int rc = test_logon(user, password, identify, &error);
    if (rc == 0) {
        std::printf("logon %s (%s): ok\n", user.c_str(), role);
        return true;
    }
    std::printf("logon %s (%s): FAILED (%d) %s\n", user.c_str(), role, rc, error.c_str());
    return false;
}

}  // namespace

std::string connect_string_shown(std::string_view acesso) {
    std::string out(acesso);
    // postgresql://user:password@host/...
    if (const size_t scheme = out.find("://"); scheme != std::string::npos) {
        const size_t start = scheme + 3;
        const size_t end = std::min(out.find_first_of("/?", start), out.size());
        const size_t at = out.rfind('@', end);
        if (at != std::string::npos && at >= start) {
            const size_t colon = out.find(':', start);
            if (colon < at) out.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // ...?password=... or password=...
    for (size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p + 1)) {
        if (p != 0 && out[p - 1] != '?' && out[p - 1] != '&') continue;
        const size_t from = p + 9;
        const size_t to = std::min(out.find('&', from), out.size());
        out.replace(from, to - from, "***");
    }
    return out;
}

int run_check() {
    int problems = 0;
    reset_settings();
    if (read_parameters() < 0) {
        std::printf("Param.txt: cannot be read\n");
        return 1;
    }
    std::printf("Param.txt: read\n");
    const bool credentials = read_credentials() == 0;
    for (const ShownSetting& s : kShown) std::printf("%s=%s\n", s.key, s.value(g_settings).c_str());
    // What the file says that is not taken as written (a value that is no
    // number, an unknown key, a cut line): likely an editing mistake.
    for (const std::string& w : g_settings.param_warnings) {
        std::printf("%s\n", w.c_str());
        ++problems;
    }

    const Settings& s = g_settings;
    std::printf("terminals %d, slot table %d, database contexts %d (%s)\n", s.max_terminals, s.table_size,
                s.context_count, s.dedicated_contexts ? "one per slot" : "shared by the terminals");

    std::puts(credentials ? "user.cfg: read" : "user.cfg: not found, the default passwords are used");

    // The message files are written in the working directory.
    if (access(".", W_OK) != 0) {
        std::printf("working directory: not writable\n");
        ++problems;
    }
    if (!check_logon("start-up connections", s.causu, s.causu_password, false)) ++problems;
    if (!check_logon("terminal connections", s.usuario, s.usuario_password, true)) ++problems;

    if (problems == 0) {
        std::printf("check: ok\n");
        return 0;
    }
    std::printf("check: %d problem(s)\n", problems);
    return 1;
}

}  // namespace tarvo

/*
 * Runs one terminal configuration lookup through the wrapped database call, with or without the
 * event date, and leaves the terminal's record filled.
 */
#include "session/terminal_config.h"

namespace tarvo {

namespace {

// One configuration lookup: the wrapper pattern with three context attempts.
int config_lookup(int nt, const char* procedure, const char* wrapper, const char* fail, const char* date6) {
    ConfigCall c(nt, procedure, wrapper, fail, date6);
    // apply runs after run_wrapper because it reads the buf and ind the call filled; c must
    // outlive the call, since its arguments refer to c's date and buf.
    return c.apply(nt, run_wrapper(nt, wrapper, 3, c.call.call, nullptr, fail));
}

}  // namespace

int sqlcons_term_fer_tcp7(int nt, const char* date6) {
    return config_lookup(nt, kDatedConfig, kDatedConfigWrapper, kDatedConfigFail, date6);
}

int sqlcons_term_tcpoff(int nt) {
    // With no date, the call has two arguments and apply sets the message rule to '0'.
    return config_lookup(nt, "sqlcons_term_tcpoff218", "sqlcons_term_tcpoff",
                         "Erro na funcao sqlcons_term_tcpoff2 OU sqlcons_term_tcpoff218", nullptr);
}

}  // namespace tarvo

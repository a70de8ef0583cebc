// Database gateway: the contexts (one libpq connection each), the start-up
// connections, the pool shared by terminal worker threads, their repair, and
// the one wrapper mechanism every stored-function call goes through.
#pragma once
#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/locks.h"

namespace tarvo {

enum : uint8_t { CTX_LOGGED_OFF = 1, CTX_FREE = 3, CTX_LENT = 4, CTX_FAILED = 5 };

// Which start-up connection.
enum : int { STARTUP_COLLECTOR = 0, STARTUP_COMMANDS = 1, STARTUP_FINGERPRINTS = 2,
             STARTUP_VERIFICATION = 10 };

struct DbContext {
    PGconn* conn = nullptr;
    std::atomic<uint8_t> state{CTX_LOGGED_OFF};
    std::atomic<int> sid{0};
    int usage = 0;                     // guarded by usage_cs
    std::mutex usage_cs;
    platform::NamedMutex* hmut = nullptr;  // lending, giving back, logging off
    platform::NamedMutex* gmut = nullptr;  // logging on
    platform::NamedMutex* xmut = nullptr;  // background check
    // Statements prepared on this connection: call text -> statement name.
    // Used only by the thread that holds the context; emptied on reconnect.
    std::unordered_map<std::string, std::string> prepared;
    unsigned next_statement = 0;
};

// Consecutive database failures; kDatabaseFailureLimit or more refuses every
// call, turns terminals away and ends the process at the next supervision.
constexpr int kDatabaseFailureLimit = 2;
extern std::atomic<int> db_fail_count;

// Creates the context table and the per-context mutexes "hMut"/"gMut"/"xMut"+i
// for i = 1 .. context_count. False when a mutex could not be made.
bool create_context_mutexes();
// Sets every context logged off. 0, or -1 (logged).
int allocate_contexts();
// Closes every connection (end of process, tests).
void release_contexts();

// This instance's name, sent as every session's application_name: INSTANCIA,
// else the host name.
std::string instance_name();

DbContext& db_context(int i);
int commands_context();       // index of the commands context
int fingerprint_context();
int verification_context();
int home_context(int nt);

int open_startup_connection(int which);
// A logon of its own, closed again at once, for checking the settings: no
// context, no log line, no failure counted. With identify, the terminal
// logon's identification call runs on it too. 0, or a negative code and
// *error the reason.
int test_logon(const std::string& user, const std::string& password, bool identify, std::string* error);
bool close_verification_connection();
int logon_terminal(int nt);
void logoff_terminal(int nt);
void logoff_startup_connections();
int take_context(int nt);
void give_back_context(int i, int state);
// take_context tried `attempts` times, then, while none is free, for a short
// bounded time as contexts are given back. The context, or -1.
int take_context_waiting(int nt, int attempts);
bool test_context(int i);
bool test_startup_connection(int which);
void check_contexts();
// Whether a repair pass is wanted before its minute (a dead connection was
// closed, a call found no context free, or the last pass left a context
// waiting for its logon); the request is cleared.
bool take_repair_request();
// Whether the process is to end for the loss of its database: two failures
// in a row (now, or at a logon that could not connect) while the database
// was lost, that is, a connection was found dead or a logon could not open
// its connection since the last connection that opened. Failures of calls
// on working connections (a procedure's refusal) do not count here.
bool database_lost();

// One argument of a stored-function call. In arguments are sent as text;
// Out and InOut arguments are read back by position, text cut to max_len.
struct DbArg {
    enum Mode : uint8_t { In, Out, InOut };
    Mode mode = In;
    bool is_text = true;
    std::string_view in_text;          // In text
    int in_int = 0;                    // In integer
    std::string* text = nullptr;       // Out / InOut text
    size_t max_len = 0;
    int* number = nullptr;             // Out / InOut integer
    short* ind = nullptr;              // null indicator: -1 when NULL, else 0

    static DbArg in(std::string_view v) { DbArg a; a.in_text = v; return a; }
    static DbArg in(int v) { DbArg a; a.is_text = false; a.in_int = v; return a; }
    static DbArg out(std::string& v, size_t max_len, short* ind = nullptr) {
        DbArg a; a.mode = Out; a.text = &v; a.max_len = max_len; a.ind = ind; return a;
    }
    static DbArg out(int& v, short* ind = nullptr) {
        DbArg a; a.mode = Out; a.is_text = false; a.number = &v; a.ind = ind; return a;
    }
    static DbArg inout(std::string& v, size_t max_len, short* ind = nullptr) {
        DbArg a = out(v, max_len, ind); a.mode = InOut; return a;
    }
    static DbArg inout(int& v, short* ind = nullptr) {
        DbArg a = out(v, ind); a.mode = InOut; return a;
    }
};

struct DbCall {
    const char* procedure;     // "sqlle_info_bloq"
    bool has_result;           // the block assigns the integer result
    const DbArg* args;
    int arg_count;
};

// Runs the call on context i. Returns the result code: 0 on success, a
// negative code derived from the SQLSTATE on failure (then *error holds the
// server's message, at most 70 characters). *result gets the integer result.
int exec_call(int i, const DbCall& call, int* result, std::string* error);
// Runs a query on context i and appends the first column of every row to
// rows (NULL as ""); same result codes.
int exec_query(int i, const char* sql, std::vector<std::string>& rows, std::string* error);
// Runs a plain statement on context i; same result codes.
int exec_statement(int i, const char* sql, std::string* error);
// Ends the transaction opened with BEGIN on context i: COMMIT when commit
// holds (its result code, *error on failure), else ROLLBACK (whose own
// failure is of no interest: the connection's failure shows on its next use).
int end_transaction(int i, bool commit, std::string* error);

// The wrapper pattern: refuse while db_fail_count >= kDatabaseFailureLimit, take a pool context
// (up to attempts tries), run, give it back good or failed, count failures.
// Returns the call's result, or -1. *no_context is set when no context was
// free ("sem contexto livre em <wrapper>" is logged), for wrappers that fall back.
// fail_format, when given, replaces the "Erro na funcao <procedure> " line; it
// is a format that takes nt.
int run_wrapper(int nt, const char* wrapper, int attempts, const DbCall& call,
                bool* no_context = nullptr, const char* fail_format = nullptr);

// One call of run_wrappers_pipelined: its wrapper's name and failure line
// as run_wrapper takes them; ret and no_context as run_wrapper gives them.
// A held call is made but not yet accounted for: rc, result, error and ctx
// keep what it gave until account_held_call (or nothing, if its result is
// never used). It stays held only if it was made: when the calls could not
// be sent together, it is not made at all.
struct WrappedCall {
    WrappedCall(const char* wrapper_name, DbCall db_call, const char* fail = nullptr)
        : wrapper(wrapper_name), call(db_call), fail_format(fail) {}
    const char* wrapper;
    DbCall call;
    const char* fail_format = nullptr;
    bool held = false;
    int ret = -1;
    bool no_context = false;
    int rc = 0;
    int result = 0;
    std::string error;
    int ctx = 0;
};
// run_wrapper for each call in turn, with the same results, log lines and
// failure counting, but the calls (two at most; more run one at a time) sent
// together on one context in one round trip. For independent lookups only: a call that its own wrapper would
// have refused (after two failures before it) is refused, though it was made.
// When the first finds no context, the others (held ones excepted) run as
// their own wrappers.
void run_wrappers_pipelined(int nt, int attempts, WrappedCall* calls, int n);
// A held call's result used now: refused while the database is failing,
// else logged and counted as its wrapper would have. False when refused or
// failed; call.ret as run_wrapper gives it.
bool account_held_call(int nt, WrappedCall& call);

// The last database date and time read by db_clock_hex, in its rearranged
// 14-character form ("01010501010107" until the first read).
void remember_db_clock(const char* rearranged14);
void last_db_clock(char* dst14);

// The wrapper pattern around several calls on one borrowed context: body runs
// them with exec_call(ctx, ...) and returns 0 or more on success, or the
// negative code of the call that failed (with *error and *procedure set).
// Returns the body's result; -1 when refused or no context was free
// (*no_context set, "sem contexto livre em <wrapper>" logged). A failure is
// logged with fail_format (a format taking nt; default "Erro na funcao
// <procedure> ") and the database text, counted, and the context given back
// failed.
template <class Body>
int with_context(int nt, const char* wrapper, int attempts, bool* no_context, const char* fail_format,
                 Body&& body);

// The database clock as 14 hex characters (see db_clock_hex in the .cpp).
int db_clock_hex(int context, char* dst);

// Negative result code for an SQLSTATE (stable, never 0 or positive).
int sqlstate_code(const char* sqlstate);

// Shared steps of the wrapper pattern (used by with_context).
int wrapper_take(int nt, const char* wrapper, int attempts, bool* no_context);
int wrapper_finish(int nt, int ctx, int rc, const char* procedure, const std::string& error,
                   const char* fail_format);

template <class Body>
int with_context(int nt, const char* wrapper, int attempts, bool* no_context, const char* fail_format,
                 Body&& body) {
    int ctx = wrapper_take(nt, wrapper, attempts, no_context);
    if (ctx < 1) return -1;
    std::string error;
    const char* procedure = "";
    int rc = body(ctx, error, procedure);
    return wrapper_finish(nt, ctx, rc, procedure, error, fail_format);
}

}  // namespace tarvo

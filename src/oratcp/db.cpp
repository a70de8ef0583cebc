#include "oratcp/db.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/metrics.h"
#include "core/params.h"
#include "core/codecs.h"

namespace tarvo {

std::atomic<int> db_fail_count{0};

namespace {

// Pool contexts 0 .. context_count, then commands, fingerprints, verification.
std::unique_ptr<DbContext[]> g_ctx;
int g_ctx_total = 0;

constexpr size_t kErrorTextMax = 70;
constexpr const char* kLivenessSql = "select 1  from DUAL ";

enum class Who { Startup, Pool, Verification };

int pool_count() { return g_settings.context_count; }

// A database message as the message file and the events show it: its
// trailing newlines dropped, cut to kErrorTextMax, and the newlines and other
// control bytes it still holds (libpq joins the lines of a message with LF)
// escaped, so that it stays on its one line.
std::string shown_error(std::string msg) {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    if (msg.size() > kErrorTextMax) msg.resize(kErrorTextMax);
    return printable(msg);
}

// libpq's connection messages start with "connection to server ... failed: ";
// the server's own reason follows it.
std::string connection_error(PGconn* conn) {
    std::string msg = conn ? PQerrorMessage(conn) : "out of memory";
    if (auto p = msg.find("failed: "); p != std::string::npos) msg.erase(0, p + 8);
    return shown_error(msg);
}

std::string result_error(PGconn* conn, PGresult* res) {
    const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return shown_error(primary ? primary : (conn ? PQerrorMessage(conn) : "sem conexao"));
}

int result_code(PGconn* conn, PGresult* res) {
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::strlen(state) == 5) return sqlstate_code(state);
    if (!conn || PQstatus(conn) == CONNECTION_BAD) return sqlstate_code("08006");
    return sqlstate_code("XX000");
}

void disconnect(DbContext& c) {
    if (c.conn) PQfinish(c.conn);
    c.conn = nullptr;
    c.prepared.clear();
}

// Whether a failed call left the connection unusable: libpq lost it, or the
// server said so (connection exceptions, class 08; the backend ended by an
// administrator or a crash, 57P01/57P02).
bool connection_dead(PGconn* conn, PGresult* res) {
    if (PQstatus(conn) == CONNECTION_BAD) return true;
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (!state) return false;
    return std::strncmp(state, "08", 2) == 0 || std::strcmp(state, "57P01") == 0 ||
           std::strcmp(state, "57P02") == 0;
}

void sweep_idle_contexts();

// Whether the database was lost: a connection was found dead (the server
// ended it or went away), or a logon could not open its connection (the
// host or the server is gone, or none of ACESSO's hosts takes writes, as
// between the loss of a primary and the promotion of its standby). Cleared
// by the next connection that opens.
std::atomic<bool> g_database_lost{false};
// Set for good when a logon that could not connect made the second failure
// in a row: the process is to end, though a call answered from memory (the
// date and time with no context free) clears the count meanwhile.
std::atomic<bool> g_database_gone{false};

// Set when a context needs the repair pass sooner than its minute: a dead
// connection was closed, or a call found no context free. The database
// supervisor looks at it every second.
std::atomic<bool> g_repair_wanted{false};

// After a failed call: a dead connection is closed at once, so that its
// socket is not left half-closed, and the repair pass is asked for at once:
// the database usually went away for every connection, and until the pass
// logs the contexts on again (or fails to, which counts towards the end of
// the process) every call would find no context. The idle pool contexts are
// looked at too.
void close_if_dead(DbContext& c, PGresult* res) {
    if (!c.conn || !connection_dead(c.conn, res)) return;
    disconnect(c);
    g_database_lost = true;
    g_repair_wanted = true;
    sweep_idle_contexts();
}

// Closes the connections of the free pool contexts that the server has ended:
// an idle connection has nothing to read unless the server ended it (its
// last message, then the end of the stream). Looking costs no round trip. A
// closed context is marked failed for the repair pass.
void sweep_idle_contexts() {
    for (int i = 1; i <= pool_count(); ++i) {
        DbContext& c = g_ctx[i];
        if (!c.hmut || !c.hmut->try_lock_for(std::chrono::milliseconds(1))) continue;
        if (c.state.load() == CTX_FREE && c.conn) {
            // The server's last message may come in one read and the end of
            // the stream in the next.
            bool dead = PQsocket(c.conn) < 0;
            for (int reads = 0; reads < 4 && !dead; ++reads) {
                pollfd p{PQsocket(c.conn), POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) break;
                dead = PQconsumeInput(c.conn) == 0 || PQstatus(c.conn) == CONNECTION_BAD;
            }
            if (dead) {
                disconnect(c);
                c.state = CTX_FAILED;
                g_database_lost = true;
                g_repair_wanted = true;
            }
        }
        c.hmut->unlock();
    }
}

// The text and values of one call: SELECT * FROM name($1, ...) with the In
// and InOut values as text, their types left to the function's signature.
// The values lie one after another in one buffer, each ended by a NUL; the
// struct stays small, as every worker thread has one or two on its stack.
constexpr int kMaxArgs = 64;
struct CallText {
    std::string sql;
    std::string text;
    int n = 0;
    const char* values[kMaxArgs];
};

void build_call_text(const DbCall& call, CallText& t) {
    t.sql = "SELECT * FROM ";
    t.sql += call.procedure;
    t.sql += '(';
    t.text.clear();
    t.n = 0;
    size_t at[kMaxArgs];
    for (int k = 0; k < call.arg_count && t.n < kMaxArgs; ++k) {
        const DbArg& a = call.args[k];
        if (a.mode == DbArg::Out) continue;
        at[t.n] = t.text.size();
        if (a.mode == DbArg::In && a.is_text) {
            t.text.append(a.in_text);
        } else if (a.is_text) {
            t.text.append(*a.text);
        } else {
            t.text.append(std::to_string(a.mode == DbArg::In ? a.in_int : *a.number));
        }
        t.text += '\0';
        if (t.n) t.sql += ", ";
        t.sql += '$';
        t.sql += std::to_string(t.n + 1);
        ++t.n;
    }
    t.sql += ')';
    for (int k = 0; k < t.n; ++k) t.values[k] = t.text.data() + at[k];
}

// Runs the call text as a statement prepared once per connection: the
// database parses and plans each stored-function call once, not at every
// passage. Parameter types stay unspecified, as with a one-off call. A
// statement that fails is forgotten (a function replaced meanwhile gets a
// fresh statement on its next call).
PGresult* exec_prepared(DbContext& c, const std::string& sql, int n, const char* const* values) {
    auto it = c.prepared.find(sql);
    if (it == c.prepared.end()) {
        std::string name = "tarvo_" + std::to_string(++c.next_statement);
        PGresult* prep = PQprepare(c.conn, name.c_str(), sql.c_str(), n, nullptr);
        if (PQresultStatus(prep) != PGRES_COMMAND_OK) return prep;
        PQclear(prep);
        it = c.prepared.emplace(sql, std::move(name)).first;
    }
    PGresult* res = PQexecPrepared(c.conn, it->second.c_str(), n, values, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) c.prepared.erase(it);
    return res;
}

// Reads a call's one row: the integer result, then the Out and InOut values
// by position. 0, or the code of an unexpected shape.
int read_call_result(PGresult* res, const DbCall& call, int* result, std::string* error) {
    int expected = call.has_result ? 1 : 0;
    for (int k = 0; k < call.arg_count; ++k)
        if (call.args[k].mode != DbArg::In) ++expected;
    if (PQntuples(res) != 1 || PQnfields(res) < expected) {
        *error = "resultado inesperado de " + std::string(call.procedure);
        if (error->size() > kErrorTextMax) error->resize(kErrorTextMax);
        return sqlstate_code("42804");
    }
    int col = 0;
    if (call.has_result) {
        *result = PQgetisnull(res, 0, 0) ? 0 : std::atoi(PQgetvalue(res, 0, 0));
        col = 1;
    } else {
        *result = 0;
    }
    for (int k = 0; k < call.arg_count; ++k) {
        const DbArg& a = call.args[k];
        if (a.mode == DbArg::In) continue;
        bool null = PQgetisnull(res, 0, col);
        if (a.ind) *a.ind = null ? -1 : 0;
        if (a.is_text) {
            if (null) {
                a.text->clear();
            } else {
                size_t len = static_cast<size_t>(PQgetlength(res, 0, col));
                a.text->assign(PQgetvalue(res, 0, col), len < a.max_len ? len : a.max_len);
            }
        } else {
            *a.number = null ? 0 : std::atoi(PQgetvalue(res, 0, col));
        }
        ++col;
    }
    return 0;
}

// A connection for a user on ACESSO, with the settings of every logon; the
// caller checks its status and finishes it.
PGconn* open_connection(const std::string& user, const std::string& password) {
    const std::string& acesso = g_settings.acesso;
    bool conninfo = acesso.find("://") != std::string::npos || acesso.find('=') != std::string::npos;
    // Later keywords override earlier ones, the expanded connect string's too:
    // the time-out comes first so that ACESSO may change it, the user and
    // password last so that they always win. Terminal fields (card data,
    // position fields, messages) are single bytes of any value: as LATIN1
    // every byte is a character, so they reach the database and come back
    // unchanged whatever the database's own encoding.
    // The session carries the instance's name as its application_name, after
    // ACESSO's own: the database tells instances that share it apart by it.
    const std::string instance = instance_name();
    const char* keys[] = {"connect_timeout", "client_encoding", conninfo ? "dbname" : "service",
                          "application_name", "user", "password", nullptr};
    const char* values[] = {"5", "LATIN1", acesso.c_str(), instance.c_str(), user.c_str(), password.c_str(), nullptr};
    return PQconnectdbParams(keys, values, conninfo ? 1 : 0);
}

// Opens the connection of context i for a user. 0 or a negative code; *error
// gets the reason.
int connect_context(int i, const std::string& user, const std::string& password, std::string* error) {
    DbContext& c = g_ctx[i];
    disconnect(c);
    c.conn = open_connection(user, password);
    if (!c.conn || PQstatus(c.conn) != CONNECTION_OK) {
        *error = connection_error(c.conn);
        disconnect(c);
        return sqlstate_code("08001");
    }
    return 0;
}

// Logs context i on: the start-up user for the start-up connections, the
// terminal user for pool contexts and the verification connection; a pool
// logon also runs the identification call and returns its answer.
int logon_context(int i, Who who) {
    if (db_fail_count.load() >= kDatabaseFailureLimit) return -1;
    const bool terminal_user = who != Who::Startup;
    const std::string& user = terminal_user ? g_settings.usuario : g_settings.causu;
    const std::string& password = terminal_user ? g_settings.usuario_password : g_settings.causu_password;
    if (who == Who::Pool) log_line(-1, " Tentando se conectar ... ");
    std::string error;
    int rc = connect_context(i, user, password, &error);
    g_database_lost = rc != 0;
    int result = 1;
    if (rc == 0 && who == Who::Pool) {
        DbArg args[] = {DbArg::in(std::string_view(g_settings.usuario))};
        DbCall call{"sqlident_tarvo", true, args, 1};
        rc = exec_call(i, call, &result, &error);
        if (rc != 0) disconnect(g_ctx[i]);
    }
    if (rc == 0) {
        db_fail_count = 0;
        return result;
    }
    if (who == Who::Pool) {
        log_line(-1, " >>> ERRO NA CONEXAO :");
        log_error(-1, " >>> ERRO NA CONEXAO :");
    }
    const char* prefix = who == Who::Startup ? "causu " : who == Who::Pool ? "kelvo " : "verificador ";
    log_error(-1, "%s>>> PROBLEMAS NA CONEXAO !!! :", prefix);
    log_error(-1, "%s", error.c_str());
    if (++db_fail_count >= kDatabaseFailureLimit && g_database_lost.load()) g_database_gone = true;
    return rc;
}

int startup_context(int which) {
    switch (which) {
        case STARTUP_COLLECTOR: return 0;
        case STARTUP_COMMANDS: return commands_context();
        case STARTUP_FINGERPRINTS: return fingerprint_context();
        case STARTUP_VERIFICATION: return verification_context();
        default: return -1;
    }
}

}  // namespace

std::string instance_name() {
    if (!g_settings.instancia.empty()) return g_settings.instancia;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return "tarvo";
    return host;
}

int sqlstate_code(const char* sqlstate) {
    int code = 0;
    for (int k = 0; k < 5 && sqlstate[k]; ++k) {
        char ch = sqlstate[k];
        int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'Z' ? ch - 'A' + 10 : 0;
        code = code * 36 + d;
    }
    return -(code + 1);
}

bool create_context_mutexes() {
    int n = pool_count();
    g_ctx_total = n + 4;
    g_ctx = std::make_unique<DbContext[]>(static_cast<size_t>(g_ctx_total));
    for (int i = 1; i <= n; ++i) {
        DbContext& c = g_ctx[i];
        c.hmut = platform::create_named_mutex("hMut" + std::to_string(i));
        c.gmut = platform::create_named_mutex("gMut" + std::to_string(i));
        c.xmut = platform::create_named_mutex("xMut" + std::to_string(i));
        if (!c.hmut || !c.gmut || !c.xmut) return false;
    }
    return true;
}

int allocate_contexts() {
    if (!g_ctx) {
        log_line(-1, "Erro em alocacao de multthreads");
        log_error(-1, "%s", "tabela de contextos nao criada");
        return -1;
    }
    for (int i = 0; i < g_ctx_total; ++i) {
        g_ctx[i].state = CTX_LOGGED_OFF;
        g_ctx[i].sid = 0;
        g_ctx[i].usage = 0;
    }
    return 0;
}

void release_contexts() {
    for (int i = 0; i < g_ctx_total; ++i) disconnect(g_ctx[i]);
    g_ctx.reset();
    g_ctx_total = 0;
}

DbContext& db_context(int i) { return g_ctx[i]; }
int commands_context() { return pool_count() + 1; }
int fingerprint_context() { return pool_count() + 2; }
int verification_context() { return pool_count() + 3; }

int home_context(int nt) {
    int n = pool_count();
    int i = (nt + 1) % n;
    return i == 0 ? n : i;
}

int open_startup_connection(int which) {
    int i = startup_context(which);
    if (i < 0) return -1;
    return logon_context(i, which == STARTUP_VERIFICATION ? Who::Verification : Who::Startup);
}

int test_logon(const std::string& user, const std::string& password, bool identify, std::string* error) {
    PGconn* conn = open_connection(user, password);
    int rc = 0;
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        *error = connection_error(conn);
        rc = sqlstate_code("08001");
    } else if (identify) {
        const char* values[] = {user.c_str()};
        PGresult* res =
            PQexecParams(conn, "SELECT * FROM sqlident_tarvo($1)", 1, nullptr, values, nullptr, nullptr, 0);
        if (PQresultStatus(res) != PGRES_TUPLES_OK) {
            *error = result_error(conn, res);
            rc = result_code(conn, res);
        }
        PQclear(res);
    }
    if (conn) PQfinish(conn);
    return rc;
}

bool close_verification_connection() {
    // Releasing a libpq connection cannot fail.
    disconnect(g_ctx[verification_context()]);
    return true;
}

int logon_terminal(int nt) {
    int i = home_context(nt);
    DbContext& c = g_ctx[i];
    if (!c.gmut->try_lock_for(std::chrono::milliseconds(100))) return -5;
    if (c.state.load() != CTX_LOGGED_OFF) {
        {
            std::lock_guard<std::mutex> g(c.usage_cs);
            ++c.usage;
        }
        c.gmut->unlock();
        return 1;
    }
    // The repair pass (check_contexts, under xmut) may be logging the same
    // context on: only one of them opens its connection.
    if (!c.xmut->try_lock_for(std::chrono::milliseconds(100))) {
        c.gmut->unlock();
        return -5;
    }
    int result = logon_context(i, Who::Pool);
    if (result > 0) {
        c.sid = result;
        {
            std::lock_guard<std::mutex> g(c.usage_cs);
            ++c.usage;
        }
        c.state = CTX_FREE;
    }
    c.xmut->unlock();
    c.gmut->unlock();
    return result;
}

void logoff_terminal(int nt) {
    int i = home_context(nt);
    DbContext& c = g_ctx[i];
    c.hmut->lock();
    {
        std::lock_guard<std::mutex> g(c.usage_cs);
        if (c.usage > 0) --c.usage;
        if (c.usage > 0) {
            c.hmut->unlock();
            return;
        }
    }
    // The repair pass may be logging this context on again (it saw the
    // terminal's use before it ended): its connection is closed only once
    // the pass has let go of it.
    c.xmut->lock();
    disconnect(c);
    c.state = CTX_LOGGED_OFF;
    c.sid = 0;
    c.xmut->unlock();
    c.hmut->unlock();
}

void logoff_startup_connections() {
    disconnect(g_ctx[0]);
    disconnect(g_ctx[commands_context()]);
    disconnect(g_ctx[fingerprint_context()]);
}

int take_context(int nt) {
    int n = pool_count();
    int i = home_context(nt);
    DbContext& home = g_ctx[i];
    if (home.hmut->try_lock_for(std::chrono::milliseconds(100))) {
        if (home.state.load() == CTX_FREE) {
            home.state = CTX_LENT;
            home.hmut->unlock();
            return i;
        }
        home.hmut->unlock();
    }
    if (n == 1 || g_settings.dedicated_contexts) return -1;
    auto try_one = [](int k) {
        DbContext& c = g_ctx[k];
        if (!c.hmut->try_lock_for(std::chrono::milliseconds(1))) return false;
        bool got = c.state.load() == CTX_FREE;
        if (got) c.state = CTX_LENT;
        c.hmut->unlock();
        return got;
    };
    if (i > n / 2) {
        for (int k = i - 1; k >= 1; --k)
            if (try_one(k)) return k;
    } else {
        for (int k = i + 1; k <= n; ++k)
            if (try_one(k)) return k;
    }
    return -1;
}

namespace {

// Calls that find every context they may use lent wait this long for one to
// be given back before they fail: under a burst the pool is now and then
// lent out entirely for a few milliseconds, and a lookup that failed then
// would refuse a badge or, five times over, end the terminal.
constexpr auto kContextWait = std::chrono::milliseconds(250);
// A context given back wakes one waiter; one that cannot use it (outside its
// search) looks again after this slice.
constexpr auto kContextWaitSlice = std::chrono::milliseconds(5);
std::mutex g_ctx_wait_lock;
std::condition_variable g_ctx_given_back;
std::atomic<int> g_ctx_waiters{0};

}  // namespace

void give_back_context(int i, int state) {
    g_ctx[i].state = static_cast<uint8_t>(state);
    // A context given back failed with its connection closed (found dead
    // during the call) asks for the repair pass again: the pass asked for
    // where the connection was closed may have come while the context was
    // still lent, and passed it by.
    if (state == CTX_FAILED && !g_ctx[i].conn) g_repair_wanted = true;
    if (state == CTX_FREE && g_ctx_waiters.load() > 0) {
        std::lock_guard<std::mutex> lk(g_ctx_wait_lock);
        g_ctx_given_back.notify_one();
    }
}

int take_context_waiting(int nt, int attempts) {
    int i = -1;
    for (int a = 0; a < attempts && i < 1; ++a) i = take_context(nt);
    if (i >= 1) return i;
    auto deadline = std::chrono::steady_clock::now() + kContextWait;
    ++g_ctx_waiters;
    {
        std::unique_lock<std::mutex> lk(g_ctx_wait_lock);
        while (i < 1 && db_fail_count.load() < kDatabaseFailureLimit) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            auto until = now + kContextWaitSlice;
            g_ctx_given_back.wait_until(lk, until < deadline ? until : deadline);
            lk.unlock();
            i = take_context(nt);
            lk.lock();
        }
    }
    --g_ctx_waiters;
    return i;
}

bool test_context(int i) {
    std::string error;
    if (exec_statement(i, kLivenessSql, &error) == 0) return true;
    log_error(-1, " >>> PROBLEMAS NA VERIF DE CONEXAO user  : %d", i);
    return false;
}

bool test_startup_connection(int which) {
    if (which != STARTUP_COMMANDS && which != STARTUP_FINGERPRINTS) return true;
    std::string error;
    if (exec_statement(startup_context(which), kLivenessSql, &error) == 0) return true;
    log_error(-1, " >>> PROBLEMAS NA VERIFICACAO DE CONEXAO !!! causu: %d", which);
    return false;
}

bool take_repair_request() { return g_repair_wanted.exchange(false); }

bool database_lost() { return g_database_gone.load() || (g_database_lost.load() && db_fail_count.load() >= kDatabaseFailureLimit); }

void check_contexts() {
    int n = pool_count();
    bool waiting = false;
    for (int i = 1; i <= n; ++i) {
        DbContext& c = g_ctx[i];
        if (!c.xmut->try_lock_for(std::chrono::milliseconds(1))) continue;
        int usage;
        {
            std::lock_guard<std::mutex> g(c.usage_cs);
            usage = c.usage;
        }
        uint8_t state = c.state.load();
        if (state == CTX_FAILED) {
            if (test_context(i)) {
                c.state = CTX_FREE;
            } else if (usage > 0) {
                int result = logon_context(i, Who::Pool);
                if (result > 0) {
                    c.sid = result;
                    c.state = CTX_FREE;
                } else {
                    c.state = CTX_LOGGED_OFF;
                }
            } else {
                disconnect(c);
                log_line(-1, "Desconectando do BANCO");
                c.state = CTX_LOGGED_OFF;
            }
        } else if (state == CTX_LOGGED_OFF && usage > 0) {
            c.state = CTX_FAILED;
        }
        uint8_t now = c.state.load();
        waiting = waiting || now == CTX_FAILED || (now == CTX_LOGGED_OFF && usage > 0);
        c.xmut->unlock();
    }
    // A context still waiting for its logon is looked at again soon, not in a minute.
    if (waiting) g_repair_wanted = true;
}

static int exec_call_uncounted(int i, const DbCall& call, int* result, std::string* error) {
    PGconn* conn = g_ctx[i].conn;
    if (!conn) {
        *error = "sem conexao";
        return sqlstate_code("08003");
    }
    CallText t;
    build_call_text(call, t);
    PGresult* res = exec_prepared(g_ctx[i], t.sql, t.n, t.values);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        *error = result_error(conn, res);
        int code = result_code(conn, res);
        close_if_dead(g_ctx[i], res);
        PQclear(res);
        return code;
    }
    int rc = read_call_result(res, call, result, error);
    PQclear(res);
    return rc;
}

// Every stored-function call is counted by name for /metrics.
int exec_call(int i, const DbCall& call, int* result, std::string* error) {
    return metrics_db_call(call.procedure, exec_call_uncounted(i, call, result, error));
}

namespace {

// Calls sent together at most: the lookups of a badge go two by two.
constexpr int kMaxPipelined = 2;

// Results of one pipelined call end with a null result, then its Sync's
// own result; anything else means the results no longer line up with the
// calls. A few stray results are drained, no more (a broken connection may
// keep giving its error).
bool end_of_pipelined_call(PGconn* conn) {
    for (int stray = 0; stray < 4; ++stray) {
        PGresult* res = PQgetResult(conn);
        if (!res) break;
        PQclear(res);
        if (stray == 3) return false;
    }
    PGresult* sync = PQgetResult(conn);
    bool ok = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    return ok && PQstatus(conn) != CONNECTION_BAD;
}

// Runs up to kMaxPipelined calls on context i in one round trip (pipeline
// mode), each in its own transaction as if made one after the other: a
// failing call does not stop those after it. rcs[k], results[k] and
// errors[k] as exec_call gives them. Calls whose statements this connection
// has not prepared yet are made one at a time.
void exec_calls(int i, const DbCall* calls, int n, int* results, int* rcs, std::string* errors) {
    DbContext& c = g_ctx[i];
    CallText texts[kMaxPipelined];
    const std::string* names[kMaxPipelined] = {};
    // Only statements prepared already go into a pipeline; a connection's
    // first use of a call prepares it on the way one at a time.
    bool ready = c.conn != nullptr;
    for (int k = 0; k < n && ready; ++k) {
        build_call_text(calls[k], texts[k]);
        auto it = c.prepared.find(texts[k].sql);
        ready = it != c.prepared.end();
        if (ready) names[k] = &it->second;
    }
    if (!ready || PQenterPipelineMode(c.conn) != 1) {
        for (int k = 0; k < n; ++k) rcs[k] = exec_call(i, calls[k], &results[k], &errors[k]);
        return;
    }
    PGconn* conn = c.conn;
    // A Sync after every call: each is its own transaction, and a failing
    // call does not stop the ones after it.
    int sent = 0;
    while (sent < n && PQsendQueryPrepared(conn, names[sent]->c_str(), texts[sent].n, texts[sent].values, nullptr,
                                           nullptr, 0) == 1 && PQpipelineSync(conn) == 1)
        ++sent;
    bool in_step = true;  // the results still line up with the calls
    bool dead = false;
    for (int k = 0; k < n; ++k) {
        if (k >= sent || !in_step) {
            errors[k] = result_error(conn, nullptr);
            rcs[k] = metrics_db_call(calls[k].procedure, result_code(conn, nullptr));
            continue;
        }
        PGresult* res = PQgetResult(conn);
        if (PQresultStatus(res) == PGRES_TUPLES_OK) {
            rcs[k] = read_call_result(res, calls[k], &results[k], &errors[k]);
        } else {
            errors[k] = result_error(conn, res);
            rcs[k] = result_code(conn, res);
            dead = dead || connection_dead(conn, res);
            c.prepared.erase(texts[k].sql);
        }
        metrics_db_call(calls[k].procedure, rcs[k]);
        bool had_result = res != nullptr;
        PQclear(res);
        in_step = had_result && end_of_pipelined_call(conn);
    }
    if (!in_step || dead || PQexitPipelineMode(conn) != 1) {
        if (dead || PQstatus(conn) == CONNECTION_BAD) g_database_lost = true;
        disconnect(c);
        g_repair_wanted = true;
        sweep_idle_contexts();
    }
}

}  // namespace

int exec_query(int i, const char* sql, std::vector<std::string>& rows, std::string* error) {
    PGconn* conn = g_ctx[i].conn;
    if (!conn) {
        *error = "sem conexao";
        return sqlstate_code("08003");
    }
    PGresult* res = PQexec(conn, sql);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        *error = result_error(conn, res);
        int rc = result_code(conn, res);
        close_if_dead(g_ctx[i], res);
        PQclear(res);
        return rc;
    }
    int n = PQntuples(res);
    rows.reserve(rows.size() + static_cast<size_t>(n));
    for (int r = 0; r < n; ++r) rows.emplace_back(PQgetisnull(res, r, 0) ? "" : PQgetvalue(res, r, 0));
    PQclear(res);
    return 0;
}

int exec_statement(int i, const char* sql, std::string* error) {
    PGconn* conn = g_ctx[i].conn;
    if (!conn) {
        *error = "sem conexao";
        return sqlstate_code("08003");
    }
    PGresult* res = PQexec(conn, sql);
    ExecStatusType st = PQresultStatus(res);
    int rc = 0;
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        *error = result_error(conn, res);
        rc = result_code(conn, res);
        close_if_dead(g_ctx[i], res);
    }
    PQclear(res);
    return rc;
}

int end_transaction(int i, bool commit, std::string* error) {
    if (commit) return exec_statement(i, "COMMIT", error);
    std::string ignored;
    exec_statement(i, "ROLLBACK", &ignored);
    return 0;
}

int wrapper_take(int nt, const char* wrapper, int attempts, bool* no_context) {
    if (no_context) *no_context = false;
    if (db_fail_count.load() >= kDatabaseFailureLimit) return -1;
    int i = take_context_waiting(nt, attempts);
    if (i < 1) {
        // No repair is asked for here: a context a failed call left failed
        // waits for the minute's pass (a dead connection asks where it is
        // closed), so a call that fails twice is not tried again at once.
        log_error(nt, "sem contexto livre em %s, nt = %d", wrapper, nt);
        if (no_context) *no_context = true;
        return -1;
    }
    return i;
}

namespace {

// A wrapper's failed call: logged with fail_format (a format taking nt) or
// "Erro na funcao <procedure> ", then the database's text; counted.
void wrapper_failed(int nt, const char* procedure, const std::string& error, const char* fail_format) {
    if (fail_format)
        log_error(nt, fail_format, nt);
    else
        log_error(nt, "Erro na funcao %s ", procedure);
    log_error(nt, "%s", error.c_str());
    metrics_terminal_error(nt);
    ++db_fail_count;
}

}  // namespace

int wrapper_finish(int nt, int ctx, int rc, const char* procedure, const std::string& error,
                   const char* fail_format) {
    if (rc >= 0) {
        give_back_context(ctx, CTX_FREE);
        db_fail_count = 0;
        return rc;
    }
    wrapper_failed(nt, procedure, error, fail_format);
    give_back_context(ctx, CTX_FAILED);
    return rc;
}

int run_wrapper(int nt, const char* wrapper, int attempts, const DbCall& call, bool* no_context,
                const char* fail_format) {
    int result = 0;
    int rc = with_context(nt, wrapper, attempts, no_context, fail_format,
                          [&](int ctx, std::string& error, const char*& procedure) {
                              procedure = call.procedure;
                              return exec_call(ctx, call, &result, &error);
                          });
    return rc < 0 ? -1 : result;
}

namespace {

// A pipelined call's share of the wrapper pattern, in call order: one that
// its own wrapper would have refused after the failures before it is refused.
// False when refused or failed; c.ret as run_wrapper gives it.
bool account_call(int nt, WrappedCall& c, bool may_refuse) {
    c.ret = -1;
    if (may_refuse && db_fail_count.load() >= kDatabaseFailureLimit) return false;
    if (c.rc < 0) {
        wrapper_failed(nt, c.call.procedure, c.error, c.fail_format);
        return false;
    }
    db_fail_count = 0;
    c.ret = c.result;
    return true;
}

}  // namespace

void run_wrappers_pipelined(int nt, int attempts, WrappedCall* calls, int n) {
    for (int k = 0; k < n; ++k) calls[k].no_context = false;
    int ctx = -1;
    if (n <= kMaxPipelined) {
        ctx = wrapper_take(nt, calls[0].wrapper, attempts, &calls[0].no_context);
        if (ctx < 1) {
            calls[0].ret = -1;
            calls[0].rc = -1;
        }
    }
    if (ctx < 1) {
        // One at a time from the first not refused already.
        for (int k = n <= kMaxPipelined ? 1 : 0; k < n; ++k) {
            WrappedCall& c = calls[k];
            if (c.held) {
                c.held = false;  // not made: whoever wanted it makes it itself
                continue;
            }
            c.ret = run_wrapper(nt, c.wrapper, attempts, c.call, &c.no_context, c.fail_format);
        }
        return;
    }
    DbCall batch[kMaxPipelined] = {};
    int results[kMaxPipelined] = {};
    int rcs[kMaxPipelined] = {};
    std::string errors[kMaxPipelined];
    for (int k = 0; k < n; ++k) batch[k] = calls[k].call;
    exec_calls(ctx, batch, n, results, rcs, errors);
    bool failed = false;
    for (int k = 0; k < n; ++k) {
        WrappedCall& c = calls[k];
        c.rc = rcs[k];
        c.result = results[k];
        c.error = std::move(errors[k]);
        c.ctx = ctx;
        failed = failed || c.rc < 0;
        if (!c.held) account_call(nt, c, k > 0);
    }
    give_back_context(ctx, failed || !g_ctx[ctx].conn ? CTX_FAILED : CTX_FREE);
}

bool account_held_call(int nt, WrappedCall& call) {
    call.held = false;
    return account_call(nt, call, true);
}

namespace {
std::mutex g_clock_mutex;
char g_last_clock[15] = "01010501010107";
}  // namespace

void remember_db_clock(const char* rearranged14) {
    std::lock_guard<std::mutex> g(g_clock_mutex);
    std::memcpy(g_last_clock, rearranged14, 14);
}

void last_db_clock(char* dst14) {
    std::lock_guard<std::mutex> g(g_clock_mutex);
    std::memcpy(dst14, g_last_clock, 14);
}

// 14 digits DDMMYYHHMISSWW packed into 7 BCD bytes; dst gets the hex of bytes
// 3-5, 0-2, then 6 (time first, then date, then weekday).
int db_clock_hex(int context, char* dst) {
    uint8_t b[7] = {};
    std::string data;
    short ind = 0;
    DbArg args[] = {DbArg::out(data, 14, &ind)};
    DbCall call{"sqlget_dh", false, args, 1};
    int result = 0;
    std::string error;
    int rc = -1;
    if (db_fail_count.load() >= kDatabaseFailureLimit) {
        bytes_to_hex(b, 7, dst);
        return -1;
    }
    if (exec_call(context, call, &result, &error) >= 0) {
        char digits[14];
        std::memset(digits, '0', sizeof digits);
        if (ind == 0) std::memcpy(digits, data.data(), data.size() < 14 ? data.size() : 14);
        digits_to_bcd(digits, 7, b);
        db_fail_count = 0;
        rc = 0;
    } else {
        log_error(-1, " >>> ERRO em sqlget_dh");
        log_error(-1, "%s", error.c_str());
        ++db_fail_count;
    }
    uint8_t order[7] = {b[3], b[4], b[5], b[0], b[1], b[2], b[6]};
    bytes_to_hex(order, 7, dst);
    if (rc == 0) remember_db_clock(dst);
    return rc;
}

}  // namespace tarvo

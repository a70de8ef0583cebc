// What the services' database states call, for the fuzz target of their
// record builders: those states are linked in but never run, so every entry
// here stops the run if it is ever reached.
#include <libpq-fe.h>

#include <cstdlib>

#include "access/access_query.h"
#include "access/data_messages.h"
#include "access/decision.h"
#include "access/passage_log.h"
#include "core/terminal.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"

namespace {
[[noreturn]] void unreachable() { std::abort(); }
}  // namespace

extern "C" ConnStatusType PQstatus(const PGconn*) { unreachable(); }

namespace tarvo {

std::unique_ptr<TerminalRecord[]> g_terminals;
std::unique_ptr<Worker[]> g_workers;
std::unique_ptr<LinkBuffers[]> g_link;
std::atomic<int> db_fail_count{0};

void person_lookup(int) { unreachable(); }
void EstRepouso(int) { unreachable(); }
void AvisaCpbb(int, DataHandler, int, bool) { unreachable(); }
void send_reply(int, void (*)(int)) { unreachable(); }
int grava_bloco_col(int, const char*, size_t, int) { unreachable(); }
const char* terminal_address(int) { unreachable(); }
void warm_start(int) { unreachable(); }
DbContext& db_context(int) { unreachable(); }
void give_back_context(int, int) { unreachable(); }
int exec_call(int, const DbCall&, int*, std::string*) { unreachable(); }
int run_wrapper(int, const char*, int, const DbCall&, bool*, const char*) { unreachable(); }
int wrapper_take(int, const char*, int, bool*) { unreachable(); }

}  // namespace tarvo

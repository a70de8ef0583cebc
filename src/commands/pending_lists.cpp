#include "commands/pending_lists.h"

#include <cstring>

#include "link/slots.h"
#include "oratcp/db.h"

namespace tarvo {

std::unique_ptr<PendingLists[]> g_pending;

void init_pending_tables(int slots) {
    g_pending = std::make_unique<PendingLists[]>(static_cast<size_t>(slots > 0 ? slots : 1));
}

namespace {

struct ListText {
    std::string* text;
    size_t max_len;
};

// One list reader: the procedure's count, and its texts into the buffer.
int read_list(int nt, const char* wrapper, const char* procedure, const char* fail, ListText (&&texts)[4], int ntexts,
              int* count) {
    std::string_view addr(terminal_address(nt), strnlen(terminal_address(nt), 15));
    short ind[4] = {};
    DbArg args[5];
    args[0] = DbArg::in(addr);
    for (int k = 0; k < ntexts; ++k) args[k + 1] = DbArg::out(*texts[k].text, texts[k].max_len, &ind[k]);
    int ret = 0;
    bool no_context = false;
    int rc = with_context(nt, wrapper, 50, &no_context, fail, [&](int ctx, std::string& error, const char*& p) {
        p = procedure;
        return exec_call(ctx, DbCall{procedure, true, args, ntexts + 1}, &ret, &error);
    });
    if (no_context) return 1;
    if (rc < 0 || ret < 0) return -1;
    if (ret == 0) return 1;
    *count = ret;
    return 0;
}

}  // namespace

int olha_pend_on(int nt) {
    PendingLists& p = g_pending[nt];
    return read_list(nt, "olha_pend_on", "sqller_pendon003", ">>> ERRO em sqller_pendon003",
                     {{&p.online_ns, 1400}, {&p.online_id, 1820}, {&p.online_exp, 4}, {nullptr, 0}}, 3,
                     &p.online_count);
}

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

// Pending lists: what each terminal's online, offline and cleaning lists still
// lack, read from the database for the list commands.
#pragma once
#include <memory>
#include <string>

namespace tarvo {

// Per-terminal list buffers, filled by the readers below.
struct PendingLists {
    // Pending online: serials (10 digits each), identifiers (14 digits each), expiry (3 digits).
    std::string online_ns, online_id, online_exp;
    int online_count = 0;
    // Pending offline: serials, identifiers, field codes and values (each ended by ";").
    std::string offline_ns, offline_id, offline_cpo, offline_info;
    int offline_count = 0;
    // Cleaning: serials, identifiers, update flags (one digit each).
    std::string clean_ns, clean_id, clean_atu;
    int clean_count = 0;
};

extern std::unique_ptr<PendingLists[]> g_pending;
void init_pending_tables(int slots);

// 0 when the list has entries (now in the terminal's buffer), 1 when it has
// none or no context was free, -1 when refused or on a database error.
int olha_pend_on(int nt);
int olha_pend_off(int nt);
int olha_list_limp(int nt);

}  // namespace tarvo

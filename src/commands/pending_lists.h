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
    // The pending-update exchange ("G" then "H"): what the terminal asked
    // for and what the database answered.
    char search_id[15] = {};          // 14 characters; empty when no update is pending
    char serial[11] = {};             // 10 digits
    uint8_t event_flag = 0;
    uint8_t serial_bytes[4] = {};
    std::string new_id, campos, valores, identif;
    uint8_t resend = 0;
};

extern std::unique_ptr<PendingLists[]> g_pending;
void init_pending_tables(int slots);

// 0 when the list has entries (now in the terminal's buffer), 1 when it has
// none or no context was free, -1 when refused or on a database error.
int olha_pend_on(int nt);
int olha_pend_off(int nt);
int olha_list_limp(int nt);

// Records a list answer or free-space report: selector '0' offline, '1'
// online, '2' cleaning, '3' online and offline. The function's result; 1
// when no context was free; -1 when refused or on a database error.
int atu_pendon002(int nt, char selector, char carga, int livre, int livre_aux);
// The pending online update of one stored record. The function's result
// (the outputs go into the terminal's record); 0 when an output is NULL; -1
// when no context was free or on a database error.
int sqller_atupendon2(int nt);
// The terminal's confirmation of an update. The function's result; 1 when no
// context was free; -1 when refused or on a database error.
int sqlins_pendon007(int nt, char resp, int livre, int livre_off);
// A person's text message: 1 with the first 32 characters in message, 0
// when there is none, -1 when no context was free or on a database error.
int proc_mat_mens(int nt, const char* matricula12, std::string& message);

// The list commands: builders (by the command structure's selector) and the
// answer states.
void list_online_command(int nt);
void list_offline_command(int nt);
void list_cleaning_command(int nt);
void list_timeout(int nt);
void GravaRespPendencia(int nt);
void GravaRespLimpeza(int nt);

// Frame bytes of the three list frames (no state): 2 + entry size x count,
// or -(entry number) of the first entry that cannot be encoded (-1000 when
// the count itself is wrong). Pure functions over the list texts.
int build_online_list(const PendingLists& p, uint8_t* frame, size_t cap);
int build_offline_list(const PendingLists& p, uint8_t* frame, size_t cap);
int build_cleaning_list(const PendingLists& p, uint8_t* frame, size_t cap);
constexpr int kBadListCount = -1000;

// The identifier a "G" message asks for: the 14 hexadecimal digits of its
// seven bytes, or "01010100000000" when they are all zero or, with
// check_date, when the first 12 are not a date and time DDMMYYHHMISS.
void update_search_id(const uint8_t* bcd7, bool check_date, char out[15]);

}  // namespace tarvo

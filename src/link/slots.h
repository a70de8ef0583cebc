// The terminal slot table and the per-terminal working record, sized once at
// start-up (table_size + 1 records) and indexed by nt.
#pragma once
#include <cstdint>
#include <ctime>
#include <vector>

namespace tarvo {

struct TerminalSlot {
    int32_t in_use = 0;
    int32_t socket_index = 0;
    int32_t worker_active = 0;
    uint32_t thread_id = 0;
    char terminal_address[16] = {};   // four groups of three digits, NUL-terminated
    int32_t stall_count = 0;
    int32_t supervised = 0;
    int32_t loop_running = 0;
    int32_t stop_requested = 0;
    char peer_address[16] = {};
    std::time_t allocated_at = 0;
    uint8_t hello_type = 0;
};

// The terminal's working record; later modules add their fields here.
struct TerminalRecord {
    uint8_t status_code = 0;          // reported as the event id of report_status
};

extern std::vector<TerminalSlot> g_slots;
extern std::vector<TerminalRecord> g_terminals;

// Sizes both tables for table_size slots (plus one spare) with start values.
void init_terminal_tables(int table_size);

// The slot's 15-character address, or "" for an nt outside the table.
const char* terminal_address(int nt);

}  // namespace tarvo

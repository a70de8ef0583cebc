#include "link/slots.h"

namespace tarvo {

std::vector<TerminalSlot> g_slots;
std::vector<TerminalRecord> g_terminals;

void init_terminal_tables(int table_size) {
    if (table_size < 0) table_size = 0;
    g_slots.assign(static_cast<size_t>(table_size) + 1, TerminalSlot{});
    g_terminals.assign(static_cast<size_t>(table_size) + 1, TerminalRecord{});
    for (int nt = 0; nt <= table_size; ++nt) g_slots[nt].socket_index = nt;
}

const char* terminal_address(int nt) {
    if (nt < 0 || static_cast<size_t>(nt) >= g_slots.size()) return "";
    return g_slots[nt].terminal_address;
}

}  // namespace tarvo

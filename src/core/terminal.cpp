#include "core/terminal.h"

namespace tarvo {

std::unique_ptr<TerminalSlot[]> g_slots;
std::unique_ptr<TerminalRecord[]> g_terminals;
int g_table_slots = 0;

void init_terminal_records(int table_size) {
    if (table_size < 0) table_size = 0;
    g_table_slots = table_size + 1;
    g_slots = std::make_unique<TerminalSlot[]>(static_cast<size_t>(g_table_slots));
    g_terminals = std::make_unique<TerminalRecord[]>(static_cast<size_t>(g_table_slots));
    for (int nt = 0; nt < g_table_slots; ++nt) g_slots[nt].socket_index = nt;
}

const char* terminal_address(int nt) {
    if (nt < 0 || nt >= g_table_slots || !g_slots) return "";
    return g_slots[nt].terminal_address;
}

}  // namespace tarvo

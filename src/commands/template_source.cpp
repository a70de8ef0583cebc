#include "commands/template_source.h"

#include <cstring>

#include "core/terminal.h"

namespace tarvo {

int olha_list_digital(int nt, char* list, int* count) {
    *count = 0;
    AutoLoadList& l = auto_load_list(nt);
    int r = olha_list_digital(nt, terminal_address(nt), l);
    if (r != 0) return r;
    int n = l.count < kAutoListEntries ? l.count : kAutoListEntries;
    char entry[13];
    for (int k = 0; k < n; ++k) {
        l.entry(k, entry);
        std::memcpy(list + 12 * k, entry, 12);
    }
    *count = n;
    return 0;
}

int sqlload_listadig(int nt, const char* matricula, bool failed) {
    return sqlload_listadig(nt, matricula, terminal_address(nt), failed);
}

int sqlfim_Ldig(int nt, bool failed) { return sqlfim_Ldig(nt, terminal_address(nt), failed); }

}  // namespace tarvo

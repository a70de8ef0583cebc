#include "commands/template_source.h"

#include <cstring>

#include "core/params.h"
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

int sqlfim_Ldig(int nt, bool failed) {
    // A close the database did not store does not count as one of the
    // terminal's closes: the counter goes back unless a generation has
    // cleared it meanwhile.
    std::atomic<uint8_t>& attempts = g_fingerprints[nt].attempts;
    const uint8_t before = attempts.load();
    int r = sqlfim_Ldig(nt, terminal_address(nt), failed);
    if (r != 0) {
        const uint8_t count = static_cast<uint8_t>(before + 1);
        uint8_t after = static_cast<unsigned>(count) < static_cast<unsigned>(g_settings.digauto) ? count : 0;
        attempts.compare_exchange_strong(after, before);
    }
    return r;
}

}  // namespace tarvo

// Stand-ins until the fingerprint-template module provides them: nobody has
// templates, no automatic load list is pending.
#include "commands/template_source.h"

namespace tarvo {

int procura_template(int, const char*, char* level, uint8_t*, uint8_t*, char, uint8_t*, uint8_t* duress) {
    if (level) *level = '0';
    if (duress) *duress = 0;
    return 0;
}

int olha_list_digital(int, char*, int* count) {
    if (count) *count = 0;
    return 1;
}

int sqlload_listadig(int, const char*, bool) { return 0; }

int sqlfim_Ldig(int, bool) { return 0; }

}  // namespace tarvo

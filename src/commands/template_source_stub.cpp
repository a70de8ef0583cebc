// Stand-in for the template lookup until the fingerprint-template module
// provides it: nobody has templates.
#include "commands/template_source.h"

namespace tarvo {

int procura_template(int, const char*, char* level, uint8_t*, uint8_t*, char, uint8_t*, uint8_t* duress) {
    if (level) *level = '0';
    if (duress) *duress = 0;
    return 0;
}

}  // namespace tarvo

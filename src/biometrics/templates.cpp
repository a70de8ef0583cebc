#include "biometrics/templates.h"

#include "core/log.h"
#include "link/slots.h"

namespace tarvo {

// The load itself comes with the template module.
void automatic_fingerprint_tick() { log_line(-1, "Carga automatica de digitais: nao disponivel"); }

int load_person_templates(int nt, int technology, const char* matricula) {
    (void)technology;
    (void)matricula;
    g_terminals[nt].msg.template_flag = 0;
    return 4;
}

char ident_nivel_templ(int nt, char template_tech) {
    (void)nt;
    (void)template_tech;
    return '0';
}

int template_set_size(char template_tech) {
    switch (template_tech) {
        case '1': return 9;
        case '2': return 348;
        case '4': case '6': case '8': return 413;
        default: return 0;
    }
}

}  // namespace tarvo

// Fingerprint templates between the terminals and the database.
#pragma once

namespace tarvo {

// The automatic fingerprint load timer (DIGAUTO minutes).
void automatic_fingerprint_tick();

// The person's template sets for the lookup's found result: 1 both sets,
// 2 only set 1, 3 only set 2, 4 none loaded; negative on failure. Sets go to
// the person access record at 519, 932 and 1346. The database side of
// templates is not in place yet: no set is ever found (4).
int load_person_templates(int nt, int technology, const char* matricula);

// The person's template level character for the terminal's technology
// ('0' until templates are stored).
char ident_nivel_templ(int nt, char template_tech);

// Bytes of one template set in a reply for the technology: "1" 9, "2" 348,
// "4" "6" "8" 413, others 0.
int template_set_size(char template_tech);

}  // namespace tarvo

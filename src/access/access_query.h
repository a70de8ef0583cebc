// The online access query: the person lookup and its database call.
#pragma once

namespace tarvo {

// Looks the person of the terminal's current message up (by matricula, CPF,
// card serial number or extended card data) and fills the person access
// record. 1 when found, the function's negative answer (-2 not found), or -1.
int cons_tab_acesso(int nt, int technology);

// The data-process state of the lookup: found, not found, retried, or the
// terminal ended after five failures (notice 28).
void person_lookup(int nt);

}  // namespace tarvo

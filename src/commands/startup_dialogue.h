// The start-up dialogue with a terminal that has just logged on: a "." request
// whose answer gives the terminal's capabilities and so its command time-out.
#pragma once

namespace tarvo {

void InicTerm(int nt);
void RecebeDadosInic(int nt);
void check_startup_answer(int nt);

}  // namespace tarvo

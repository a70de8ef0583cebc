// The start-up dialogue with a terminal that has just logged on.
#pragma once

namespace tarvo {

void InicTerm(int nt);

}  // namespace tarvo

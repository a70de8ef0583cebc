// The command manager: the 3-second tick of each terminal's manager process.
#pragma once

namespace tarvo {

void command_manager_tick(int nt);

}  // namespace tarvo

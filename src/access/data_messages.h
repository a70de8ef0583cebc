// The data process: the router of the terminal's data messages (its rest
// state, notice pair and reply time-out are the session's, data_process.h).
#pragma once
#include "session/data_process.h"
#include "session/terminal_config.h"

namespace tarvo {

// Start values of the data process's per-terminal state (thread start).
void data_start_values(int nt);
// First state of the data process for a message moved into the data link buffer.
void data_message_router(int nt);

}  // namespace tarvo

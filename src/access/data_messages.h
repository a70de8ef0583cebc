// The data process: the router of the terminal's data messages and its rest state.
#pragma once

namespace tarvo {

// Start values of the data process's per-terminal state (thread start).
void data_start_values(int nt);
// Rest: clears the data process's run flag and data_active.
void EstRepouso(int nt);
// First state of the data process for a message moved into the data link buffer.
void data_message_router(int nt);

}  // namespace tarvo

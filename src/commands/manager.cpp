#include "commands/manager.h"

#include "host/startup.h"
#include "link/worker.h"
#include "platform/loop.h"

namespace tarvo {

// The tick shows the terminal's sign of life to the process supervisor.
void command_manager_tick(int nt) {
    if (g_process_supervisor) g_process_supervisor->post(platform::WM_SUPERVISAO, 0, nt);
    g_workers[nt].manager.run = 0;
}

}  // namespace tarvo

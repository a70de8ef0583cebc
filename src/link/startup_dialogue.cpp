#include "link/startup_dialogue.h"

#include "commands/command_states.h"
#include "host/log.h"
#include "link/worker.h"

namespace tarvo {

// Opens the terminal's data path; the dialogue itself comes with the command process.
void InicTerm(int nt) {
    log_line(nt, "InicTerm");
    Worker& w = g_workers[nt];
    w.command.handler = command_idle;
    w.link_ready = 1;
}

}  // namespace tarvo

#include "access/data_messages.h"

#include "host/log.h"
#include "link/worker.h"

namespace tarvo {

void data_start_values(int) {}

void EstRepouso(int nt) {
    Worker& w = g_workers[nt];
    w.data.run = 0;
    w.data_active = 0;
}

// No message kind is decoded yet: the message is logged and the process rests.
void data_message_router(int nt) {
    const LinkBuffers& b = g_link[nt];
    log_line(nt, "Mensagem de dados %c nao tratada", b.data.in_len > 0 ? b.data.in_data[0] : ' ');
    g_workers[nt].data.handler = EstRepouso;
}

}  // namespace tarvo

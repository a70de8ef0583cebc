// The message loops of the process's long-lived threads, set by the start-up
// and read by every subsystem that posts to them.
#pragma once
#include "platform/loop.h"

namespace tarvo {

extern platform::MessageLoop* g_main_loop;             // sockets, sends, poll timers
extern platform::MessageLoop* g_process_supervisor;    // supervision of the terminals
extern platform::MessageLoop* g_database_supervisor;   // repairs, collector status, list poller

}  // namespace tarvo

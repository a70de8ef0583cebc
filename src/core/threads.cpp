#include "core/threads.h"

namespace tarvo {

platform::MessageLoop* g_main_loop = nullptr;
platform::MessageLoop* g_process_supervisor = nullptr;
platform::MessageLoop* g_database_supervisor = nullptr;

}  // namespace tarvo

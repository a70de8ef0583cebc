// The process's entry and exit: configuration, shared objects, start-up
// database connections, the main loop and the two supervisor threads.
#pragma once
#include <cstdint>
#include <string>

#include "core/threads.h"

namespace tarvo {

extern uint32_t parent_thread_id;

// The launcher id: the last blank-separated token of the command line when it
// ends in a digit, else 0.
uint32_t parse_launcher_id(const std::string& command_line);

// Runs the whole process; returns its exit code.
int tarvo_main(int argc, char** argv);

}  // namespace tarvo

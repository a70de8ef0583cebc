#include "commands/work_files.h"

namespace tarvo {

// No work files are opened yet: nothing to close.
void close_work_file(int) {}

}  // namespace tarvo

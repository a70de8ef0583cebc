// Local work files sent to terminals.
#pragma once

namespace tarvo {

// Closes terminal nt's open work file, if any.
void close_work_file(int nt);

}  // namespace tarvo

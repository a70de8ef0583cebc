// Information blocks and the block-list data kept process-wide.
#pragma once
#include <string>

namespace tarvo {

// Reads the named information block (up to 10 characters) into contents.
// Returns the function's answer (1 found, 0 not found) or -1.
int ler_info_bloq(int nt, const char* name, std::string& contents, short* ind = nullptr);

}  // namespace tarvo

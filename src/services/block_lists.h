// Information blocks and the block-list data kept process-wide.
#pragma once
#include <string>

namespace tarvo {

// Reads the named information block (up to 10 characters) into contents.
// Returns the function's answer (1 found, 0 not found) or -1.
int ler_info_bloq(int nt, const char* name, std::string& contents, short* ind = nullptr);

}  // namespace tarvo

namespace tarvo {

// Reads the "SAD" and "TIPO" blocks at a terminal thread's start; when either
// read gives 0 or less the block-list feature is switched off for the process.
void read_block_information(int nt);
// True while the block-list feature is on (BLOQST set and both blocks read).
bool block_information_on();

}  // namespace tarvo

namespace tarvo {

// The list of people accepted without registration: 0 on the list, -2 not
// on it, other values a failure.
int cons_lista_branca(int nt, const char* matricula);

}  // namespace tarvo

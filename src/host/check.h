// `tarvo --check`: reads the two configuration files, prints what the server
// would run with, tries both database users' logons, and starts nothing.
#pragma once
#include <string>
#include <string_view>

namespace tarvo {

// Prints the settings and the checks to standard output. 0 when every check
// passed, 1 otherwise.
int run_check();

// ACESSO as it may be shown: a password in it (URI user information or a
// password= parameter) replaced by "***".
std::string connect_string_shown(std::string_view acesso);

}  // namespace tarvo

// The runs of tarvo-load.
#pragma once
#include "load_common.h"

namespace tarvo::bench {

// Terminals against a running tarvo (Options::host, port).
Report run_road(const Options& o);
// The stored-function calls of the same passages straight through libpq
// (Options::db), no server between.
Report run_baseline(const Options& o);
// Prepares the database for runs of up to o.terminals terminals: each gets a
// `terminal` row like the demo gate terminal's and its sector, and the demo
// people get o.copies - 1 copies. 0, or 1 with a message on stderr.
int setup(const Options& o);

}  // namespace tarvo::bench

// The periodic collector status pass.
#pragma once

namespace tarvo {

// Every 60 s: reads the database clock and keeps it as the last known one.
void collector_status();

}  // namespace tarvo

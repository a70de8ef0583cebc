#include "services/collector_status.h"

#include "oratcp/db.h"

namespace tarvo {

// The status record itself is written by the alarms module, not here yet; the
// pass keeps the database clock fresh for terminals that find no free context.
void collector_status() {
    char hex[15] = {};
    db_clock_hex(0, hex);
}

}  // namespace tarvo

// Fingerprint templates between the terminals and the database.
#pragma once

namespace tarvo {

// The automatic fingerprint load timer (DIGAUTO minutes).
void automatic_fingerprint_tick();

}  // namespace tarvo

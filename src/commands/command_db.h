// Stored-function wrappers of the command process.
#pragma once
#include <cstdint>

namespace tarvo {

// The database date and time for terminal nt: 14 digits DDMMYYHHMISSWW packed
// into 7 BCD bytes. 0, or -1 on a database error. With no free context it
// answers from the last known database clock.
int get_dh(int nt, uint8_t bcd[7]);

}  // namespace tarvo

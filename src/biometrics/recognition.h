// The client of the fingerprint recognition server.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarvo {

// Closes terminal nt's connection to the recognition server, if one is open.
void close_recognition_connection(int nt);

// Sends a captured template (its two-byte prefix included) for one-to-many
// identification. Below 1 when it could not be sent.
int send_recognition_request(int nt, const uint8_t* data, size_t len, int technology);

}  // namespace tarvo

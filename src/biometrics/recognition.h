// The client of the fingerprint recognition server.
#pragma once

namespace tarvo {

// Closes terminal nt's connection to the recognition server, if one is open.
void close_recognition_connection(int nt);

}  // namespace tarvo

#include "biometrics/recognition.h"

namespace tarvo {

// No recognition connections are opened yet: nothing to close.
void close_recognition_connection(int) {}

}  // namespace tarvo

namespace tarvo {

// The recognition server client is not in place: nothing is sent, and the
// lookup then answers that the fingerprint was not recognised.
int send_recognition_request(int, const uint8_t*, size_t, int) { return 0; }

}  // namespace tarvo

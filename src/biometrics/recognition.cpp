#include "biometrics/recognition.h"

namespace tarvo {

// No recognition connections are opened yet: nothing to close.
void close_recognition_connection(int) {}

}  // namespace tarvo

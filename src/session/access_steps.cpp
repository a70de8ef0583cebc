#include "session/access_steps.h"

namespace tarvo {

AccessSteps g_access_steps;

}  // namespace tarvo

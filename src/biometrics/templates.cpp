#include "biometrics/templates.h"

#include "host/log.h"

namespace tarvo {

// The load itself comes with the template module.
void automatic_fingerprint_tick() { log_line(-1, "Carga automatica de digitais: nao disponivel"); }

}  // namespace tarvo

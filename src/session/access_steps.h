// The access states the subsystems below access hand a terminal on to. They
// cannot name them (the folders form a stack): the host sets these once at
// start-up (wire_subsystems), as it sets the link's ProcessStates.
#pragma once

#include "link/worker.h"

namespace tarvo {

struct AccessSteps {
    Handler person_lookup = nullptr;      // the person lookup, its outcome to the terminal's slots
    Handler registered_person = nullptr;  // ProcessaRegCadastrado: the decision and the "Y"
    Handler action_report = nullptr;      // PrepRecAcaoKelvo: waits for the terminal's action report
};
extern AccessSteps g_access_steps;

}  // namespace tarvo

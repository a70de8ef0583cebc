#include "access/successor_states.h"

#include "access/data_messages.h"
#include "core/log.h"
#include "link/worker.h"

namespace tarvo {

namespace {

// A state whose module is not in place: the message is logged and dropped.
void not_available(int nt, const char* name) {
    log_line(nt, "%s: nao disponivel", name);
    g_workers[nt].data.handler = EstRepouso;
}

}  // namespace

#define TARVO_NOT_AVAILABLE(state) \
    void state(int nt) { not_available(nt, #state); }

TARVO_NOT_AVAILABLE(benefit_query)
TARVO_NOT_AVAILABLE(benefit_states)
TARVO_NOT_AVAILABLE(offline_benefit_query)
TARVO_NOT_AVAILABLE(offline_benefit_credit)
TARVO_NOT_AVAILABLE(offline_benefit_table)
TARVO_NOT_AVAILABLE(offline_benefit_recording)
TARVO_NOT_AVAILABLE(template_registration)
TARVO_NOT_AVAILABLE(template_request)

#undef TARVO_NOT_AVAILABLE

}  // namespace tarvo

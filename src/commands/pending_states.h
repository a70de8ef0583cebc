// The data-process states of the pending lists that the router hands a
// message to: the terminal's list requests and its answer to an online update.
#pragma once

namespace tarvo {

// The terminal's answer to an online pending-list update ("H").
void online_pending_answer(int nt);
// The terminal's list requests.
void person_message_request(int nt);
void free_space_report(int nt);
void pending_update_request(int nt);
void pending_update_found(int nt);       // the update reply
void pending_update_none(int nt);        // the no-update reply

}  // namespace tarvo

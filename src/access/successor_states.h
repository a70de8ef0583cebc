// The data-process states that the router hands a message to, each carried
// out by the module named beside it.
#pragma once
#include "access/action_analysis.h"
#include "access/decision.h"
#include "access/passage_log.h"

namespace tarvo {

// The terminal's answer to an online pending-list update ("H").
void online_pending_answer(int nt);
// Offline registrations (the "K" found states: services/smartcards.cpp).
void smartcard_found(int nt);
void smartcard_found_second(int nt);
// Smartcards (services/smartcards.cpp).
void smartcard_state(int nt);
void meal_record(int nt);
// Fingerprints.
void template_registration(int nt);
void template_request(int nt);
// The terminal's list requests.
void person_message_request(int nt);
void free_space_report(int nt);
void pending_update_request(int nt);
void pending_update_found(int nt);       // the update reply
void pending_update_none(int nt);        // the no-update reply

}  // namespace tarvo

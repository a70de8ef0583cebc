// The data-process states that the router hands a message to. The person
// lookup, the offline and smartcard recordings, benefits, templates
// and the terminal's list requests are carried out by their own modules; until
// a module is in place its state logs that it is not available and rests.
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
// Benefits.
void benefit_query(int nt);
void benefit_states(int nt);
void offline_benefit_query(int nt);
void offline_benefit_credit(int nt);
void offline_benefit_table(int nt);
void offline_benefit_recording(int nt);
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

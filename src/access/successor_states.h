// The data-process states that the router hands a message to, each carried
// out by the module named beside it.
#pragma once
#include "access/action_analysis.h"
#include "access/decision.h"
#include "access/passage_log.h"
#include "biometrics/templates.h"     // fingerprints: template_registration, template_request
#include "commands/pending_states.h"  // the terminal's list requests, the answer to "H"
#include "services/smartcards.h"      // the "K" found states, smartcard_state, meal_record

// Benefits and credits: benefit terminals (type "5") let a person pass while
// the person has credits left in the terminal's benefit list; a passage that
// no credit paid is recorded as a debtor passage. Also the debtor records of
// the ordinary credit (restaurant) terminals and the minimum time between two
// credit uses.
#pragma once
#include <cstddef>
#include <cstdint>

#include "services/benefit_records.h"

namespace tarvo {

// Per-terminal benefit state, indexed by nt.
struct BenefitState {
    char list_name[16] = "Beneficio";     // cut to 15
    char list_index[4] = "24";
    char position[26] = {};               // position text of the consult
    char record[15] = {};                 // matricula (12) + credit count (2)
    uint8_t result_code = 0;              // 0 granted, 2 not found, 3 failed
    uint8_t exhausted = 0;
    uint8_t minimum_time = 0;
    uint8_t query_failures = 0;           // consecutive unanswered consults
    uint8_t lowered = 0;                  // offline: the record's count is the one after this use
};

// Sizes the benefit table: one record per terminal table row.
void init_benefit_tables(int slots);
// The terminal's record; a row outside the table ends the process.
BenefitState& benefit(int nt);

// ---- Router hooks ----

// "V": list lookup with defaults, the slots, and the consult.
void route_benefit_badge(int nt);
// "I": list lookup with defaults; every slot is the benefit reply.
void route_benefit_notice(int nt);
// "O" and "K": list lookup without defaults; a passage with a list goes to
// the offline credit log, anything else straight to the offline passage log.
void route_benefit_offline(int nt);

// ---- States ----

void benefit_query(int nt);            // the consult
void benefit_minimum_time(int nt);     // found slot of "V"
void benefit_reply(int nt);
void benefit_wait_action(int nt);
void benefit_action_report(int nt);
void benefit_credit_update(int nt);    // online
void benefit_debtor_online(int nt);
void benefit_passage_log(int nt);      // online
void offline_benefit_list(int nt);     // the list lookup of "O" and "K"
void offline_benefit_query(int nt);    // the offline credit log
void offline_benefit_credit(int nt);   // the offline credit update
void offline_benefit_table(int nt);    // the offline debtor record
void offline_benefit_recording(int nt);  // the offline passage log

// ---- Wrappers ----

// The terminal's benefit list: above 0 with name (cut to 15) and index
// filled; 0 when the call failed or the procedure answered no list (0, a
// negative value or a NULL output). *failed is set only when the call failed.
int lista_beneficio(int nt, const char* address, char* name16, char* index4, bool* failed = nullptr);
// The person's credits in the list: above 0 granted, -2 not in the list
// (or NULL answers), -3 exhausted, -4 busy, -1 not run; the credit count
// goes into the benefit record and the position text into the state.
int cons_tab_acesso_benef(int nt, const char* list_index, const char* matricula);
// Credit use and its credit-log entry in one transaction: 0 charged (or this
// passage was charged before), -2 nothing to charge, -3 busy, -1 not run.
int charge_benefit(int nt, const char* list_index, const char* record14, const char* matricula,
                   const char* reference14);
// Whether the credit log already holds this passage's use: 1 yes, 0 no, -1 not run.
int benefit_use_recorded(int nt, const char* matricula, const char* reference14);
// A 55-character debtor record: 0 or -1.
int grava_devedor(int nt, const char* creg55);
// Minimum time between credit uses: 0 when it is not reached yet for the
// person at the date-time (DDMMYYHHMM); -1 on failure.
int lim_min_tempo(int nt, const char* matricula, const char* date_time10, int kind);

// ---- Ordinary credit terminals ----

// The debtor record of an online passage at a restaurant terminal without a
// meal credit (from the access-table update).
void benefit_bookkeeping(int nt);
// The debtor record of an offline passage ('3' in a meal window, '4' outside
// every window).
void offline_debtor_record(int nt, char status);

}  // namespace tarvo

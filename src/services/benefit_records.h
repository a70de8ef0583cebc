// Benefits and credits as plain data: the debtor record and the benefit
// passage record written for the database, and the status byte of the
// benefit reply.
//
// Nothing here touches the database, the terminal table or the log; the
// states (services/benefits.cpp) gather their inputs and pass them in.
#pragma once
#include <cstdint>

namespace tarvo {

// The 55-character debtor record: matricula, date DDMMYY, time HHMM, the
// seconds byte in hex, address, list name (15, spaces when none), status.
void build_debtor_record(const char* matricula, const uint8_t* time5, uint8_t seconds, const char* address,
                         const char* list_name, char status, char* out55);
// The 84-character benefit passage record (without its kind letter).
void build_benefit_passage(const char* matricula, const uint8_t* time5, uint8_t seconds, int event_code,
                           int direction, const char* address, uint8_t extra, bool online, const char* list_name,
                           char* out84);
// The benefit reply status byte.
uint8_t benefit_status_byte(int minimum_time, int exhausted, int result_code);

}  // namespace tarvo

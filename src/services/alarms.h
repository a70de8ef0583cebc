// Emergency alarms ("E") and the state of the terminal's 24 inputs ("F"): the
// recording states of the data process and their stored-function wrappers.
// The records they store are built in services/alarm_records.
#pragma once
#include "services/alarm_records.h"

namespace tarvo {

using AlarmHandler = void (*)(int nt);

// Router entries: "E" with the state to go on with after it is stored, and
// "F". Both read the body the router copied into the terminal's record.
void alarm_setup(int nt, AlarmHandler after);
void input_setup(int nt);

// The recording states.
void alarm_recording(int nt);
void input_recording(int nt);

// The wrappers: 0 when stored. ins_sit_entradas returns a database error
// code between -1899 and -1800 as it is; any other failure is -1.
int ins_alarme_kelvo(int nt, const char* pt_alm);
int ins_sit_entradas(int nt, const char* pt_ent);

}  // namespace tarvo

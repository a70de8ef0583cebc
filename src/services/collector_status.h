// The collector status: once a minute the database clock is read and one
// status record is written for every connected terminal and one for the
// server itself, on the collector-status start-up connection (context 0).
#pragma once
#include <cstddef>

namespace tarvo {

constexpr size_t kStatusRecordSize = 50;  // pt_sit

// Starts the pass's own clock and worker threads: a pass every 60 s from now,
// whatever the other supervisors are doing. A pass still running when its
// next minute comes has its database call cancelled, so the next one starts
// on time. Logs "Setou Timeout Status coletores". False when a thread could
// not be made.
bool start_collector_status();
// Stops both threads (a call under way is cancelled) before the start-up
// connections are logged off.
void stop_collector_status();

// One pass (what the threads run each minute).
void collector_status();

// pt_sit: address (15), "00", "00", the server address (15), kind ('1' a
// terminal, '2' the server), the first 12 characters of the rearranged
// database clock, "1", "0", "0". out gets 50 characters.
void build_status_record(const char* address15, const char* server15, char kind, const char* clock12,
                         char* out);

// The collector-status wrapper: sqlsit_coletor on context 0 with cTipo "2"
// (terminal) or "4" (server). The function's answer, or -1 on a database error.
int sit_coletor(const char* tipo, const char* pt_sit);

}  // namespace tarvo

// The data process: the router of the terminal's data messages, its rest
// state, its notice pair and the reply time-out.
#pragma once

namespace tarvo {

using DataHandler = void (*)(int nt);

// Start values of the data process's per-terminal state (thread start).
void data_start_values(int nt);
// Rest: clears the data process's run flag and data_active.
void EstRepouso(int nt);
// First state of the data process for a message moved into the data link buffer.
void data_message_router(int nt);
// Prepares a terminal notice; date from the database clock when database_time.
void AvisaCpbb(int code, DataHandler continuation, int nt, bool database_time);
void AvisoAoCpbb(int nt);
// The reply timer expired: notice 14 and the end of the terminal.
void reply_timeout(int nt);

// The terminal's configuration: with the event date (DDMMYY, also telling
// whether it is a holiday there) or without. 1 or 2 (holiday) when found;
// -1 with the defaults in the record when not configured or on failure.
int sqlcons_term_fer_tcp7(int nt, const char* date6);
int sqlcons_term_tcpoff(int nt);

// Block-list mode: BLOQST set and the information blocks read.
bool block_list_mode();

}  // namespace tarvo

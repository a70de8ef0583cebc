// The data process's steps that every subsystem's states end in or pass
// through: rest, the terminal notice and its retries, sending a reply with
// the reply timer running, and the frame states that send the data frame and
// wait for the terminal's next data frame.
#pragma once

#include "link/worker.h"

namespace tarvo {

using DataHandler = void (*)(int nt);

// The data process's next state.
void go(int nt, Handler state);

// Rest: clears the data process's run flag and data_active.
void EstRepouso(int nt);
// Prepares a terminal notice; date from the database clock when database_time.
void AvisaCpbb(int code, DataHandler continuation, int nt, bool database_time);
void AvisoAoCpbb(int nt);
// The reply timer expired: notice 14 and the end of the terminal.
void reply_timeout(int nt);

// Hands the data frame to the transmit state with the reply timer running
// and `after` as the state that follows the send.
void send_reply(int nt, void (*after)(int nt));
// The reply timer: the terminal's command time-out, then reply_timeout.
void start_reply_timer(int nt, int seconds = 0);

// Data-process frame states.
void send_data_frame(int nt);
void WaitTx(int nt);
void PrxDadosCod(int nt);
void WaitMsgRx(int nt);
void DadoRec(int nt);
void WaitRxProc(int nt);                // "WaitRxProc!!!"

}  // namespace tarvo

// The command and report processes of a terminal: the command structure and
// notice record, the start states, sending a command frame and waiting for
// its answer, reporting the answer, and closing the command.
#pragma once
#include <atomic>
#include <cstdint>

#include "link/worker.h"
#include "session/command_record.h"
#include "session/data_process.h"

namespace tarvo {

void init_command_tables(int slots);

// Start values of the command state (thread start).
void command_start_values(int nt);

// Seconds the command steps wait for an answer: the command time-out with
// capability bit 0, else 20.
int answer_wait(int nt);
// The command time-out used by the timers (30 until a dialogue has set it).
int command_timer_seconds(int nt);

// Both run flags set, the command process idle, the report process at `report`.
void release_command(int nt, Handler report);
// Releases a command that records nothing (periodic date/time, lists, loads).
void release_silently(int nt);
// Address, code and the status pair mapping of the command structure into
// the notice record ('6' -> '0' with notice '8', '7' -> '3' with notice '9').
void complete_notice(int nt);

// Command process.
void command_idle(int nt);
void EstInicioComando(int nt);          // database and manager commands
void EstInicioComandoDataHora(int nt);  // the periodic date/time command
void EstInicioComandoListas(int nt);    // pending online/offline and cleaning lists
void automatic_fingerprint_load(int nt); // MW_DIGAUTO: the automatic fingerprint load
// The terminal left a person of the automatic load unanswered: the entry is
// marked failed and the load goes on.
void auto_load_unanswered(int nt);
// The terminal answered a person of the automatic load with another action
// five times: the entry is marked failed and the load goes on.
void auto_load_wrong_answer(int nt);
// The terminal answered "NAO IMPLEMENTADO": the entries not yet marked are
// marked failed and the load is closed as failed.
void auto_load_not_implemented(int nt);
void AbortaComando(int nt);
void AvisaCpbbComando(int code, Handler continuation, int nt, bool database_time);
void AvisoAoCpbbComando(int nt);

// Builders and the send/answer states.
void generic_command(int nt);
void parameter_command(int nt);
void date_time_command(int nt);
void fixed_command_24(int nt);
void unsupported_command(int nt);       // codes whose builders are not here yet
void card_update_command(int nt);       // 66: pending card changes (card_update.cpp)
void card_identifier_command(int nt);   // 67: the card identifier
void send_command_frame(int nt);
void wait_command_sent(int nt);
void arm_answer_timer(int nt);
void wait_answer(int nt);
void wait_idle(int nt);
void take_answer(int nt);               // MW_RESPCOMANDO
void command_response(int nt);          // = take_answer
void ReportComando(int nt);
void GravaRespComando(int nt);
void GravaRespComandoAplLPOn(int nt);
void GravaRespComandoQtdPend(int nt);
void GravaRespExclusaoPend(int nt);
void GravaRespAtualizacaoForcada(int nt);
void EnvRespNovell(int nt);             // "&EnvRespNovell", the failure notice

// Report process.
void AtRepouso(int nt);
void GravaEstrutComando(int nt);
void FechamentoArquivos(int nt);
void LiberaEstruturaComandos(int nt);
void Aguarda(int nt);

// The worker's end: a database command in progress is recorded as failed.
void finalize_command(int nt);

}  // namespace tarvo

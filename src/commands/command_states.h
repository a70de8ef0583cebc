// The command and report processes of a terminal: the command structure and
// notice record, the start states, sending a command frame and waiting for
// its answer, reporting the answer, and closing the command.
#pragma once
#include <atomic>
#include <cstdint>

#include "link/worker.h"

namespace tarvo {

constexpr uint8_t CMD_IDLE = '9';
constexpr uint8_t CMD_IN_PROGRESS = 0xFF;

// Command kinds.
enum : uint8_t { KIND_NONE = 0, KIND_DATE_TIME = 1, KIND_DATABASE = 2, KIND_PENDING_ONLINE = 3,
                 KIND_PENDING_OFFLINE = 4, KIND_CLEANING = 5, KIND_AUTO_FINGERPRINTS = 6 };

// Per-terminal command state (indexed by nt).
struct CommandState {
    char structure[20];          // 19 characters: status, code (2), selector, parameter (15)
    char aviso[49];              // the 48-character notice record pt_aviso
    uint8_t state = CMD_IDLE;    // '9' idle, 0xFF a command is in progress
    uint8_t kind = KIND_NONE;
    uint8_t code = 0;
    uint8_t retry = 0;
    uint8_t notice_code = 0;
    Handler notice_continuation = nullptr;
    char datetime[13];           // 12 hexadecimal characters
    int work_file = -1;
    uint8_t report_retry = 0;
    int last_db_error = 0;
    // The frame sent, then the answer received.
    int frame_len = 0;
    uint8_t frame[kMaxMessageBody];
    Handler next_state = nullptr;
    char expected_action = 0;
    uint8_t resend = 0;
    uint8_t reload_check = 1;
    uint8_t forced_date[6];
    // Set by the start-up dialogue.
    int command_timeout = 0;     // seconds; 0 until the slot's first dialogue completes
    uint32_t capability = 0;
    // The command manager's state.
    uint8_t current_source = 1;
    uint8_t saved_kind = KIND_NONE;
    uint8_t db_error_count = 0;  // above kCommandDbErrorLimit the terminal starts again
    uint8_t keep_alive_toggle = 0;
    char next_structure[20];
    uint8_t chained = 0;
    uint8_t emergency_stop = 0;
};

extern std::unique_ptr<CommandState[]> g_commands;
// A date/time command is due (CMDHORA): set for every row by the database
// supervisor's timer, taken by the terminal's worker; apart from g_commands,
// which only the worker writes.
extern std::unique_ptr<std::atomic<uint8_t>[]> g_date_time_due;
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
// The notice's date-time field: the database clock, or the day, month, year,
// hour and minute of the terminal's last data message.
void fill_notice_datetime(int nt, bool database_time);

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

// Data-process frame states.
void send_data_frame(int nt);
void WaitTx(int nt);
void PrxDadosCod(int nt);
void WaitMsgRx(int nt);
void DadoRec(int nt);
void WaitRxProc(int nt);                // "WaitRxProc!!!"

// Report process.
void AtRepouso(int nt);
void GravaEstrutComando(int nt);
void FechamentoArquivos(int nt);
void LiberaEstruturaComandos(int nt);
void Aguarda(int nt);

// The worker's end: a database command in progress is recorded as failed.
void finalize_command(int nt);

}  // namespace tarvo

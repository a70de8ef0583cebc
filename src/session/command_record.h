// The command state of a terminal: the command structure and notice record
// that the command and report processes work on, and the notice's date-time
// field that the data process's notices share.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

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
// The notice's date-time field: the database clock, or the day, month, year,
// hour and minute of the terminal's last data message.
void fill_notice_datetime(int nt, bool database_time);

}  // namespace tarvo

// The per-terminal tables every subsystem reads, sized once at start-up and
// indexed by nt: the slot record (address, worker and supervision flags) and
// the terminal's working record.
//
// Who owns what. Every per-terminal table has g_table_slots rows (NKELVOS
// with its spare slots, plus one: the last row takes the connections that are
// turned away), all made at start-up on the main thread before any other
// thread runs. After that each row has one writer; another thread only reads
// what is marked atomic, or goes through the lock or message named here.
//
//   table (type, file)                      writer
//   g_slots (TerminalSlot, core/terminal)   main thread; atomics: worker_active
//                                           main, loop_running worker,
//                                           supervised and stall_count the
//                                           process supervisor and main
//   g_terminals (TerminalRecord, here)      worker (the supervisor reports a
//                                           stall with its own event id and
//                                           posts MW_TRAVADO for the rest)
//   g_workers (Worker, link/worker)         worker; main thread only before the
//                                           thread starts (start_worker); the
//                                           atomics link_ready, frame_sent and
//                                           thread_alive are read by main
//   g_link (LinkBuffers, link/worker)       data and command buffers: worker;
//                                           arrival queue and the two answer
//                                           handovers: main adds, worker
//                                           takes, both under arrival.lock
//   g_sockets (SocketEntry, link/slots)     main thread; state and logged_on
//                                           atomic; outbox under out_lock
//   g_commands (CommandState), g_transfers, worker
//   g_transfer_buffers, g_pending (commands/)
//   g_date_time_due (commands/)             atomic: the database supervisor
//                                           sets it, the worker takes it
//   g_benefits (BenefitState, services/)    worker
//   g_smartcards (SmartcardState, services/) worker
//   g_fingerprints (FingerprintState,       worker; attempts atomic (reset by
//   biometrics/templates)                   the database supervisor)
//   g_links (RecognitionLink,               under its mutex (the main thread
//   biometrics/recognition)                 closes it); answered* worker only
//   g_ahead (LookupAhead, access/)          worker
//   g_terminal_metrics (core/metrics)       counters atomic, any thread;
//                                           identity under its mutex
//
// Not per terminal: the database contexts (NCONBD + 4, oratcp/db, each under
// its context mutex) and the admission gates (NSEMAF, link/worker).
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "core/decode.h"
#include "core/person_record.h"
#include "core/config_string.h"

namespace tarvo {

// Tries a step makes before it gives up: its retry counter reaching this
// (above 4) ends the step with its status code and notice.
constexpr int kRetryLimit = 5;

inline constexpr int kNoMealWindow = 0xFF;

// The window of the weekly (or extra) check that contains the event time, in
// minutes of the day; number 1-7, 0 when none. Kept in the terminal record
// for the rest-between-work-days rule and the passage.
struct MatchedWindow {
    int start = 0;
    int end = 0;
    int number = 0;
};

struct TerminalSlot {
    int32_t in_use = 0;
    int32_t socket_index = 0;
    std::atomic<int32_t> worker_active{0};
    uint32_t thread_id = 0;
    char terminal_address[16] = {};   // four groups of three digits, NUL-terminated
    std::atomic<int32_t> stall_count{0};
    std::atomic<int32_t> supervised{0};
    std::atomic<int32_t> loop_running{0};
    char peer_address[16] = {};
    uint8_t hello_type = 0;
};

// The terminal's working record; later modules add their fields here.
struct TerminalRecord {
    uint8_t status_code = 0;          // reported as the event id of report_status
    // The data process's frame: the last data message, then the reply to send.
    int data_frame_len = 0;
    uint8_t data_frame[kMaxMessageBody] = {};
    void (*after_send)(int nt) = nullptr;  // where the data process goes on
    // The message the data process works on, decoded.
    DecodedMessage msg;
    // The terminal's configuration string (20 characters) and the holiday flag.
    char config[config_at::kSize + 1] = "10000000000000000000";  // kConfigDefaults
    uint8_t holiday_today = 0;
    uint8_t reply_sent = 0;
    // The person lookup: the person access record, Regisnovo, RegisHA,
    // RegisAdic and the position text, with the lookup's outcome.
    char person[person_at::kRecordSize + 1] = {};
    char regisnovo[regisnovo_at::kRecordSize + 1] = {};
    char regisha[regisha_at::kRecordSize + 1] = {};
    char regisadic[21] = {};
    char posic[26] = {};
    int lookup_result = 0;
    uint8_t lookup_status = 0;
    uint8_t lookup_retry = 0;
    int remembered_context = 0;
    // Where the person lookup goes on: found, not found, failed.
    void (*found_slot)(int nt) = nullptr;
    void (*not_found_slot)(int nt) = nullptr;
    void (*error_slot)(int nt) = nullptr;
    // The decision of the current query, read again when the passage is recorded.
    uint8_t list_flag = 0;             // accepted by the list check
    uint8_t message_shown = 0;         // the person message went out: one display less
    uint8_t message_count = 0;
    uint8_t meal_first = 0;
    uint8_t meals_allowed = 0;
    uint8_t meal_window = kNoMealWindow;
    uint8_t substitute_valid = 0;      // the substitute's validity day has begun
    uint8_t meal_interval = 0;         // meal-interval rule bits; 0 when not evaluated
    // Block lists: the badge's SAD and type groups on a block list, the person
    // exempted from it, and the SAD digits as a number (-1 when not digits).
    uint8_t sad_blocked = 0;
    uint8_t sad_exception = 0;
    uint8_t type_blocked = 0;
    uint8_t type_exception = 0;
    int sad_digit = -1;
    MatchedWindow matched;
    // Action analysis and registration notices.
    uint8_t awaiting_action = 0;
    uint8_t eval_status1 = 0;
    uint8_t eval_status2 = 0;
    uint8_t access_code = 0;
    int person_level = 0;
    uint8_t prepared_message_flag = 0;
    char prepared_message[33] = {};
    int function_ok = 0;
    uint8_t data_retry2 = 0;           // the second retry counter of the recording states
    uint8_t debtor = 0;                // restaurant terminals: the passage has no credit
    // The records of the passage being written.
    char passage[87] = {};
    char document[49] = {};
    // The data process's notice.
    char data_aviso[49] = {};
    uint8_t data_retry = 0;
    uint8_t data_notice_code = 0;
    void (*data_notice_continuation)(int nt) = nullptr;
    int data_last_db_error = 0;
    // Where the data process goes on after an emergency alarm is stored.
    void (*alarm_after)(int nt) = nullptr;
};

extern std::unique_ptr<TerminalSlot[]> g_slots;
extern std::unique_ptr<TerminalRecord[]> g_terminals;
extern int g_table_slots;   // table_size + 1 records

// Sizes the slot and terminal records (table_size + 1) with start values.
void init_terminal_records(int table_size);

// The slot's 15-character address, or "" for an nt outside the table.
const char* terminal_address(int nt);

}  // namespace tarvo

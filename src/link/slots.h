// The terminal slot table, the socket table and the listener, all sized once
// at start-up and indexed by nt. The tables and every socket live on the main
// thread's loop.
#pragma once
#include <netinet/in.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "access/decode.h"
#include "access/rules.h"

namespace tarvo {

enum : int32_t { SOCKSTAT_CLOSED = 4, SOCKSTAT_CONNECTED = 5 };

constexpr int kFrameHeader = 6;
constexpr int kMaxFrame = 2054;        // header included
constexpr int kLinkBufferSize = 1024;  // body routed into or sent from a link buffer

struct TerminalSlot {
    int32_t in_use = 0;
    int32_t socket_index = 0;
    std::atomic<int32_t> worker_active{0};
    uint32_t thread_id = 0;
    char terminal_address[16] = {};   // four groups of three digits, NUL-terminated
    std::atomic<int32_t> stall_count{0};
    std::atomic<int32_t> supervised{0};
    std::atomic<int32_t> loop_running{0};
    int32_t stop_requested = 0;
    char peer_address[16] = {};
    std::time_t allocated_at = 0;
    uint8_t hello_type = 0;
};

struct SocketEntry {
    explicit SocketEntry(asio::io_context& io) : sock(io), partial_timer(io) {}
    asio::ip::tcp::socket sock;
    std::atomic<int32_t> state{SOCKSTAT_CLOSED};  // read by the worker at its poll
    sockaddr_in peer{};
    int32_t socket_type = 1;  // stream
    int32_t protocol = 6;     // TCP
    int32_t listener_index = 0;
    char hello_text[32] = {};
    int32_t slot_index = 0;

    // Reassembly of frames as they arrive; a partial frame waits here, never
    // on the main thread.
    uint8_t rx[kMaxFrame * 2] = {};
    size_t rx_len = 0;
    asio::steady_timer partial_timer;
    bool partial_armed = false;
    // Bytes still to be written, in order; one write in flight at a time.
    std::string tx;
    size_t tx_sent = 0;
    bool tx_busy = false;
    // Bumped at every close, so completions of an earlier connection are ignored.
    uint32_t generation = 0;
};

struct ListenerEntry {
    std::unique_ptr<asio::ip::tcp::acceptor> sock;
    int32_t state = 0;  // 1 created, 2 listening, 3 accepting
    int32_t socket_type = 1;
    int32_t protocol = 6;
    std::atomic<int32_t> connections{0};
    std::string protocol_name = "TCP/IP";
    uint16_t port = 0;
};

// The terminal's working record; later modules add their fields here.
struct TerminalRecord {
    uint8_t status_code = 0;          // reported as the event id of report_status
    // The data process's frame: the last data message, then the reply to send.
    int data_frame_len = 0;
    uint8_t data_frame[1024] = {};
    void (*after_send)(int nt) = nullptr;  // where the data process goes on
    // The message the data process works on, decoded.
    DecodedMessage msg;
    // The terminal's configuration string (20 characters) and the holiday flag.
    char config[21] = "10000000000000000000";
    uint8_t holiday_today = 0;
    uint8_t reply_sent = 0;
    // The person lookup: the person access record, Regisnovo, RegisHA,
    // RegisAdic and the position text, with the lookup's outcome.
    char person[1760] = {};
    char regisnovo[30] = {};
    char regisha[73] = {};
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
extern std::vector<std::unique_ptr<SocketEntry>> g_sockets;  // table_size + 1 (the spare)
extern ListenerEntry g_listener;
extern int g_table_slots;   // table_size + 1 records

// Sizes the slot and terminal tables (table_size + 1 records) with start values.
void init_terminal_tables(int table_size);
// Creates the socket table on the main loop's io_context and opens the
// listener (the main window's creation handler).
void create_link_tables(asio::io_context& io);
void destroy_link_tables();

// The slot's 15-character address, or "" for an nt outside the table.
const char* terminal_address(int nt);

// The number of allocated slots, under the counter lock.
int connected_count();
void set_connected_count(int n);

int allocate_slot();
void close_terminal(int nt);
void close_on_socket_event(int nt);   // the terminal closed (FD_CLOSE)
void close_on_encerra(int nt);        // MW_ENCERRA from a worker or the supervisor
// Opens the listener again if it was lost. Safe from any thread.
void check_listener();

// The F5 refresh and the recount: terminal lines and the protocol line.
int count_active_terminals();
void refresh_status_lists();
void update_protocol_line(int count);

}  // namespace tarvo

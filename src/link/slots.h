// The terminal slot table, the socket table and the listener, all sized once
// at start-up and indexed by nt. The tables and every socket live on the main
// thread's loop.
#pragma once
#include <netinet/in.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/terminal.h"
#include "link/frame_format.h"

namespace tarvo {

enum : int32_t { SOCKSTAT_CLOSED = 4, SOCKSTAT_CONNECTED = 5 };

struct SocketEntry {
    explicit SocketEntry(asio::io_context& io) : sock(io), partial_timer(io), hold_timer(io) {}
    asio::ip::tcp::socket sock;
    std::atomic<int32_t> state{SOCKSTAT_CLOSED};  // read by the worker at its poll
    sockaddr_in peer{};
    int32_t socket_type = 1;  // stream
    int32_t protocol = 6;     // TCP
    char hello_text[32] = {};
    int32_t slot_index = 0;

    // Reassembly of frames as they arrive; a partial frame waits here, never
    // on the main thread.
    uint8_t rx[kMaxFrameSize * 2] = {};
    size_t rx_len = 0;
    asio::steady_timer partial_timer;
    bool partial_armed = false;
    // Bytes still to be written, in order; one write in flight at a time.
    std::string tx;
    size_t tx_sent = 0;
    bool tx_busy = false;
    // Bumped at every close, so completions of an earlier connection are ignored.
    uint32_t generation = 0;

    // How the connection went, for the peer's admission record: its logon
    // completed (set by the worker), a frame could not be read.
    std::atomic<bool> logged_on{false};
    bool malformed = false;
    // Frames the worker thread queued, not yet handed to the writer; under
    // out_lock, which close_socket takes too, so that no frame of a closed
    // connection reaches the next one in the slot.
    std::mutex out_lock;
    std::string outbox;
    bool drain_posted = false;
    // A connection from a peer that keeps failing waits here before it is read.
    asio::steady_timer hold_timer;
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

extern std::vector<std::unique_ptr<SocketEntry>> g_sockets;  // table_size + 1 (the spare)
extern ListenerEntry g_listener;
// Sizes the slot, terminal and worker tables (table_size + 1 records) with
// start values.
void init_terminal_tables(int table_size);
// Creates the socket table on the main loop's io_context and opens the
// listener (the main window's creation handler).
void create_link_tables(asio::io_context& io);
// Closes the listener and every connection; the entries stay, since worker
// threads still running read them.
void close_link_sockets();
// Frees the socket table, after close_link_sockets and once no worker
// thread runs.
void destroy_link_tables();

// The number of allocated slots, under the counter lock.
int connected_count();
void set_connected_count(int n);

int allocate_slot();
void close_terminal(int nt);
void close_on_socket_event(int nt);   // the terminal closed (FD_CLOSE)
void close_on_encerra(int nt);        // MW_ENCERRA from a worker or the supervisor
// A frame on this connection could not be read: the close that follows
// counts against the peer's address.
void mark_malformed(int nt);
// The pause before the next connection from a peer address is read (0: none).
std::chrono::milliseconds peer_pause_left(uint32_t address_be);
// Opens the listener again if it was lost. Safe from any thread.
void check_listener();

// The F5 refresh and the recount: terminal lines and the protocol line.
int count_active_terminals();
void refresh_status_lists();
void update_protocol_line(int count);

}  // namespace tarvo

#include "link/slots.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/codecs.h"
#include "core/log.h"
#include "core/params.h"
#include "core/threads.h"
#include "core/status_board.h"
#include "link/frames.h"
#include "link/worker.h"

namespace tarvo {

std::vector<std::unique_ptr<SocketEntry>> g_sockets;
ListenerEntry g_listener;

namespace {

std::mutex g_counter_lock;  // slot allocation and connected_count
int g_connected_count = 0;
asio::io_context* g_io = nullptr;
bool g_listener_opened_at_start = false;
constexpr int kAcceptsPerRound = 1024;
// The socket the next connection is accepted into.
std::unique_ptr<asio::ip::tcp::socket> g_pending_socket;

void accept_next();

// Peers whose connections keep failing (a frame that cannot be read, or the
// peer closing before its logon completed): each failure doubles the pause
// before the next connection from that address is read, from 1 s up to a
// minute, so that a terminal in a reconnect loop cannot keep taking the
// admission gates from the others. A connection that logs on and ends
// cleanly clears the record. Main thread only.
struct PeerRecord {
    int strikes = 0;
    std::chrono::steady_clock::time_point ready_at{};
};
std::unordered_map<uint32_t, PeerRecord> g_peer_records;
constexpr size_t kMaxPeerRecords = 4096;
constexpr std::chrono::milliseconds kFirstPeerPause{1000};
constexpr std::chrono::milliseconds kMaxPeerPause{60000};

std::chrono::milliseconds peer_pause(int strikes) {
    if (strikes <= 0) return std::chrono::milliseconds(0);
    int shift = strikes - 1 < 6 ? strikes - 1 : 6;
    auto p = kFirstPeerPause * (1 << shift);
    return p < kMaxPeerPause ? p : kMaxPeerPause;
}

// Records how a connection ended; peer_ended: the peer closed it (or it
// failed), not the server.
void note_connection_end(const SocketEntry& s, bool peer_ended) {
    uint32_t address = s.peer.sin_addr.s_addr;
    if (address == 0) return;
    bool logged_on = s.logged_on.load();
    if (!s.malformed && !(peer_ended && !logged_on)) {
        if (logged_on) g_peer_records.erase(address);
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (g_peer_records.size() >= kMaxPeerRecords && !g_peer_records.count(address)) {
        // Forget the peers whose pause has run out; if none, the oldest stay.
        for (auto it = g_peer_records.begin(); it != g_peer_records.end();)
            it = it->second.ready_at <= now ? g_peer_records.erase(it) : std::next(it);
        if (g_peer_records.size() >= kMaxPeerRecords) return;
    }
    PeerRecord& r = g_peer_records[address];
    if (r.strikes < 1000) ++r.strikes;
    auto pause = peer_pause(r.strikes);
    r.ready_at = now + pause;
    char text[16];
    inet_ntop(AF_INET, &s.peer.sin_addr, text, sizeof text);
    log_line(-1, "Ip %s: %d conexoes com falha seguidas, a proxima sera atendida apos %ld ms", text, r.strikes,
             static_cast<long>(pause.count()));
}

// The listen backlog: room for every terminal of the site connecting at once
// after a start (the kernel caps it at net.core.somaxconn).
int listen_backlog() {
    int n = g_settings.max_terminals + 16;
    return n > SOMAXCONN ? n : SOMAXCONN;
}

// Opens the listening socket on the wildcard IPv4 address.
bool open_listener() {
    auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(*g_io);
    asio::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<uint16_t>(g_settings.portatcp));
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(listen_backlog(), ec);
    // Non-blocking, so that every pending connection is taken per readiness
    // event without ever blocking the main thread.
    if (!ec) acceptor->non_blocking(true, ec);
    if (ec) return false;
    g_listener.port = acceptor->local_endpoint(ec).port();
    g_listener.sock = std::move(acceptor);
    g_listener.state = 2;
    g_listener.socket_type = 1;
    g_listener.protocol = 6;
    g_listener.protocol_name = "TCP/IP";
    accept_next();
    return true;
}

void release_slot(int nt) {
    std::lock_guard<std::mutex> g(g_counter_lock);
    if (g_connected_count > 0) --g_connected_count;
    g_slots[nt].in_use = 0;
}

void close_socket(SocketEntry& s) {
    asio::error_code ec;
    s.hold_timer.cancel();
    s.logged_on = false;
    s.malformed = false;
    {
        // A worker writes to the socket only under this lock and while it is
        // connected: closed under it, the descriptor cannot be reused under
        // a worker's write.
        std::lock_guard<std::mutex> g(s.out_lock);
        s.state = SOCKSTAT_CLOSED;
        s.sock.shutdown(asio::socket_base::shutdown_both, ec);
        s.sock.close(ec);
        s.outbox.clear();
        s.tx.clear();
        s.tx_sent = 0;
        s.tx_busy = false;
        ++s.generation;
    }
    s.partial_timer.cancel();
    s.partial_armed = false;
    s.rx_len = 0;
}

// Refuses a connection on the spare entry: the welcome text, then close.
void refuse(asio::ip::tcp::socket sock) {
    SocketEntry& spare = *g_sockets[g_table_slots - 1];
    close_socket(spare);
    spare.sock = std::move(sock);
    spare.state = SOCKSTAT_CONNECTED;
    // Best effort and without waiting: the frame fits any socket buffer.
    uint8_t frame[64];
    const char* text = "Connectado ao HOST!!!";
    size_t tl = std::strlen(text) + 1;
    build_header(frame, kFrameText, tl);
    std::memcpy(frame + kFrameHeaderSize, text, tl);
    asio::error_code ec;
    spare.sock.non_blocking(true, ec);
    spare.sock.write_some(asio::buffer(frame, kFrameHeaderSize + tl), ec);
    close_socket(spare);
}

// TCP keepalive on a terminal's connection: a session whose terminal or path
// went away without a word (its host lost power, its address moved to another
// server) is found within a minute and closed, idle or not: probes after 20 s
// of silence, 3 of them 10 s apart, and unacknowledged data given up after 50 s.
void keep_alive(asio::ip::tcp::socket& sock) {
    const int fd = sock.native_handle();
    const int on = 1, idle = 20, interval = 10, probes = 3;
    const unsigned user_timeout_ms = 50000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

// One accepted connection (MW_ACCEPT): a slot, the peer's address, reading.
void take_connection(std::unique_ptr<asio::ip::tcp::socket> sock) {
    g_listener.state = 3;
    int nt = allocate_slot();
    if (nt < 0) {
        refuse(std::move(*sock));
        g_listener.state = 2;
        return;
    }
    SocketEntry& s = *g_sockets[nt];
    close_socket(s);
    s.sock = std::move(*sock);
    asio::error_code ec;
    auto peer = s.sock.remote_endpoint(ec);
    if (ec) {
        log_line(-1, "falha em addrlen, retornando ");
        release_slot(nt);
        close_socket(s);
        g_listener.state = 2;
        return;
    }
    char addr[32] = {};
    if (peer.address().is_v4()) {
        auto b = peer.address().to_v4().to_bytes();
        std::snprintf(addr, sizeof addr, "%.03d.%.03d.%.03d.%.03d", b[0], b[1], b[2], b[3]);
    }
    bool usable = std::strlen(addr) == 15;
    for (int k = 0; usable && k < 15; ++k) usable = (addr[k] >= '0' && addr[k] <= '9') || addr[k] == '.';
    if (!usable) {
        log_line(-1, "Estou SEM ENDERECO IP !!!!!!!!!!!!!");
        release_slot(nt);
        close_socket(s);
        g_listener.state = 2;
        return;
    }
    // One connection per peer address: a second one drops both.
    for (int k = 0; k < g_table_slots - 1; ++k) {
        if (k == nt || g_sockets[k]->state != SOCKSTAT_CONNECTED) continue;
        if (std::strncmp(g_slots[k].peer_address, addr, 15) != 0) continue;
        log_line(-1, "IC = %d, Endereço IC = %s, nova conexao ip = %s", k, g_slots[k].peer_address, addr);
        s.state = SOCKSTAT_CONNECTED;
        send_text_frame(nt, "Connectado ao HOST!!!");
        // The frame goes out before the close: write it now, without waiting.
        asio::error_code wec;
        s.sock.non_blocking(true, wec);
        if (!s.tx.empty()) s.sock.write_some(asio::buffer(s.tx), wec);
        close_terminal(k);
        close_terminal(nt);
        log_line(-1, "CONEXAO    RECUSADA   !!!!!!!");
        char text[160];
        std::snprintf(text, sizeof text, "Dupla Conexão!!! Ip %s, ind_ant = %d, ind_novo = %d", addr, k, nt);
        report_event(kEventInfo, 190, text);
        g_listener.state = 2;
        return;
    }
    log_line(-1, "!!!!!!!!Indice Encontrado -> %d !!!!!!!", nt);
    keep_alive(s.sock);
    s.socket_type = g_listener.socket_type;
    s.protocol = g_listener.protocol;
    s.state = SOCKSTAT_CONNECTED;
    s.peer = {};
    s.peer.sin_family = AF_INET;
    s.peer.sin_port = htons(peer.port());
    s.peer.sin_addr.s_addr = htonl(peer.address().to_v4().to_uint());
    std::memset(g_slots[nt].terminal_address, 0, sizeof g_slots[nt].terminal_address);
    std::memcpy(g_slots[nt].peer_address, addr, 16);
    auto pause = peer_pause_left(s.peer.sin_addr.s_addr);
    if (pause.count() > 0) {
        // Served once the peer's pause has run out; what it sends meanwhile
        // waits in the socket.
        const uint32_t gen = s.generation;
        s.hold_timer.expires_after(pause);
        s.hold_timer.async_wait([nt, gen](const asio::error_code& hold_error) {
            SocketEntry& e = *g_sockets[nt];
            if (hold_error || e.generation != gen || e.state != SOCKSTAT_CONNECTED) return;
            start_reading(nt);
        });
    } else {
        start_reading(nt);
    }
    g_listener.state = 2;
}

// A connection arrived: it and the others already pending are taken before
// the listener waits again (at most a round's worth, so that a flood of
// connections cannot keep the main thread from the sockets' other work).
void on_accept(const asio::error_code& accept_error) {
    if (accept_error == asio::error::operation_aborted || !g_listener.sock) return;
    std::unique_ptr<asio::ip::tcp::socket> sock = std::move(g_pending_socket);
    if (!accept_error) take_connection(std::move(sock));
    for (int taken = 1; g_listener.sock && taken < kAcceptsPerRound; ++taken) {
        auto next = std::make_unique<asio::ip::tcp::socket>(*g_io);
        asio::error_code ec;
        g_listener.sock->accept(*next, ec);
        if (ec) break;  // would block: none left (or a transient error)
        take_connection(std::move(next));
    }
    accept_next();
}

void accept_next() {
    if (!g_listener.sock) return;
    g_pending_socket = std::make_unique<asio::ip::tcp::socket>(*g_io);
    g_listener.sock->async_accept(*g_pending_socket, on_accept);
}

// The worker-related steps shared by the three close paths.
void end_worker(int nt) {
    TerminalSlot& slot = g_slots[nt];
    g_workers[nt].loop.quit(0);
    int c = g_listener.connections.load();
    if (c > 0) g_listener.connections = c - 1;
    slot.worker_active = 0;
    slot.supervised = 0;
    slot.stall_count = 0;
    std::lock_guard<std::mutex> g(g_counter_lock);
    if (g_connected_count > 0) --g_connected_count;
}

}  // namespace

void init_terminal_tables(int table_size) {
    if (table_size < 0) table_size = 0;
    init_terminal_records(table_size);
    init_worker_tables(table_size);
    g_connected_count = 0;
}

int connected_count() {
    std::lock_guard<std::mutex> g(g_counter_lock);
    return g_connected_count;
}

void set_connected_count(int n) {
    std::lock_guard<std::mutex> g(g_counter_lock);
    g_connected_count = n;
}

void create_link_tables(asio::io_context& io) {
    g_io = &io;
    g_sockets.clear();
    g_sockets.reserve(static_cast<size_t>(g_table_slots));
    for (int nt = 0; nt < g_table_slots; ++nt) {
        g_sockets.push_back(std::make_unique<SocketEntry>(io));
        g_sockets.back()->slot_index = nt;
    }
    for (int nt = 0; nt < g_table_slots; ++nt) {
        TerminalSlot& s = g_slots[nt];
        s.in_use = 0;
        s.worker_active = 0;
        s.supervised = 0;
        s.stall_count = 0;
        s.hello_type = 0;
        std::memset(s.terminal_address, 0, sizeof s.terminal_address);
        std::memset(s.peer_address, 0, sizeof s.peer_address);
    }
    set_connected_count(0);
    if (open_listener()) {
        g_listener_opened_at_start = true;
        char line[64];
        std::snprintf(line, sizeof line, "%s\t%d / %d", g_listener.protocol_name.c_str(), 0,
                      g_settings.max_terminals);
        board_set_protocol_line(line);
    }
}

void close_link_sockets() {
    asio::error_code ec;
    if (g_listener.sock) g_listener.sock->close(ec);
    g_listener.sock.reset();
    g_pending_socket.reset();
    for (auto& s : g_sockets) close_socket(*s);
}

void destroy_link_tables() {
    g_sockets.clear();
    g_io = nullptr;
}

int allocate_slot() {
    char text[64];
    {
        std::lock_guard<std::mutex> g(g_counter_lock);
        if (g_connected_count >= g_settings.max_terminals) {
            std::snprintf(text, sizeof text, "Atingiu qtde. maxima de kelvos ");
            goto refused;
        }
    }
    // The lowest free slot whose previous worker thread has fully ended: a
    // slot is never handed to a new connection while the thread of the old
    // one still runs its end (it would reset the new connection's state).
    for (int nt = 0; nt < g_table_slots - 1; ++nt) {
        TerminalSlot& s = g_slots[nt];
        if (s.in_use == 0 && g_workers[nt].thread_alive.load() == 0) {
            s.in_use = 1;
            std::lock_guard<std::mutex> g(g_counter_lock);
            ++g_connected_count;
            return nt;
        }
    }
    std::snprintf(text, sizeof text, "TODOS %d INDICES ESTAO OCUPADOS", g_table_slots - 1);
refused:
    report_event(kEventError, 191, text);
    return -1;
}

void close_terminal(int nt) {
    TerminalSlot& slot = g_slots[nt];
    SocketEntry& s = *g_sockets[slot.socket_index];
    log_line(nt, "Fechando conexao");
    if (s.state == SOCKSTAT_CONNECTED) {
        note_connection_end(s, false);
        close_socket(s);
    }
    log_line(nt, "APOS IF, em FD_CLOSE");
    if (slot.worker_active) {
        end_worker(nt);
        g_workers[nt].link_ready = 0;
    }
    std::memset(slot.peer_address, 0, sizeof slot.peer_address);
    slot.in_use = 0;
}

void close_on_socket_event(int nt) {
    TerminalSlot& slot = g_slots[nt];
    SocketEntry& s = *g_sockets[nt];
    log_line(nt, "VALOR DE K = %d", nt);
    log_line(nt, "CONNECTEDSOCKETS (STATUS) = %d", s.state.load());
    if (s.state == SOCKSTAT_CONNECTED) {
        note_connection_end(s, true);
        close_socket(s);
        log_line(nt, "em DATAREADY, SOCKSTAT_CONNECTED, k = %d", nt);
    }
    if (g_process_states.connection_closed) g_process_states.connection_closed(nt);
    log_line(nt, "APOS IF, em FD_CLOSE");
    if (slot.worker_active) {
        log_line(nt, "Recebeu FD_CLOSE!!! lparam %ld k = %d", 0L, nt);
        end_worker(nt);
        g_workers[nt].link_ready = 0;
        // The address stays until the slot is accepted again: the ending
        // thread still names the terminal in its last lines and event 165.
        std::memset(slot.peer_address, 0, sizeof slot.peer_address);
    }
    slot.in_use = 0;
}

void close_on_encerra(int nt) {
    if (nt < 0 || nt >= g_table_slots - 1) return;
    TerminalSlot& slot = g_slots[nt];
    SocketEntry& s = *g_sockets[slot.socket_index];
    log_line(nt, "%s %d", "Vai Encerrar Kelvo ", nt);
    if (s.state == SOCKSTAT_CONNECTED) {
        note_connection_end(s, false);
        close_socket(s);
    }
    if (g_process_states.connection_closed) g_process_states.connection_closed(nt);
    if (slot.worker_active) {
        log_line(nt, "Recebeu MW_ENCERRA lparam %ld k = %d", 0L, nt);
        log_line(nt, "Encerrando Thread %ld", static_cast<long>(slot.thread_id));
        end_worker(nt);
    }
    std::memset(slot.peer_address, 0, sizeof slot.peer_address);
    slot.in_use = 0;
}

void mark_malformed(int nt) {
    if (nt >= 0 && nt < static_cast<int>(g_sockets.size())) g_sockets[nt]->malformed = true;
}

std::chrono::milliseconds peer_pause_left(uint32_t address_be) {
    auto it = g_peer_records.find(address_be);
    if (it == g_peer_records.end()) return std::chrono::milliseconds(0);
    auto left = it->second.ready_at - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
}

void check_listener() {
    if (!g_listener_opened_at_start || !g_main_loop) return;
    g_main_loop->post_task([] {
        if (!g_io) return;
        // A test socket that can bind and listen on the port means our
        // listener is gone.
        asio::ip::tcp::acceptor probe(*g_io);
        asio::error_code ec;
        asio::ip::tcp::endpoint ep(asio::ip::address_v4::any(), g_listener.port);
        probe.open(ep.protocol(), ec);
        if (!ec) probe.bind(ep, ec);
        if (!ec) probe.listen(5, ec);
        if (ec) return;
        probe.close(ec);
        if (g_listener.sock) g_listener.sock->close(ec);
        g_listener.sock.reset();
        open_listener();
    });
}

int count_active_terminals() {
    int n = 0;
    for (int nt = 0; nt < g_table_slots - 1; ++nt)
        if (g_slots[nt].worker_active.load() == 1) ++n;
    return n;
}

void update_protocol_line(int count) {
    char line[64];
    std::snprintf(line, sizeof line, "%s\t%d / %d\n", g_listener.protocol_name.c_str(), count,
                  g_settings.max_terminals);
    board_set_protocol_line(line);
}

void refresh_status_lists() {
    std::vector<std::string> lines;
    int n = 0;
    for (int nt = 0; nt < g_table_slots - 1; ++nt) {
        if (g_slots[nt].worker_active.load() != 1) continue;
        ++n;
        // The hello's text came from the terminal: shown escaped.
        char line[160];
        std::snprintf(line, sizeof line, "%s\tCONECTADO    ", printable(g_sockets[nt]->hello_text).c_str());
        lines.emplace_back(line);
    }
    board_set_terminal_lines(std::move(lines));
    update_protocol_line(n);
}

}  // namespace tarvo

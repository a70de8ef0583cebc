#include "link/frames.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/codecs.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/params.h"
#include "core/threads.h"
#include "link/frame_reader.h"
#include "link/slots.h"
#include "link/worker.h"
#include "platform/loop.h"

namespace tarvo {

namespace {

constexpr size_t kMaxPendingOutput = 64 * 1024;  // a peer that stops reading is closed

void read_more(int nt);

const char kQueryActions[] = "789?EFGIKLOTVy";
const char kDataActions[] = "HW}";

enum class Route { arrival, data, command };

// Where a frame's action goes: the arrival queue, or the data or command answer.
Route route_of(char action, unsigned* msg, const char** text) {
    if (action && std::strchr(kQueryActions, action)) {
        *msg = platform::MW_CONSULTA;
        *text = "Recebeu TCP/IP V, O, I, E ou T";
        return Route::arrival;
    }
    if (action && std::strchr(kDataActions, action)) {
        *msg = platform::MW_DADOS;
        *text = "Recebeu TCP/IP  W";
        return Route::data;
    }
    *msg = platform::MW_RESPCOMANDO;
    *text = "Recebeu TCP/IP  RespComando";
    return Route::command;
}

// The hello's address decides which terminal the connection is (its
// decisions, passages and commands), so it must be the address the
// connection comes from, unless the source is one IPNAT names (terminals
// behind address translation). Otherwise the connection is closed and
// counts against its source, as a failing peer.
bool accept_announced_address(int nt, const char* address) {
    const SocketEntry& s = *g_sockets[nt];
    const TerminalSlot& slot = g_slots[nt];
    if (std::strncmp(address, slot.peer_address, 15) == 0 ||
        in_source_networks(g_settings.nat_sources, ntohl(s.peer.sin_addr.s_addr)))
        return true;
    const std::string announced = printable(std::string_view(address, strnlen(address, 15)));
    log_line(-1, "Ip %s anunciou o endereco %s: conexao recusada (origem fora de IPNAT)", slot.peer_address,
             announced.c_str());
    report_event(kEventWarning, 192, std::string("Endereco anunciado recusado!!! Ip ") + slot.peer_address + " anunciou " +
                             announced);
    mark_malformed(nt);
    close_on_socket_event(nt);
    return false;
}

void on_hello(int nt, int type, const uint8_t* body, size_t len) {
    SocketEntry& s = *g_sockets[nt];
    if (s.state != SOCKSTAT_CONNECTED) return;
    TerminalSlot& slot = g_slots[nt];
    Hello hello;
    parse_hello(body, len, hello);
    std::memcpy(s.hello_text, hello.text, sizeof hello.text);
    const char* address = hello.address;
    if (!accept_announced_address(nt, address)) return;

    // The terminal reconnected: its older connection goes.
    for (int k = 0; k < g_table_slots - 1; ++k) {
        if (k == nt || g_sockets[k]->state != SOCKSTAT_CONNECTED) continue;
        if (std::strncmp(g_slots[k].terminal_address, address, 15) == 0) close_terminal(k);
    }
    send_text_frame(nt, "Connectado ao HOST!!!");

    if (slot.worker_active.load()) {
        // A repeated hello on the same connection: the worker exists already;
        // a second one for the same slot would share its state.
        g_workers[nt].loop.post(platform::MW_INIC);
        return;
    }
    std::memcpy(slot.terminal_address, address, 16);
    metrics_terminal_hello(nt, address, s.hello_text, s.peer.sin_addr.s_addr);
    slot.socket_index = nt;
    slot.hello_type = static_cast<uint8_t>(type);
    slot.worker_active = 1;
    if (!start_worker(nt)) {
        slot.worker_active = 0;
        log_line(nt, "Falha criando thread do terminal");
        close_on_socket_event(nt);
        return;
    }
    log_line(nt, "End Kelvo -> %s", slot.terminal_address);
    s.slot_index = nt;
    ++g_listener.connections;
    post_worker(nt, platform::MW_INIC);
}

void on_data(int nt, const uint8_t* body, size_t len) {
    if (g_workers[nt].link_ready.load() == 0) {
        log_notice("Recebeu mensagem em situacao de nao conctado ao BD");
    } else {
        unsigned msg;
        const char* text;
        Route route = route_of(len ? static_cast<char>(body[0]) : 0, &msg, &text);
        if (route != Route::arrival) {
            hand_over_answer(nt, route == Route::command, body, len);
            post_worker(nt, msg);
            log_line(nt, "%s", text);
        } else if (push_arrival(nt, body, len)) {
            post_worker(nt, msg);
            log_line(nt, "%s", text);
        } else {
            // The terminal keeps what it was not answered for and sends it again.
            log_line(nt, "Fila de mensagens cheia (%d), mensagem descartada", kArrivalSlots);
            metrics_frame_dropped(nt, DropReason::queue_full);
        }
    }
    log_hex(nt, body, len);
}

// Drops the connection after a frame that cannot be read: the stream cannot
// be resynchronised, and the terminal connects again.
void reject_stream(int nt, const char* why, int value) {
    log_line(nt, "Quadro descartado, %s %d: conexao fechada", why, value);
    metrics_frame_dropped(nt, DropReason::unreadable);
    mark_malformed(nt);
    close_on_socket_event(nt);
}

// Hands one frame to what its type asks for. False when the connection was
// closed by it.
bool dispatch_frame(void* ctx, const FrameView& frame) {
    const int nt = *static_cast<const int*>(ctx);
    const uint32_t gen = g_sockets[nt]->generation;
    metrics_frame_in(nt, frame.body_len ? frame.body[0] : 0, frame.body_len + kFrameHeaderSize);
    switch (frame.type) {
        case kFrameHello:
        case kFrameHelloAlt:
            on_hello(nt, frame.type, frame.body, frame.body_len);
            break;
        case kFrameData:
            on_data(nt, frame.body, frame.body_len);
            break;
        case kFrameText:
        case kFrameIgnored3:
        case kFrameIgnored4:
        case kFrameIgnored5:
        case kFrameEmpty:
            break;
        default:
            log_line(-1, "Mensagem Inválida!!! %d bytes Acao = %c", static_cast<int>(frame.body_len),
                     frame.body_len ? frame.body[0] : ' ');
            break;
    }
    return g_sockets[nt]->generation == gen;
}

// Dispatches every complete frame in the reassembly buffer. False when the
// connection was closed meanwhile.
bool parse_frames(int nt) {
    SocketEntry& s = *g_sockets[nt];
    const uint32_t gen = s.generation;
    FrameRejection rejection;
    bool completed = false;
    size_t skipped = 0;
    const ScanEnd end = take_frames(s.rx, &s.rx_len, dispatch_frame, &nt, &rejection, &completed, &skipped);
    for (; skipped; --skipped) metrics_frame_dropped(nt, DropReason::not_a_frame);
    switch (end) {
        case ScanEnd::stopped:
            return false;
        case ScanEnd::rejected:
            reject_stream(nt, rejection.why, rejection.value);
            return false;
        case ScanEnd::partial:
            break;
    }
    // A partial frame may wait kPartialFrameSeconds from its first byte.
    const PartialTimer timer = partial_timer_after(s.rx_len, completed, s.partial_armed);
    if (timer == PartialTimer::cancel) {
        s.partial_timer.cancel();
        s.partial_armed = false;
    } else if (timer == PartialTimer::restart) {
        s.partial_armed = true;
        s.partial_timer.expires_after(std::chrono::seconds(kPartialFrameSeconds));
        s.partial_timer.async_wait([nt, gen](const asio::error_code& ec) {
            SocketEntry& e = *g_sockets[nt];
            if (ec || e.generation != gen || !e.partial_armed) return;
            e.partial_armed = false;
            reject_stream(nt, "incompleto, bytes", static_cast<int>(e.rx_len));
        });
    }
    return true;
}

void read_more(int nt) {
    SocketEntry& s = *g_sockets[nt];
    const uint32_t gen = s.generation;
    s.sock.async_read_some(asio::buffer(s.rx + s.rx_len, sizeof s.rx - s.rx_len),
                           [nt, gen](const asio::error_code& ec, size_t n) {
                               SocketEntry& e = *g_sockets[nt];
                               if (e.generation != gen || e.state != SOCKSTAT_CONNECTED) return;
                               if (ec) {
                                   close_on_socket_event(nt);  // FD_CLOSE
                                   return;
                               }
                               e.rx_len += n;
                               if (parse_frames(nt)) read_more(nt);
                           });
}

// The writer's state (tx, tx_sent, tx_busy) and the worker's outbox are under
// the socket's out_lock, so that a worker can write its frame itself when
// nothing is waiting before it; asynchronous writes are started on the main
// thread only.
void write_more(int nt) {
    SocketEntry& s = *g_sockets[nt];
    const uint32_t gen = s.generation;
    s.tx_busy = true;
    s.sock.async_write_some(asio::buffer(s.tx.data() + s.tx_sent, s.tx.size() - s.tx_sent),
                            [nt, gen](const asio::error_code& ec, size_t n) {
                                SocketEntry& e = *g_sockets[nt];
                                std::lock_guard<std::mutex> g(e.out_lock);
                                if (e.generation != gen) return;
                                e.tx_busy = false;
                                if (ec) {
                                    // The close event follows; nothing more is sent.
                                    e.tx.clear();
                                    e.tx_sent = 0;
                                    return;
                                }
                                e.tx_sent += n;
                                if (e.tx_sent < e.tx.size()) {
                                    write_more(nt);
                                } else {
                                    e.tx.clear();
                                    e.tx_sent = 0;
                                }
                            });
}

bool writer_idle(const SocketEntry& s) { return !s.tx_busy && s.tx.empty(); }

// Writes what the socket takes at once without blocking and moves data and
// len past it; nothing is written when the socket is full or the connection
// failed (its close event follows). True when all of it went out.
bool send_now(SocketEntry& s, const uint8_t*& data, size_t& len) {
    ssize_t n;
    do {
        n = ::send(s.sock.native_handle(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        data += n;
        len -= static_cast<size_t>(n);
    }
    return len == 0;
}

// Main thread, under out_lock: the bytes after everything queued before
// them; what the socket cannot take at once waits in tx. False when the
// terminal has stopped reading (the caller closes it, outside the lock).
bool write_locked(int nt, SocketEntry& s, const uint8_t* data, size_t len) {
    if (s.state != SOCKSTAT_CONNECTED) return true;
    // Most frames go out at once; only what the socket cannot take waits.
    if (writer_idle(s) && send_now(s, data, len)) return true;
    if (s.tx.size() - s.tx_sent + len > kMaxPendingOutput) return false;
    s.tx.append(reinterpret_cast<const char*>(data), len);
    if (!s.tx_busy) write_more(nt);
    return true;
}

void close_not_reading(int nt) {
    log_line(nt, "Terminal nao le o que recebe: conexao fechada");
    close_on_socket_event(nt);
}

// Main thread: what the worker queued, then `data` (may be empty).
void write_after_outbox(int nt, const uint8_t* data, size_t len) {
    SocketEntry& s = *g_sockets[nt];
    bool reading = true;
    {
        std::lock_guard<std::mutex> g(s.out_lock);
        s.drain_posted = false;
        if (!s.outbox.empty()) {
            std::string bytes;
            bytes.swap(s.outbox);
            reading = write_locked(nt, s, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        if (reading && len > 0) reading = write_locked(nt, s, data, len);
    }
    if (!reading) close_not_reading(nt);
}

void take_outbox(int nt) {
    if (nt < 0 || static_cast<size_t>(nt) >= g_sockets.size()) return;  // the tables are gone (shutdown)
    write_after_outbox(nt, nullptr, 0);
}

// A frame from a worker. When nothing waits before it, the worker writes it
// itself (one thread hand-off fewer on the way of every reply); otherwise,
// and for what the socket does not take at once, it is queued and the main
// thread writes it when it next runs. The frames are counted where they are
// queued, since the worker's queue is written as one run of bytes.
void queue_from_worker(int nt, const uint8_t* frame, size_t len) {
    SocketEntry& s = *g_sockets[nt];
    bool post = false;
    {
        std::lock_guard<std::mutex> g(s.out_lock);
        if (s.state != SOCKSTAT_CONNECTED) return;
        metrics_frame_out(nt, len);
        if (s.outbox.empty() && writer_idle(s) && send_now(s, frame, len)) return;
        s.outbox.append(reinterpret_cast<const char*>(frame), len);
        if (!s.drain_posted) post = s.drain_posted = true;
    }
    if (post && g_main_loop) g_main_loop->post_task([nt] { take_outbox(nt); });
}

// The link buffer as a frame; queue_frame hands it on (main thread or worker).
void send_link_buffer(int nt, TerminalBuffer& b, void (*queue_frame)(int, const uint8_t*, size_t)) {
    if (b.out_len == 0) return;
    g_workers[nt].frame_sent = 1;
    int len = b.out_len;
    if (len > kLinkBufferSize) len = kLinkBufferSize;
    uint8_t frame[kFrameHeaderSize + kLinkBufferSize];
    build_header(frame, kFrameText, static_cast<size_t>(len));
    std::memcpy(frame + kFrameHeaderSize, b.out_data, static_cast<size_t>(len));
    b.out_len = 0;
    // Logged before it is handed on, so that the lines of the terminal's
    // answer cannot come before it.
    log_line(nt, "%s %d", "Enviou:", nt);
    log_hex(nt, frame + kFrameHeaderSize, static_cast<size_t>(len));
    queue_frame(nt, frame, kFrameHeaderSize + static_cast<size_t>(len));
}

void empty_frame(int nt, void (*queue_frame)(int, const uint8_t*, size_t)) {
    if (g_link[nt].command.out_len != 0) return;
    uint8_t frame[kFrameHeaderSize];
    build_header(frame, kFrameEmpty, 0);
    queue_frame(nt, frame, sizeof frame);
}

}  // namespace

void build_header(uint8_t* dst, int type, size_t body_len) {
    size_t length = body_len + kFrameHeaderSize;
    dst[0] = kFrameSignature;
    dst[1] = 0;
    dst[kFrameLengthAt] = static_cast<uint8_t>(length & 0xFF);
    dst[kFrameLengthAt + 1] = static_cast<uint8_t>((length >> 8) & 0xFF);
    dst[kFrameTypeAt] = static_cast<uint8_t>(type);
    dst[5] = 0;
}

void start_reading(int nt) {
    SocketEntry& s = *g_sockets[nt];
    asio::error_code ec;
    s.sock.non_blocking(true, ec);
    s.sock.set_option(asio::ip::tcp::no_delay(true), ec);
    s.rx_len = 0;
    read_more(nt);
}

void queue_send(int nt, const uint8_t* data, size_t len) {
    if (g_sockets[nt]->state == SOCKSTAT_CONNECTED) metrics_frame_out(nt, len);
    // What the worker queued before goes first.
    write_after_outbox(nt, data, len);
}

void send_text_frame(int nt, const char* text) {
    uint8_t frame[kFrameHeaderSize + 64];
    size_t tl = std::strlen(text) + 1;
    if (tl > 64) tl = 64;
    build_header(frame, kFrameText, tl);
    std::memcpy(frame + kFrameHeaderSize, text, tl);
    frame[kFrameHeaderSize + tl - 1] = 0;
    queue_send(nt, frame, kFrameHeaderSize + tl);
}

void send_data_buffer(int nt) {
    if (nt < 0 || nt >= g_table_slots - 1) return;
    send_link_buffer(nt, g_link[nt].data, queue_send);
}

void send_command_buffer(int nt) {
    if (nt < 0 || nt >= g_table_slots - 1) return;
    send_link_buffer(nt, g_link[nt].command, queue_send);
}

void send_empty_frame(int nt) {
    if (nt < 0 || nt >= g_table_slots - 1) return;
    empty_frame(nt, queue_send);
}

void queue_data_buffer(int nt) {
    if (nt < 0 || nt >= g_table_slots - 1) return;
    send_link_buffer(nt, g_link[nt].data, queue_from_worker);
}

void queue_command_buffer(int nt) {
    if (nt < 0 || nt >= g_table_slots - 1) return;
    send_link_buffer(nt, g_link[nt].command, queue_from_worker);
}

void queue_empty_frame(int nt) {
    if (nt < 0 || nt >= g_table_slots - 1) return;
    empty_frame(nt, queue_from_worker);
}

void log_hex(int nt, const uint8_t* data, size_t len) { log_hex_lines(nt, data, len, 28); }

}  // namespace tarvo

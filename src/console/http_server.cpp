// The console's HTTP server: one thread with its own io_context, never the
// main loop or a terminal thread. Every connection is bounded: the request
// head may take 8 KB and must be complete, and its answer written, within
// 5 seconds; at most 32 connections are served at once (more are closed at
// once); each answer closes its connection. Only GET and HEAD of the page,
// its script, /status.json and /metrics are served; nothing changes the server.
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <thread>

#include "console/console.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/params.h"
#include "core/terminal.h"

namespace tarvo {

// Read by pool_usage on the console thread; start_console writes it before that thread is created,
// so the thread sees the final value.
extern int g_console_pool_size;

namespace {

// The streambuf's capacity: a head that fills it without reaching its blank line makes the read
// fail with not_found, which is answered with 431.
constexpr size_t kMaxRequestHead = 8192;
constexpr int kMaxConnections = 32;
// Armed once in start and never pushed back, so reading the head and writing the answer share
// these 5 seconds together.
constexpr auto kConnectionDeadline = std::chrono::seconds(5);
constexpr int kConsoleEvent = 119;

// All the asynchronous objects share io, and only thread runs it, so no two of their handlers ever
// run at the same time.
struct Server {
    // Members are destroyed in reverse order, so io goes first; destroying it drops the pending
    // handlers and the last Connection references, whose destructors still decrement this counter.
    std::atomic<int> active{0};  // first: connections still held by io end with it
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    asio::steady_timer sampler{io};
    std::thread thread;
};

std::unique_ptr<Server> g_server;

struct Reply {
    int status = 200;
    const char* reason = "OK";
    const char* type = "text/plain; charset=utf-8";
    std::string body;
    bool head_only = false;
};

// Builds the headers and body in one string for a single async_write; the fixed headers forbid
// caching, type sniffing and framing, and allow no script or connection from anywhere but this
// server.
std::string render(const Reply& r) {
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    out += "Content-Type: ";
    out += r.type;
    out += "\r\nContent-Length: " + std::to_string(r.body.size());
    out += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Content-Security-Policy: default-src 'none'; script-src 'self'; connect-src 'self'; "
           "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n";
    if (r.status == 405) out += "Allow: GET, HEAD\r\n";
    out += "Connection: close\r\n\r\n";
    if (!r.head_only) out += r.body;
    return out;
}

Reply error_reply(int status, const char* reason) {
    Reply r;
    r.status = status;
    r.reason = reason;
    r.body = std::to_string(status) + " " + reason + "\n";
    return r;
}

// The request line "METHOD TARGET HTTP/1.x" of a complete head; the header
// lines after it are not needed and not read.
Reply answer(std::string_view head) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed: for "GET /status.json?x=1 HTTP/1.1" sp1 is 3 and sp2 is 20,
    // giving method "GET", target "/status.json?x=1" and version "HTTP/1.1".
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return error_reply(400, "Bad Request");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return error_reply(400, "Bad Request");
    const bool head_only = method == "HEAD";
    if (method != "GET" && !head_only) return error_reply(405, "Method Not Allowed");
    // The query is dropped before matching; with no '?' the whole target is the path, so
    // "/metrics?x" serves /metrics.
    std::string_view path = target.substr(0, target.find('?'));
    Reply r;
    if (path == "/") {
        r.type = "text/html; charset=utf-8";
        r.body = kConsolePage;
    } else if (path == "/console.js") {
        r.type = "text/javascript; charset=utf-8";
        r.body = kConsoleScript;
    } else if (path == "/status.json") {
        r.type = "application/json";
        r.body = status_json();
    } else if (path == "/metrics") {
        r.type = "text/plain; version=0.0.4; charset=utf-8";
        r.body = metrics_text();
    } else {
        r = error_reply(404, "Not Found");
    }
    r.head_only = head_only;
    return r;
}

// Owned only by the shared_ptrs its pending handlers capture. It lives until the read or write
// handler and the deadline handler have both returned, and its destructor releases the slot that
// accept_next counted.
struct Connection : std::enable_shared_from_this<Connection> {
    explicit Connection(Server& s, asio::ip::tcp::socket sock)
        : server(s), socket(std::move(sock)), deadline(s.io), head(kMaxRequestHead) {}
    ~Connection() { --server.active; }

    // The Connection must already be held by a shared_ptr, since shared_from_this requires one;
    // arms the deadline and the read side by side.
    void start() {
        auto self = shared_from_this();
        // A slow or silent client is closed when its time is up.
        deadline.expires_after(kConnectionDeadline);
        // Gets operation_aborted when finish cancels the timer; on expiry, closing the socket
        // makes the pending read or write fail, and that handler then reaches finish.
        deadline.async_wait([self](const asio::error_code& ec) {
            if (ec) return;
            asio::error_code ignored;
            self->socket.close(ignored);
        });
        asio::async_read_until(socket, head, "\r\n\r\n", [self](const asio::error_code& ec, size_t n) {
            if (ec == asio::error::not_found) {
                self->respond(error_reply(431, "Request Header Fields Too Large"));
            } else if (ec) {
                self->finish();
            } else {
                std::string_view text(static_cast<const char*>(self->head.data().data()), n);
                self->respond(answer(text));
            }
        });
    }

    // out is a member because asio::buffer only refers to the bytes, which must stay alive until
    // async_write completes.
    void respond(const Reply& r) {
        out = render(r);
        auto self = shared_from_this();
        // Write errors are ignored since the connection closes either way; a write that stalls is
        // closed by the deadline, which is still running.
        asio::async_write(socket, asio::buffer(out), [self](const asio::error_code&, size_t) { self->finish(); });
    }

    void finish() {
        asio::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        // Cancelling lets the deadline handler return and drop its reference, so the Connection is
        // destroyed once the last handler ends.
        deadline.cancel();
    }

    Server& server;
    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    asio::streambuf head;
    std::string out;
};

// Each completion arms the next accept, so only one is pending at a time; s is captured by
// reference, which holds because these handlers live inside s.io.
void accept_next(Server& s) {
    s.acceptor.async_accept([&s](const asio::error_code& ec, asio::ip::tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !s.acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or the like: try again a little later.
            s.accept_pause.expires_after(std::chrono::milliseconds(200));
            s.accept_pause.async_wait([&s](const asio::error_code& e) {
                if (!e) accept_next(s);
            });
            return;
        }
        // Only the io thread accepts and counts, so no other accept runs between this check and
        // the increment.
        if (s.active.load() >= kMaxConnections) {
            // Too many at once: this one is told so and closed, without waiting.
            static const std::string busy = render(error_reply(503, "Service Unavailable"));
            asio::error_code ignored;
            // Non-blocking so the write cannot stall the io thread; whatever the socket does not
            // take at once is dropped with the close.
            sock.non_blocking(true, ignored);
            sock.write_some(asio::buffer(busy), ignored);
            sock.close(ignored);
        } else {
            ++s.active;
            std::make_shared<Connection>(s, std::move(sock))->start();
        }
        accept_next(s);
    });
}

// The last minutes' counts and departures, once a second.
void sample_next(Server& s) {
    // The first call, from start_console, only primes the totals inside recent_sample; each later
    // call adds one second's difference to the current minute.
    recent_sample(metrics_now());
    s.sampler.expires_after(std::chrono::seconds(1));
    s.sampler.async_wait([&s](const asio::error_code& ec) {
        if (!ec) sample_next(s);
    });
}

void not_started(const std::string& setting, const std::string& why) {
    log_line(-1, "Pagina de estado HTTP nao iniciada (HTTPSTATUS=%s): %s", setting.c_str(), why.c_str());
    report_event(kEventWarning, kConsoleEvent, "Pagina de estado HTTP nao iniciada (HTTPSTATUS=" + setting + "): " + why);
}

}  // namespace

bool parse_console_address(std::string_view setting, std::string& host, uint16_t& port) {
    std::string_view port_text;
    if (!setting.empty() && setting.front() == '[') {
        size_t close = setting.find(']');
        if (close == std::string_view::npos || close + 1 >= setting.size() || setting[close + 1] != ':') return false;
        host = std::string(setting.substr(1, close - 1));
        port_text = setting.substr(close + 2);
    } else {
        size_t colon = setting.rfind(':');
        if (colon == std::string_view::npos) {
            host = "127.0.0.1";
            port_text = setting;
        } else {
            host = std::string(setting.substr(0, colon));
            port_text = setting.substr(colon + 1);
            if (host.find(':') != std::string::npos) return false;  // IPv6 needs brackets
        }
    }
    if (host.empty() || port_text.empty() || port_text.size() > 5) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // end must reach the end of the text, so "80x" fails; the range check rejects "0" and "65536".
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value < 1 || value > 65535) return false;
    asio::error_code bad;
    asio::ip::make_address(host, bad);
    if (bad) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// Returns true only with the server listening and its thread running. All setup happens on the
// calling thread before that thread exists, and an empty or "0" setting turns the console off
// without a log line.
bool start_console() {
    const std::string setting = g_settings.httpstatus;
    if (setting.empty() || setting == "0") return false;
    std::string host;
    uint16_t port = 0;
    if (!parse_console_address(setting, host, port)) {
        not_started(setting, "endereco invalido");
        return false;
    }
    auto s = std::make_unique<Server>();
    asio::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(host, ec), port);
    s->acceptor.open(ep.protocol(), ec);
    // Lets a restart bind the port while sockets of the previous run are still in TIME_WAIT.
    if (!ec) s->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) s->acceptor.bind(ep, ec);
    // Each step runs only after the one before it succeeded, so ec holds the first failure;
    // returning then destroys s and its acceptor.
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        not_started(setting, ec.message());
        return false;
    }
    g_console_pool_size = g_settings.context_count;
    accept_next(*s);
    recent_reset(g_table_slots - 1);
    sample_next(*s);
    Server* raw = s.get();
    s->thread = std::thread([raw] {
        for (;;) {
            try {
                // run returns once io is stopped or out of work; an exception thrown by a handler
                // leaves run, and the loop calls it again to go on with the remaining handlers.
                raw->io.run();
                return;
            } catch (const std::exception& e) {
                // Out of memory building an answer: that connection is lost, the page goes on.
                log_line(-1, "Pagina de estado HTTP: %s", e.what());
            }
        }
    });
    log_line(-1, "Pagina de estado HTTP em http://%s%s%s:%u/", host.find(':') != std::string::npos ? "[" : "",
             host.c_str(), host.find(':') != std::string::npos ? "]" : "", static_cast<unsigned>(port));
    g_server = std::move(s);
    return true;
}

// Returns at once when the console never started or was already stopped; otherwise the thread is
// joined before the Server is destroyed, along with every pending handler and Connection.
void stop_console() {
    if (!g_server) return;
    g_server->io.stop();
    if (g_server->thread.joinable()) g_server->thread.join();
    g_server.reset();
}

}  // namespace tarvo

/*
 * Implements the simulated terminals and the fleet that drives them. The poller thread runs
 * Fleet::run, which splits each epoll key into a terminal index and a socket generation and calls
 * Terminal::handle_events. That call reads and decodes bytes under the terminal's mutex, then
 * hands each frame to deliver, which tries the responders and otherwise queues it for wait_frame
 * or take_frames on the test thread. Sends append to an outgoing buffer that is flushed at once,
 * or later when the socket becomes writable. Each terminal's condition variable wakes every waiter
 * on connect, close, new frames and protocol errors.
 */
#include "sim/terminal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tarvo::sim {

namespace {

// Key of the fleet's eventfd, told apart from the terminal keys built by epoll_key_locked.
constexpr uint64_t kWakeKey = std::numeric_limits<uint64_t>::max();
// Reads per readiness event, so that one busy terminal cannot hold up the rest.
constexpr int kReadsPerEvent = 16;

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

// ---- terminal ---------------------------------------------------------------

bool answer_startup(Terminal& terminal, const Frame&) {
    // The body is copied out under the terminal's lock, so send_data can take that lock again
    // without deadlocking.
    std::optional<std::string> body = terminal.startup_answer_body();
    if (!body) return false;
    terminal.send_data(*body);
    return true;
}

bool answer_command(Terminal& terminal, const Frame& command) {
    // Replies of the badge dialogue, and the actions the server takes as
    // terminal data messages or action reports.
    constexpr std::string_view kNotCommands = "YZJ" "789?EFGIKLOTVy" "HW}";
    // For example, a body starting with "R" is answered with a data frame "R" followed by
    // kCommandAnswerSuffix. A "." goes to answer_startup, and a "Y" stays queued.
    if (command.type != kText || command.body.empty() || is_welcome(command)) return false;
    const char action = command.action();
    if (action == kStartupAction) return answer_startup(terminal, command);
    if (kNotCommands.find(action) != std::string_view::npos) return false;
    std::string answer(1, action);
    answer.append(kCommandAnswerSuffix);
    terminal.send_data(answer);
    return true;
}

// The start-up answer is copied out of the const options, so set_startup_answer can change it
// later.
Terminal::Terminal(Fleet& fleet, size_t index, TerminalOptions options)
    : fleet_(fleet), index_(index), options_(std::move(options)), startup_answer_(options_.startup_answer) {}

Terminal::~Terminal() {
    std::lock_guard lk(mu_);
    close_locked(false);
}

// The index is in the high 32 bits and the generation in the low 32. Index 3 with generation 2
// gives 0x0000000300000002, which Fleet::run splits back apart.
uint64_t Terminal::epoll_key_locked() const { return uint64_t{index_} << 32 | generation_; }

bool Terminal::start_connect(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Resolves before taking mu_, so a slow lookup does not hold up the poller thread or the other
    // callers of this terminal.
    const int gai = getaddrinfo(host.c_str(), nullptr, &hints, &found);

    std::lock_guard lk(mu_);
    close_locked(false);
    decoder_.reset();
    queue_.clear();
    out_.clear();
    closed_by_server_ = welcomed_ = startup_requested_ = false;
    protocol_error_.clear();
    last_error_.clear();
    // Any event still pending for the old socket carries the old generation, so handle_events and
    // deliver ignore it.
    ++generation_;
    // Until the connect is under way the session counts as closed.
    state_ = State::closed;

    if (gai != 0 || found == nullptr) {
        last_error_ = "resolve " + host + ": " + gai_strerror(gai);
        return false;
    }
    sockaddr_in server{};
    // The hints allow only IPv4, so the first result is a sockaddr_in. The port is set afterwards
    // because the lookup named no service.
    std::memcpy(&server, found->ai_addr, sizeof server);
    freeaddrinfo(found);
    server.sin_port = htons(port);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        last_error_ = errno_text("socket", errno);
        return false;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!options_.source.empty()) {
        // Let connect() pick the port, so thousands of sources do not each
        // reserve a port at bind time.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, options_.source.c_str(), &local.sin_addr) != 1) {
            last_error_ = "bad source address " + options_.source;
            ::close(fd);
            return false;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            last_error_ = errno_text(("bind " + options_.source).c_str(), errno);
            ::close(fd);
            return false;
        }
    }
    // The socket is non-blocking, so connect either finishes at once or reports EINPROGRESS. In
    // that case handle_events completes it when the socket turns writable.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
        state_ = State::connected;
    } else if (errno == EINPROGRESS) {
        state_ = State::connecting;
    } else {
        last_error_ = errno_text("connect", errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    ++counters_.connections;
    // Writable means the connect has finished; once connected the poller only
    // watches for writability while sent bytes wait in out_.
    watching_write_ = state_ == State::connecting;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (watching_write_ ? uint32_t{EPOLLOUT} : 0u);
    ev.data.u64 = epoll_key_locked();
    // On failure close_locked clears fd_ and leaves the state closed, so no half-registered socket
    // remains.
    if (epoll_ctl(fleet_.epoll_fd_, EPOLL_CTL_ADD, fd_, &ev) != 0) {
        last_error_ = errno_text("epoll", errno);
        close_locked(false);
        return false;
    }
    // Wakes wait_connected, which may already be waiting when connect finished immediately.
    cv_.notify_all();
    return true;
}

bool Terminal::wait_connected(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Returns early once the connect has succeeded or failed. An idle terminal returns false at
    // once.
    cv_.wait_for(lk, timeout, [&] { return state_ != State::connecting; });
    return state_ == State::connected;
}

bool Terminal::connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
    if (!start_connect(host, port)) return false;
    if (wait_connected(timeout)) return true;
    std::lock_guard lk(mu_);
    // Only a connect still under way counts as timed out. A failed one already has its error text
    // in last_error_.
    if (state_ == State::connecting) {
        last_error_ = "connect: timed out";
        close_locked(false);
    }
    return false;
}

void Terminal::close() {
    std::lock_guard lk(mu_);
    close_locked(false);
}

// Runs with mu_ held. Deregisters from epoll before closing, so the descriptor number is out of
// the poller's set before it can be reused.
void Terminal::close_locked(bool by_server) {
    if (fd_ >= 0) {
        epoll_ctl(fleet_.epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
        ::close(fd_);
        fd_ = -1;
    }
    // Checked before the state changes below, so only a session that was still open is counted as
    // closed by the server, and only once.
    if (by_server && open_locked()) {
        closed_by_server_ = true;
        ++counters_.closed_by_server;
    }
    if (state_ != State::idle) state_ = State::closed;
    watching_write_ = false;
    out_.clear();
    // Wakes wait_frame, wait_closed and wait_connected so they see the closed state.
    cv_.notify_all();
}

void Terminal::watch_locked(bool want_write) {
    // Skips the epoll_ctl call when nothing would change or no socket is open.
    if (want_write == watching_write_ || fd_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want_write ? uint32_t{EPOLLOUT} : 0u);
    ev.data.u64 = epoll_key_locked();
    epoll_ctl(fleet_.epoll_fd_, EPOLL_CTL_MOD, fd_, &ev);
    watching_write_ = want_write;
}

// Sends until the buffer is empty or the socket is full, keeping the unsent tail in out_.
// MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE.
void Terminal::flush_locked() {
    while (!out_.empty()) {
        ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            out_.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // The receive side sees the connection end and closes it.
            last_error_ = errno_text("send", errno);
            // Emptying the buffer ends the loop and discards the unsent bytes.
            out_.clear();
        }
    }
    // Epoll is level-triggered here, so EPOLLOUT is watched only while bytes wait. A writable
    // socket with nothing to send would otherwise wake the poller again and again.
    watch_locked(!out_.empty());
}

bool Terminal::send_raw(std::string_view bytes) { return send_bytes(bytes, 0); }

// The counters count bytes when they are queued, not when the socket takes them.
bool Terminal::send_bytes(std::string_view bytes, uint64_t frames) {
    std::lock_guard lk(mu_);
    if (!open_locked()) {
        last_error_ = "send: not connected";
        return false;
    }
    out_.append(bytes);
    counters_.bytes_out += bytes.size();
    counters_.frames_out += frames;
    // While connecting, the bytes only wait in out_. handle_events flushes them once the connect
    // completes.
    if (state_ == State::connected) flush_locked();
    return true;
}

// Cuts are expected in rising order, and one not past the previous cut is skipped. For example,
// cuts {3, 3, 20} on 10 bytes send bytes 0-2, skip the repeated 3, then send bytes 3-9 after
// clamping 20 to 10, and finally an empty tail. The pauses happen without the lock held.
bool Terminal::send_in_pieces(std::string_view bytes, const std::vector<size_t>& cuts,
                              std::chrono::milliseconds pause) {
    size_t from = 0;
    for (size_t cut : cuts) {
        cut = std::min(cut, bytes.size());
        if (cut <= from) continue;
        if (!send_raw(bytes.substr(from, cut - from))) return false;
        from = cut;
        std::this_thread::sleep_for(pause);
    }
    return send_raw(bytes.substr(from));
}

bool Terminal::send_frame(uint8_t type, std::string_view body) { return send_bytes(encode_frame(type, body), 1); }

bool Terminal::send_hello(uint8_t type) { return send_frame(type, hello_body(options_.address, options_.hello_prefix)); }

bool Terminal::send_data(std::string_view body) { return send_frame(kData, body); }

// Runs on the poller thread. Frames are collected under mu_ but delivered after releasing it,
// because responders call send_data, which locks mu_ again.
void Terminal::handle_events(uint32_t generation, uint32_t events) {
    std::vector<Frame> frames;
    bool ended = false;
    {
        std::lock_guard lk(mu_);
        if (generation != generation_ || fd_ < 0) return;  // an event of an older socket
        if (state_ == State::connecting) {
            // While connecting, only writability or an error signals that the connect has
            // finished. A bare read event is ignored.
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
            int err = 0;
            socklen_t len = sizeof err;
            // SO_ERROR holds the outcome of the non-blocking connect.
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last_error_ = errno_text("connect", err);
                close_locked(false);
                return;
            }
            state_ = State::connected;
            cv_.notify_all();
            // Sends whatever was queued during the connect. This also stops watching EPOLLOUT when
            // nothing waits.
            flush_locked();
        } else if (events & EPOLLOUT) {
            flush_locked();
        }
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            char buf[16384];
            // At most 16 reads of 16 KiB, that is 256 KiB, per event. Any data left over raises
            // another level-triggered event after other terminals have had their turn.
            for (int i = 0; i < kReadsPerEvent && fd_ >= 0; ++i) {
                ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    counters_.bytes_in += static_cast<uint64_t>(n);
                    decoder_.feed(std::string_view(buf, static_cast<size_t>(n)));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (n < 0) last_error_ = errno_text("receive", errno);
                // A zero-byte read means the server closed the connection, and a hard error ends
                // it the same way.
                ended = true;
                break;
            }
            while (std::optional<Frame> f = decoder_.next()) frames.push_back(std::move(*f));
            // Keeps only the first protocol error of the session.
            if (!decoder_.error().empty() && protocol_error_.empty()) {
                protocol_error_ = decoder_.error();
                cv_.notify_all();
            }
        }
    }
    // Frames first, then the close, so a waiter that sees the close also finds
    // the frames that came before it (the refusal text, for one).
    for (Frame& f : frames) deliver(generation, std::move(f));
    if (ended) {
        std::lock_guard lk(mu_);
        // Rechecks the generation, because a new connect may have started while the frames were
        // being delivered.
        if (generation == generation_) close_locked(true);
    }
}

// The welcome check is made before locking, and frames_in counts every frame whether or not a
// responder takes it.
void Terminal::deliver(uint32_t generation, Frame frame) {
    const bool welcome = is_welcome(frame);
    {
        std::lock_guard lk(mu_);
        if (generation != generation_) return;
        ++counters_.frames_in;
        if (welcome) welcomed_ = true;
        // Only a body of exactly "." counts as the start-up request.
        if (frame.type == kText && frame.body == std::string_view(&kStartupAction, 1)) startup_requested_ = true;
    }
    bool taken = false;
    if (frame.type == kText && !welcome && !frame.body.empty()) {
        // The first responder found decides; one that declines leaves the
        // frame queued rather than passing it on.
        Responder responder;
        Responder own_default;
        {
            std::lock_guard lk(mu_);
            auto it = responders_.find(frame.action());
            if (it != responders_.end()) responder = it->second;
            own_default = default_responder_;
        }
        // The lookup order is: this terminal's action responder, the fleet's action responder,
        // this terminal's default, then the fleet's default. A "." with none of its own reaches
        // answer_startup, registered by Fleet().
        if (!responder) responder = fleet_.responder_for(frame.action());
        if (!responder) responder = own_default ? std::move(own_default) : fleet_.default_responder();
        if (responder) taken = responder(*this, frame);
    }
    if (taken) return;
    std::lock_guard lk(mu_);
    // Rechecked because the lock was released while the responder ran.
    if (generation != generation_) return;
    queue_.push_back(std::move(frame));
    // A limit of 0 is treated as 1. With a limit of 2, a third frame pushes out the oldest one and
    // counts it as dropped.
    while (queue_.size() > std::max<size_t>(options_.queue_limit, 1)) {
        queue_.pop_front();
        ++counters_.frames_dropped;
    }
    cv_.notify_all();
}

std::optional<Frame> Terminal::wait_frame(std::chrono::milliseconds timeout, const FramePredicate& match) {
    // A single deadline is fixed up front, so wake-ups for unrelated frames do not extend the
    // total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    auto take = [&]() -> std::optional<Frame> {
        auto it = std::find_if(queue_.begin(), queue_.end(), match);
        if (it == queue_.end()) return std::nullopt;
        Frame f = std::move(*it);
        queue_.erase(it);
        return f;
    };
    for (;;) {
        if (std::optional<Frame> f = take()) return f;
        // Runs after take(), so frames that arrived before the close are still returned. Only when
        // none matches does a closed connection end the wait at once.
        if (!open_locked()) return std::nullopt;
        // After the time-out, one last look catches a frame queued at the very end.
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return take();
    }
}

bool Terminal::wait_welcome(std::chrono::milliseconds timeout) { return wait_frame(timeout, is_welcome).has_value(); }

bool Terminal::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // An idle terminal that never connected counts as closed, so this returns true at once.
    return cv_.wait_for(lk, timeout, [&] { return !open_locked(); });
}

std::vector<Frame> Terminal::take_frames() {
    std::lock_guard lk(mu_);
    std::vector<Frame> all(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return all;
}

State Terminal::state() const {
    std::lock_guard lk(mu_);
    return state_;
}

bool Terminal::closed() const {
    std::lock_guard lk(mu_);
    return !open_locked();
}

bool Terminal::closed_by_server() const {
    std::lock_guard lk(mu_);
    return closed_by_server_;
}

bool Terminal::welcomed() const {
    std::lock_guard lk(mu_);
    return welcomed_;
}

bool Terminal::startup_requested() const {
    std::lock_guard lk(mu_);
    return startup_requested_;
}

std::string Terminal::protocol_error() const {
    std::lock_guard lk(mu_);
    return protocol_error_;
}

std::string Terminal::last_error() const {
    std::lock_guard lk(mu_);
    return last_error_;
}

Counters Terminal::counters() const {
    std::lock_guard lk(mu_);
    return counters_;
}

void Terminal::on_action(char action, Responder responder) {
    std::lock_guard lk(mu_);
    if (responder) {
        responders_[action] = std::move(responder);
    } else {
        responders_.erase(action);
    }
}

void Terminal::set_default_responder(Responder responder) {
    std::lock_guard lk(mu_);
    default_responder_ = std::move(responder);
}

void Terminal::set_startup_answer(std::optional<std::string> body) {
    std::lock_guard lk(mu_);
    startup_answer_ = std::move(body);
}

std::optional<std::string> Terminal::startup_answer_body() const {
    std::lock_guard lk(mu_);
    return startup_answer_;
}

// ---- fleet ------------------------------------------------------------------

Fleet::Fleet() {
    // The epoll set is shared by every terminal's socket and the wake eventfd.
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        const int err = errno;
        ::close(epoll_fd_);
        throw std::system_error(err, std::generic_category(), "eventfd");
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    // Writing to this eventfd is how the destructor makes run return.
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    // The fleet-wide "." responder is registered before the poller starts, so the first frames
    // already find it.
    responders_[kStartupAction] = answer_startup;
    // The thread starts last, after the epoll set and the eventfd exist.
    poller_ = std::thread([this] { run(); });
}

Fleet::~Fleet() {
    const uint64_t one = 1;
    // Wakes the poller, and join waits for it. After that, no handle_events call can still be
    // running while the terminals are destroyed.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    poller_.join();
    {
        std::lock_guard lk(mu_);
        // Each Terminal destructor closes its socket and removes it from the epoll set, which is
        // still open at this point.
        terminals_.clear();
    }
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

Terminal& Fleet::add(TerminalOptions options) {
    std::lock_guard lk(mu_);
    // The index is the terminal's position, and terminals are never removed, so the index in each
    // epoll key stays valid. The unique_ptr keeps the returned reference valid when the vector
    // grows. `new` is used because the constructor is private to Fleet.
    terminals_.push_back(std::unique_ptr<Terminal>(new Terminal(*this, terminals_.size(), std::move(options))));
    return *terminals_.back();
}

Terminal& Fleet::add(std::string address, std::string source) {
    TerminalOptions options;
    options.address = std::move(address);
    options.source = std::move(source);
    return add(std::move(options));
}

size_t Fleet::size() const {
    std::lock_guard lk(mu_);
    return terminals_.size();
}

Terminal& Fleet::operator[](size_t index) {
    std::lock_guard lk(mu_);
    // An index out of range throws std::out_of_range.
    return *terminals_.at(index);
}

void Fleet::on_action(char action, Responder responder) {
    std::lock_guard lk(mu_);
    if (responder) {
        responders_[action] = std::move(responder);
    } else {
        responders_.erase(action);
    }
}

void Fleet::set_default_responder(Responder responder) {
    std::lock_guard lk(mu_);
    default_responder_ = std::move(responder);
}

Responder Fleet::default_responder() const {
    std::lock_guard lk(mu_);
    return default_responder_;
}

Terminal* Fleet::find(size_t index) {
    std::lock_guard lk(mu_);
    // Unlike operator[], this returns null for an unknown index instead of throwing.
    return index < terminals_.size() ? terminals_[index].get() : nullptr;
}

Responder Fleet::responder_for(char action) const {
    std::lock_guard lk(mu_);
    auto it = responders_.find(action);
    return it == responders_.end() ? Responder{} : it->second;
}

void Fleet::run() {
    epoll_event events[256];
    for (;;) {
        // Waits with no time-out. An interrupted wait is retried, and any other failure ends the
        // thread.
        int n = epoll_wait(epoll_fd_, events, 256, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[i].data.u64;
            // The wake key stops the loop at once, and the remaining events of the batch are not
            // handled.
            if (key == kWakeKey) return;
            // The high half of the key picks the terminal and the low half is the generation,
            // which handle_events compares with the current one.
            if (Terminal* t = find(static_cast<size_t>(key >> 32))) {
                t->handle_events(static_cast<uint32_t>(key), events[i].events);
            }
        }
    }
}

}  // namespace tarvo::sim

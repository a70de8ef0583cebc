// Kelvo terminal simulator: the terminal side of the TCP link, for the
// integration tests, the load generator and the kelvo-sim command.
//
// A Fleet owns any number of simulated terminals and one poller thread (epoll)
// that connects, reads, reassembles frames and runs the auto-responders of all
// of them. Test code drives a Terminal from its own thread: it sends frames and
// waits for received ones; the waits block on a condition variable.
//
// Received frames go through the responders first: a responder registered for
// the action character (first body byte) of a type-2 frame may answer it and
// take it; every other frame is queued on its terminal until wait_frame() or
// take_frames() removes it. A default responder, per terminal or fleet-wide,
// sees the type-2 frames whose action has no responder of its own. The
// start-up request "." is answered by default.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "sim/frames.h"

namespace tarvo::sim {

class Terminal;
class Fleet;

// Runs on the poller thread for a received type-2 frame; returns true when it
// took the frame (it is then not queued). It may send, but must not block.
using Responder = std::function<bool(Terminal&, const Frame&)>;

// The default responder for ".": sends the terminal's start-up answer and takes
// the request; with no answer set it leaves the request queued.
bool answer_startup(Terminal& terminal, const Frame& request);

// A default responder that answers any command: a type-7 frame with the
// command's action byte followed by "OK". "." gets the start-up answer. It
// leaves queued (returns false) what is not a command: anything but a type-2
// frame, the welcome text, the server's replies in the badge dialogue ("Y",
// "Z", "J"), and actions the server routes as terminal data messages, since an
// answer starting with one of those would reach the server as such a message.
bool answer_command(Terminal& terminal, const Frame& command);

struct TerminalOptions {
    std::string address = "10.0.0.1";       // announced in the hello
    std::string hello_prefix = std::string(kDefaultHelloPrefix);  // 7 characters
    std::string source;                      // local IPv4 to bind; empty: any
    // Body of the automatic answer to "."; nullopt: do not answer. A wrong
    // body (not starting with ".") tests the server's retries.
    std::optional<std::string> startup_answer = std::string(1, kStartupAction);
    size_t queue_limit = 4096;               // oldest frames are dropped beyond
};

enum class State { idle, connecting, connected, closed };

struct Counters {
    uint64_t frames_in = 0;        // every frame decoded, taken by a responder or not
    uint64_t frames_out = 0;       // frames encoded by the send_* calls (not send_raw)
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t connections = 0;      // connects started
    uint64_t closed_by_server = 0;
    uint64_t frames_dropped = 0;   // queue overflow
};

class Terminal {
public:
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    size_t index() const { return index_; }
    const TerminalOptions& options() const { return options_; }

    // Connecting starts a fresh session: the receive buffer, the queue, the
    // protocol error and the per-session flags are cleared; counters are not.
    // start_connect() returns at once (false if the socket could not even be
    // set up, see last_error()); bytes sent meanwhile go out once connected.
    bool start_connect(const std::string& host, uint16_t port);
    bool wait_connected(std::chrono::milliseconds timeout);
    // Both of the above; closes again on failure or time-out.
    bool connect(const std::string& host, uint16_t port,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));
    void close();

    // The send calls return false when the terminal has no open connection.
    bool send_raw(std::string_view bytes);
    // Sends `bytes` cut at the given offsets, pausing between the pieces, so
    // the server receives one frame in several reads. Blocks for the pauses.
    bool send_in_pieces(std::string_view bytes, const std::vector<size_t>& cuts,
                        std::chrono::milliseconds pause);
    bool send_frame(uint8_t type, std::string_view body);
    bool send_hello(uint8_t type = kHello);
    bool send_data(std::string_view body);

    // The first queued frame that matches, removed from the queue; nullopt on
    // time-out, or at once when the connection is closed and none matches.
    std::optional<Frame> wait_frame(std::chrono::milliseconds timeout,
                                    const FramePredicate& match = any_frame());
    bool wait_welcome(std::chrono::milliseconds timeout);
    // True once the connection is closed (by either side) or never opened.
    bool wait_closed(std::chrono::milliseconds timeout);
    // Removes and returns every queued frame.
    std::vector<Frame> take_frames();

    State state() const;
    bool connected() const { return state() == State::connected; }
    bool closed() const;                  // not connecting nor connected
    bool closed_by_server() const;        // this session ended by the server
    bool welcomed() const;                // this session got the welcome text
    bool startup_requested() const;       // this session got the "." request
    std::string protocol_error() const;   // first one of this session
    std::string last_error() const;       // why the last connect or send failed
    Counters counters() const;

    // Responder for this terminal only; it goes before the fleet's. An empty
    // function removes it.
    void on_action(char action, Responder responder);
    // For type-2 frames whose action has no responder here nor in the fleet;
    // it goes before the fleet's default. An empty function removes it.
    void set_default_responder(Responder responder);
    void set_startup_answer(std::optional<std::string> body);
    std::optional<std::string> startup_answer_body() const;

private:
    friend class Fleet;
    Terminal(Fleet& fleet, size_t index, TerminalOptions options);

    bool send_bytes(std::string_view bytes, uint64_t frames);
    void handle_events(uint32_t generation, uint32_t events);
    void deliver(uint32_t generation, Frame frame);
    void flush_locked();
    void watch_locked(bool want_write);
    void close_locked(bool by_server);
    bool open_locked() const { return state_ == State::connecting || state_ == State::connected; }
    uint64_t epoll_key_locked() const;

    Fleet& fleet_;
    const size_t index_;
    const TerminalOptions options_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    int fd_ = -1;
    uint32_t generation_ = 0;  // tells events of an old socket from the current one
    State state_ = State::idle;
    bool watching_write_ = false;
    std::string out_;           // bytes the socket has not taken yet
    FrameDecoder decoder_;
    std::deque<Frame> queue_;
    std::map<char, Responder> responders_;
    Responder default_responder_;
    std::optional<std::string> startup_answer_;
    bool closed_by_server_ = false;
    bool welcomed_ = false;
    bool startup_requested_ = false;
    std::string protocol_error_;
    std::string last_error_;
    Counters counters_;
};

class Fleet {
public:
    // Starts the poller thread; "." is answered fleet-wide with answer_startup.
    Fleet();
    // Stops the poller and closes every terminal.
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // The terminal lives as long as the fleet.
    Terminal& add(TerminalOptions options = {});
    Terminal& add(std::string address, std::string source = {});
    size_t size() const;
    Terminal& operator[](size_t index);

    // Responder for every terminal; an empty function removes it.
    void on_action(char action, Responder responder);
    // For type-2 frames whose action has no responder of its own and whose
    // terminal has no default responder; answer_command answers everything.
    // An empty function (the initial state) removes it.
    void set_default_responder(Responder responder);

private:
    friend class Terminal;
    void run();
    Terminal* find(size_t index);
    Responder responder_for(char action) const;
    Responder default_responder() const;

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<Terminal>> terminals_;
    std::map<char, Responder> responders_;
    Responder default_responder_;
    std::thread poller_;
};

}  // namespace tarvo::sim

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
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvo::sim {

// Frame envelope: 0xCC, spare, 16-bit little-endian total length (header
// included), type, spare, body.
constexpr uint8_t kSignature = 0xCC;
constexpr size_t kHeaderSize = 6;
constexpr size_t kMaxFrame = 2054;
constexpr size_t kMaxBody = kMaxFrame - kHeaderSize;

// Frame types.
constexpr uint8_t kHello = 1;       // terminal -> server; 10 is the other hello
constexpr uint8_t kHelloAlt = 10;
constexpr uint8_t kText = 2;        // server -> terminal: every frame with content
constexpr uint8_t kData = 7;        // terminal -> server: first body byte is the action
constexpr uint8_t kEmpty = 9;       // server -> terminal: header only

constexpr std::string_view kWelcomeText = "Connectado ao HOST!!!";
constexpr char kStartupAction = '.';
constexpr char kBadgeAction = 'V';   // terminal -> server: badge or finger presented
constexpr char kReplyAction = 'Y';   // server -> terminal: the access decision for a "V"
constexpr std::string_view kCommandAnswerSuffix = "OK";
constexpr std::string_view kDefaultHelloPrefix = "KELVOSM";

struct Frame {
    uint8_t type = 0;
    std::string body;  // raw bytes

    // First body byte, or 0 for an empty body.
    char action() const { return body.empty() ? '\0' : body[0]; }
    bool operator==(const Frame&) const = default;
};

using FramePredicate = std::function<bool(const Frame&)>;
FramePredicate any_frame();
FramePredicate of_type(uint8_t type);
// A type-2 frame whose first body byte is `action`.
FramePredicate with_action(char action);
// The welcome (or refusal) text frame.
bool is_welcome(const Frame& frame);

// Whole frame with a truthful length; the body may exceed kMaxBody (to test
// the server's refusal) but not the 16-bit length field (std::length_error).
std::string encode_frame(uint8_t type, std::string_view body);
// Header alone with any length value, for building malformed frames.
std::string frame_header(uint8_t type, uint16_t length);
// Hello text: the 7-character prefix, then the dotted address from character
// 8 on, then a zero byte.
std::string hello_body(std::string_view address, std::string_view prefix = kDefaultHelloPrefix);
// Body of the answer to the start-up request: "." alone, or followed by the
// capability word, high byte first (bit 0: longer command time-outs).
std::string startup_answer(std::optional<uint16_t> capability = std::nullopt);

// `first` advanced by n as a 32-bit IPv4 number; nullopt when `first` is not a
// dotted IPv4 address or the sum overflows.
std::optional<std::string> offset_address(std::string_view first, uint32_t n);
// Bytes as text for logs and test messages: printable ASCII as it is,
// anything else as \xHH.
std::string printable(std::string_view bytes);

// A distinct loopback source for terminal `index`: 127.1.(i/250).(i%250+1).
// The server refuses a second connection from one peer address, and all of
// 127.0.0.0/8 is local on Linux.
std::string loopback_source(size_t index);

// Reassembles frames from a byte stream received in arbitrary pieces. A bad
// signature or a length outside 6..2054 breaks the stream for good (it cannot
// be resynchronised); the error is reported as soon as the header shows it.
class FrameDecoder {
public:
    // Takes the next received bytes; ignored once the stream is broken.
    void feed(std::string_view bytes);
    // The next complete frame, in arrival order.
    std::optional<Frame> next();
    // Empty while the stream is sound.
    const std::string& error() const { return error_; }
    // Bytes received but not yet returned as frames.
    size_t buffered() const { return buf_.size() - pos_; }
    void reset();

private:
    std::string buf_;
    size_t pos_ = 0;
    std::string error_;
};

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

// ---- badge message and access reply -------------------------------------------

// Event time as the terminal reports it; every field is sent as two packed
// decimal digits, so each must be 0-99.
struct EventTime {
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned day = 1;
    unsigned month = 1;
    unsigned year = 0;  // two digits
    bool operator==(const EventTime&) const = default;
};

// The local time of `when` as an event time.
EventTime local_event_time(std::time_t when);

enum class Direction : uint8_t { entry = 0, exit = 1 };

struct BadgeOptions {
    uint64_t matricula = 0;  // at most 12 decimal digits
    // 1 = Sunday ... 7 = Saturday, 0 = none; nullopt: the weekday of the
    // event date (year 20YY), or 0 when that is no date.
    std::optional<unsigned> weekday;
    bool wants_password = false;
    bool break_check = false;
    bool template_flag = false;
    Direction direction = Direction::entry;
    bool fingerprint = false;
    std::optional<EventTime> time;  // nullopt: the local time now
    std::string items;              // tagged items after the fixed part, raw
};

// Fixed part of a "V" body.
constexpr size_t kBadgeFixedSize = 13;

// "V" body: "V", the matricula as 6 packed bytes (12 digits, high nibble
// first), the flags byte (bits 0-2 weekday, 3 wants_password, 4 break_check,
// 5 template_flag, 6 direction, 7 fingerprint), the event time as 5 packed
// bytes (hour, minute, day, month, year), then the items. Throws
// std::invalid_argument for a value the layout cannot carry.
std::string badge_body(const BadgeOptions& options);

// Bits of the "Y" reply.
constexpr uint8_t kStatus1LookupMask = 0x03;       // the lookup status (values above 3 spill into bit 2)
constexpr uint8_t kStatus1OutsideWindow = 0x04;
constexpr uint8_t kStatus1Listed = 0x08;
constexpr uint8_t kStatus1GroupOk = 0x10;
constexpr uint8_t kStatus1Valid = 0x20;
constexpr uint8_t kStatus1OnLeave = 0x40;
constexpr uint8_t kStatus1BreakViolation = 0x80;
constexpr uint8_t kStatus2MealViolation = 0x01;
constexpr uint8_t kStatus2FingerNotIdentified = 0x08;
constexpr uint8_t kStatus2Restricted = 0x10;
constexpr uint8_t kStatus2GroupOutsideWindow = 0x20;
constexpr uint8_t kStatus2SpecialPerson = 0x40;
constexpr uint8_t kBlockPassword = 0x01;
constexpr uint8_t kBlockMessage = 0x02;
constexpr uint8_t kBlockTemplates1 = 0x04;
constexpr uint8_t kBlockTemplates2 = 0x08;
constexpr uint8_t kBlockDailyMessage = 0x01;      // in block flags 2
constexpr size_t kReplyMessageSize = 32;

// Size of one template set in a reply for the terminal's template technology
// character; nullopt for a technology the reply does not know.
std::optional<size_t> template_set_size(char technology);

struct AccessReply {
    uint8_t status1 = 0;
    uint8_t status2 = 0;
    uint8_t area_level = 0;   // two packed digits; 0x99 = no area control
    uint8_t block_flags = 0;
    std::optional<std::string> password;       // six digit characters
    std::optional<std::string> message;        // 32 bytes
    std::optional<std::string> templates1;     // only when the set size is known
    std::optional<std::string> templates2;
    std::optional<uint8_t> template_level;
    std::optional<uint8_t> block_flags2;
    std::optional<std::string> daily_message;  // 32 bytes
    std::optional<uint8_t> final_flags;
    // Every field the flags announce was there and nothing followed.
    bool complete = false;
    std::string raw;  // the whole body

    uint8_t lookup_status() const { return status1 & kStatus1LookupMask; }
    unsigned function_key_permission() const { return block_flags >> 4 & 3u; }
    bool operator==(const AccessReply&) const = default;
};

// The fields of a "Y" reply (a type-2 frame of at least 5 bytes starting with
// "Y"); nullopt for any other frame. Fields are read in order while the body
// lasts; template sets need `template_size` (see template_set_size()), without
// it decoding stops before them.
std::optional<AccessReply> decode_reply(const Frame& frame, std::optional<size_t> template_size = std::nullopt);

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

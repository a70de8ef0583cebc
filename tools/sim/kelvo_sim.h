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
#include <array>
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
constexpr char kActionReport = 'W';  // terminal -> server: what the terminal did after a "Y"
constexpr char kThirdSetAction = '}';  // terminal -> server: asks for the third template set
constexpr char kNoticeAction = 'I';  // terminal -> server: a passage it decided itself, online
constexpr char kOfflineAction = 'O'; // terminal -> server: a passage stored while offline
constexpr char kAckAction = 'Z';     // server -> terminal: "W" or "O" recorded
constexpr char kNoticeAckAction = 'J';  // server -> terminal: "I" recorded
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
constexpr uint8_t kFinalThirdSetOffered = 0x08;  // in the final flags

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

// ---- action report, registration notice, offline registration -----------------

// Event classes a terminal reports ("W", "O"); with sub-code 0 the class gives
// the event code of the passage.
constexpr uint8_t kClassGranted = 16;          // access granted: event code 1, an access event
constexpr uint8_t kClassOutsideWindow = 1;
constexpr uint8_t kClassGroupFailed = 3;
constexpr uint8_t kClassNotRegistered = 4;
constexpr uint8_t kClassLookupFailed = 5;
constexpr uint8_t kClassRefused = 6;
constexpr uint8_t kClassExpired = 17;
constexpr uint8_t kClassBreakViolation = 19;
constexpr uint8_t kClassOnLeave = 20;
constexpr uint8_t kClassRestricted = 28;
constexpr uint8_t kClassGroupOutsideWindow = 29;

// Item tags.
constexpr uint8_t kTagA2 = 0xA2;           // one byte, not kept
constexpr uint8_t kTagLookupKey = 0xA4;    // one byte
constexpr uint8_t kTagCard = 0xA5;         // 25 bytes
constexpr uint8_t kTagExtraData = 0xA6;    // 10 bytes
constexpr uint8_t kTagFA = 0xFA;           // one byte
constexpr uint8_t kTagVehicle = 0xFB;      // 6 packed bytes
constexpr uint8_t kTagEnd = 0xFF;          // ends the items
constexpr uint8_t kActionVehicleB0 = 0xB0; // the two vehicle item tags of "W"
constexpr uint8_t kActionVehicleFC = 0xFC;
constexpr size_t kCardSize = 25;           // 10 bytes, 1 byte, 14 bytes
constexpr size_t kExtraDataSize = 10;
constexpr size_t kFieldSize = 4;           // the 4-byte field of "W" and "O"
constexpr size_t kPositionSize = 18;       // 17 characters and one binary byte

// Vehicle item of a "W": tag B0h or FCh and 12 digits as 6 packed bytes.
struct VehicleItem {
    uint8_t tag = kActionVehicleB0;
    uint64_t id = 0;  // at most 12 decimal digits
};

struct ActionOptions {
    uint8_t event_class = kClassGranted;  // 0-127
    Direction direction = Direction::entry;
    std::optional<EventTime> time;        // nullopt: the local time now
    uint8_t area_level = 0x99;            // sent as it is: two packed digits, 99h none
    uint8_t sub_code = 0;                 // 0-63
    std::optional<uint8_t> extra;         // byte 9; needed when anything follows
    std::optional<std::string> field;     // 4 bytes
    std::optional<VehicleItem> vehicle;
    std::optional<std::string> position;  // 18 bytes
};

// "W" body: "W", class | exit bit 7, hour, minute, day, month, year (packed),
// the area level, the sub-code, then the optional extra byte and after it one
// of: the 4-byte field (14 bytes in all), the vehicle item (17), the position
// field (28), the position field and the 4-byte field (32). Throws
// std::invalid_argument for a value or a combination the layout cannot carry
// (a field without the extra byte, the vehicle with another field, a position
// field the server would read as a vehicle item).
std::string action_body(const ActionOptions& options);

// Checks a terminal applied before a registration notice (flags B of "I").
constexpr uint8_t kCheckAreaLevel = 0x01;
constexpr uint8_t kCheckLeave = 0x02;
constexpr uint8_t kCheckValidity = 0x04;
constexpr uint8_t kCheckGroups = 0x08;
constexpr uint8_t kCheckWindow = 0x10;
constexpr uint8_t kCheckRestriction = 0x20;
constexpr uint8_t kCheckAreaUpdate = 0x40;
constexpr uint8_t kCheckGroupWindow = 0x80;

struct NoticeOptions {
    uint64_t matricula = 0;               // at most 12 decimal digits
    std::optional<unsigned> weekday;      // as in BadgeOptions
    bool wants_password = false;          // the typed password is sent
    bool break_check = false;
    bool function_check = false;
    Direction direction = Direction::entry;
    bool fingerprint = false;
    uint8_t checks = 0;                   // flags B: kCheck* bits
    std::optional<EventTime> time;        // nullopt: the local time now
    uint8_t function_key = 0xFF;          // FFh none
    uint8_t terminal_level = 0;           // binary
    uint8_t sub_code = 0;                 // byte 16, sent whole
    unsigned password = 0;                // six digits; sent only with wants_password
    bool tag_a2 = false;
    std::optional<uint8_t> tag_fa;
    std::optional<uint64_t> vehicle;      // FBh item, 12 digits
    std::string items;                    // raw, after the items above
};

// "I" body: "I", the matricula (6 packed bytes), flags A (bits 0-2 weekday,
// 3 wants_password, 4 break_check, 5 function_check, 6 direction,
// 7 fingerprint), flags B, the event time (5 packed bytes), the function key,
// the terminal level, the sub-code, the typed password as 3 packed bytes when
// wants_password (items then start at 20, else at 17), then the items A2h,
// FAh, FBh in that order and `items`. Throws std::invalid_argument for a value
// the layout cannot carry.
std::string notice_body(const NoticeOptions& options);

struct OfflineOptions {
    uint64_t matricula = 0;
    std::optional<EventTime> time;        // nullopt: the local time now
    uint8_t event_class = kClassGranted;  // 0-127
    Direction direction = Direction::entry;
    uint8_t sub_code = 0;                 // 0-63
    uint8_t extra = 0;                    // byte 14, the area level byte
    bool tag_a2 = false;
    std::optional<uint8_t> lookup_key;    // A4h
    std::optional<std::string> card;      // A5h, 25 bytes
    std::optional<std::string> extra_data;  // A6h, 10 bytes
    std::optional<uint8_t> tag_fa;
    std::optional<uint64_t> vehicle;      // FBh, 12 digits
    bool end_mark = false;                // FFh after the items
    std::optional<std::string> field;     // trailing 4 bytes
    std::optional<std::string> position;  // trailing 18 bytes
};

// "O" body: "O", the matricula, hour, minute, day, month, year (packed),
// class | direction bit 7, the sub-code, the extra byte, then the items A2h,
// A4h, A5h, A6h, FAh, FBh, FFh in that order and the trailing field (4 or 18
// bytes, not both). The server takes the rest of the body as the trailing
// field where it meets a byte that is not an item tag, so its first byte must
// not be one. Throws std::invalid_argument for what the layout cannot carry.
std::string offline_body(const OfflineOptions& options);

// Body of the request for the third template set: the action character alone.
std::string third_set_request_body();

// "Z": a type-2 frame whose body is "Z" alone.
bool is_ack_z(const Frame& frame);

constexpr uint8_t kAckTemplateCaptured = 0x02;  // in the flags byte of "J"

// The acknowledgement "J" of a registration notice.
struct NoticeAck {
    uint8_t access_code = 0;
    uint8_t flags = 0;                     // bit 1: a template was captured
    uint8_t message_flag = 0;              // 1: the 32-byte message follows
    std::optional<std::string> message;    // 32 bytes
    std::optional<std::string> matricula;  // 12 digit characters, with the template bit
    // Every field the flags announce was there and nothing followed.
    bool complete = false;
    std::string raw;  // the whole body

    bool template_captured() const { return (flags & kAckTemplateCaptured) != 0; }
    bool operator==(const NoticeAck&) const = default;
};

// The fields of a "J" (a type-2 frame of at least 4 bytes starting with "J");
// nullopt for any other frame. Optional fields are read while the body lasts.
std::optional<NoticeAck> decode_ack_j(const Frame& frame);

// ---- emergency alarm and input states -------------------------------------------

constexpr char kAlarmAction = 'E';   // terminal -> server: emergency alarm, never answered
constexpr char kInputAction = 'F';   // terminal -> server: state of the 24 inputs, answered by "Z"
constexpr uint8_t kTagInputExtension = 0xC0;  // "F" long form: one extension byte

struct AlarmOptions {
    uint8_t kind = 1;                 // sent as two packed digits: 1-4, anything else is "other"
    uint8_t digit = 0;                // byte 1, its low four bits are recorded
    std::optional<EventTime> time;    // nullopt: the local time now
};

// "E" body (13 bytes): "E", the digit byte, four zero bytes, the kind
// (packed), a zero byte, hour and minute, then day, month and year (packed).
std::string alarm_body(const AlarmOptions& options);

struct InputOptions {
    // Short form: one bit per input, states 0 or 1; long form: three bits per
    // input, states 0-7.
    bool long_form = false;
    std::array<uint8_t, 24> states{};
    std::array<bool, 24> flags{};
    std::optional<EventTime> time;    // nullopt: the local time now
    unsigned second = 0;
    uint8_t status = 0;               // bit 4 a 25th state, bit 0 a 25th flag
    std::optional<uint8_t> extension; // long form: the item C0h and its byte, then FFh
    std::string items;                // long form: raw bytes after the extension
};

// "F" body: "F", the states (3 bytes short, 9 bytes long, input 1 in the most
// significant bits), the flags (3 bytes), day, month, year, hour, minute,
// second (packed), the status byte, and in the long form the items. The short
// form is 14 bytes, the long form 20 and its items. Throws
// std::invalid_argument for a state the form cannot carry or items in the
// short form.
std::string input_body(const InputOptions& options);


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


// ---- the access road ----------------------------------------------------------

// One whole passage on a connected terminal, the way a terminal goes it:
//   online:  "V" -> "Y" -> ("}" -> "Y") -> "W" -> "Z"
//   notice:  "I" -> "J"
//   offline: "O" -> "Z"
enum class Errand : uint8_t { online, notice, offline };

enum class RoadEnd : uint8_t {
    pending,     // under way
    done,        // the closing "Z" or "J" came
    timed_out,   // the passage's time ran out first
    closed,      // the connection ended first
    unexpected,  // the server answered with another frame (PassageResult::unexpected)
    bad_action,  // shape_action made a "W" the layout cannot carry; nothing was sent
};

const char* errand_name(Errand errand);

// The kind of a terminal's next passage under "I" and "O" shares (percent):
// the shares are kept exactly over time by adding each to a credit and
// sending that kind when its credit reaches 100.
struct ErrandMix {
    double notice_credit = 0;
    double offline_credit = 0;
    Errand next(double notice_share, double offline_share);
};
const char* road_end_name(RoadEnd end);

// What a terminal makes of a reply: the class and sub-code of its "W".
struct Decision {
    bool granted = false;
    uint8_t event_class = kClassGranted;
    uint8_t sub_code = 0;
    bool operator==(const Decision&) const = default;
};

// Granted (kClassGranted, sub-code 0: an access event) when the lookup status
// is 0 and the reply shows no failed check; else refused, sub-code 0, with the
// class of the first failed check in this order: lookup status (1 refused,
// 2 not registered, 3 lookup failed), validity, group, time window, break,
// leave, restriction, group window, meal rule (as a time window). No refusal
// pair is an access event.
Decision decide(const AccessReply& reply);

// The "W" a terminal sends after acting on `reply` to `badge`: the decision's
// class and sub-code, the badge's direction and event time (the local time
// now when it has none), and the terminal's area level: 99h when the reply
// says there is no area control, else on entry the person's level + 1 (at
// most 99), on exit the person's level.
ActionOptions action_for(const AccessReply& reply, const BadgeOptions& badge);

struct PassageOptions {
    Errand errand = Errand::online;
    BadgeOptions badge;      // online; an unset time is fixed when the passage starts
    NoticeOptions notice;    // notice
    OfflineOptions offline;  // offline
    // Online: changes the "W" action_for() proposes; runs on the poller
    // thread and must not call the Road. Empty: the proposal goes out as it is.
    std::function<void(const AccessReply&, ActionOptions&)> shape_action;
    std::optional<size_t> template_size;  // for decoding template sets in "Y"
    // Online: send "}" when the reply offers the third template set, and take
    // the next "Y" as that set before sending "W".
    bool request_third_set = false;
    std::chrono::milliseconds timeout{10000};  // for the whole passage
};

struct PassageResult {
    Errand errand = Errand::online;
    RoadEnd end = RoadEnd::pending;
    std::string sent;                       // body of the first message
    std::optional<AccessReply> reply;       // online: the decoded "Y"
    std::optional<std::string> third_set;   // body of the "Y" that answered "}"
    std::optional<Decision> decision;       // online: decide() on the reply
    std::optional<std::string> action;      // online: the "W" body sent
    std::optional<NoticeAck> notice_ack;    // notice: the decoded "J"
    std::optional<Frame> unexpected;        // what ended it when end is unexpected
    // From sending the first message: to the "Y" (online), and to the closing
    // "Z" or "J"; zero until they came.
    std::chrono::steady_clock::duration to_reply{};
    std::chrono::steady_clock::duration to_ack{};
};

// Runs passages on one terminal, one at a time, without a thread of its own:
// it takes the terminal's "Y", "Z" and "J" with per-terminal responders that
// advance the passage on the fleet's poller. A "Y", "Z" or "J" that comes
// while no passage waits for it is left queued on the terminal and counted.
// A passage ends when its answer comes, or in expire() or wait() when its time
// is up or the connection has closed.
class Road {
public:
    using Done = std::function<void(const PassageResult&)>;

    explicit Road(Terminal& terminal);
    // Gives the three actions back to the fleet's responders; waits for a
    // callback that is running.
    ~Road();
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    Terminal& terminal() const { return terminal_; }

    // Sends the first message of a passage. False (and `done` is not called)
    // while another passage is under way or when the send fails. Otherwise
    // `done` runs once with the result: on the poller thread when the answer
    // comes (it must not block), or in the thread calling expire() or wait().
    // Throws std::invalid_argument as the body builders do.
    bool start(PassageOptions options, Done done = {});
    // Ends the passage under way as timed_out when `now` is past its deadline,
    // as closed when the connection has ended. For loops that drive many roads.
    void expire(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    bool busy() const;
    // Blocks until the passage under way has ended and its callback has
    // returned, and returns its result (the last result when none is under
    // way). A passage the callback starts is waited for too.
    PassageResult wait();
    // start() and wait(); a passage that cannot start ends as closed, or
    // std::logic_error when another one is under way.
    PassageResult run(PassageOptions options);
    // "Y", "Z" and "J" that came with no passage waiting for them.
    uint64_t strays() const;

private:
    struct State;  // shared with the responders
    Terminal& terminal_;
    std::shared_ptr<State> state_;
};

// ---- pending lists and the terminal's list messages ----------------------------

constexpr char kListAction = 'l';     // server -> terminal: a list; terminal -> server: its answer

// One entry of a list frame. Online: serial, identifier, expiry. Offline:
// serial, field code, identifier, 5 value bytes. Cleaning: serial,
// identifier, update flag.
struct ListEntry {
    uint32_t serial = 0;
    std::string identifier;   // 14 digit characters (the 7 BCD bytes read back)
    uint8_t extra = 0;        // expiry, field code or update flag
    std::string value;        // offline: the 5 value bytes
    bool operator==(const ListEntry&) const = default;
};

struct ListFrame {
    uint8_t selector = 0;     // 0 offline, 1 online, 2 cleaning
    std::vector<ListEntry> entries;
};

// Decodes an "l" frame from the server; nullopt when it is not one or its
// length is not 2 + entry size x count.
std::optional<ListFrame> decode_list_frame(const Frame& frame);

// The terminal's answer to a list: "l", the selector, the load result,
// free entries (big-endian) and, when given, the second free count.
std::string list_answer(uint8_t selector, uint8_t result, uint16_t free,
                        std::optional<uint16_t> free_aux = std::nullopt);

// What a terminal keeps of the lists it was sent, and how it answers them.
class ListStore {
public:
    uint8_t result = '0';           // load result sent back ('0' loaded)
    uint16_t free_entries = 500;
    uint16_t free_aux = 300;        // cleaning answers only
    std::optional<std::string> answer_override;  // sent instead of the answer when set
    bool silent = false;            // take lists without answering

    // Responder for "l": stores the entries and answers.
    bool answer(Terminal& terminal, const Frame& frame);
    std::vector<ListFrame> received() const;
    size_t count() const;

private:
    mutable std::mutex mu_;
    std::vector<ListFrame> lists_;
};

// "7": free list space, body "7", free (big-endian) and, when given, the
// second count.
std::string free_space_body(uint16_t free, std::optional<uint16_t> free_aux = std::nullopt);
// "8": a person's text message; bit 0 of byte 7 asks for it.
std::string message_request_body(uint64_t matricula, bool ask);
// "G": the pending update of the record with this identifier (14 digits,
// packed) and serial number; byte 12 the event flag when given.
std::string update_request_body(std::string_view identifier14, uint32_t serial,
                                std::optional<uint8_t> event = std::nullopt);
// "H": the terminal's confirmation of an update.
std::string update_confirm_body(uint8_t result, uint16_t free, uint16_t free_off);

// The server's "G" reply: found (new identifier, presence bitmap, field
// bytes) or not ("SEMPENDENCIA").
struct UpdateReply {
    bool found = false;
    uint32_t serial = 0;
    std::string new_identifier;   // 14 hexadecimal characters
    std::string bitmap;           // 9 bytes
    std::string fields;           // field bytes
};
std::optional<UpdateReply> decode_update_reply(const Frame& frame);

// ---- fingerprint samples --------------------------------------------------------

constexpr uint8_t kTagFingerprint = 0xFD;  // 2-byte length (high first), then the sample
constexpr size_t kMaxFingerprintSample = 1021;

// The FDh item of a "V" carrying a fingerprint sample instead of (or beside) a
// badge number. Throws std::invalid_argument for an empty sample or one longer
// than kMaxFingerprintSample.
std::string fingerprint_item(std::string_view sample);

// What a "Y" says about a presented fingerprint.
enum class FingerOutcome : uint8_t {
    not_identified,  // status 32h with status 2 bit 3: the recognition server did not identify it
    not_sent,        // status 32h with byte 6 = 80h: the sample never reached the recognition server
    looked_up,       // any other reply: the identified person was looked up
};
const char* finger_outcome_name(FingerOutcome outcome);
FingerOutcome finger_outcome(const AccessReply& reply);

// ---- benefit terminals ---------------------------------------------------------

// The "Y" a benefit terminal (type "5") gets: "Y", the status byte 30h + 8
// (minimum time between uses not reached) + 4 (credit exhausted) + the result
// (0 granted, 2 not in the benefit list, 3 the consult failed), then 80h 00h
// 00h 90h. Its road is the online one ("V", "Y", "W", "Z"); decide() refuses
// an exhausted credit (the status bit of a time window) and a person not in
// the list.
struct BenefitReply {
    uint8_t status = 0;
    unsigned result() const { return status & 3u; }
    bool exhausted() const { return (status & 4) != 0; }
    bool minimum_time() const { return (status & 8) != 0; }
    bool operator==(const BenefitReply&) const = default;
};
// nullopt for any other frame (another length, another tail, a status byte
// outside 30h-3Fh).
std::optional<BenefitReply> decode_benefit_reply(const Frame& frame);
std::optional<BenefitReply> decode_benefit_reply(std::string_view body);

// ---- fingerprint templates ----------------------------------------------------

constexpr char kTemplateAction = 'T';         // terminal -> server: a template it enrolled
constexpr char kTemplateRequestAction = 'y';  // terminal -> server and the server's reply
constexpr char kTemplateLoadAction = 't';     // server -> terminal: a template load command
constexpr uint8_t kKeyTypeTag = 0xA4;

// Template size of a "T" and the position of its key-type tag for a template
// technology character ("1" handkey 9/329, "2" "3" veri 348/357, "4" "5"
// omok 413/422, "6" "7" sagem 320/422, "8" tsi1 384/422); nullopt for none.
struct RegistrationLayout {
    size_t size = 0;
    size_t tag_position = 0;
};
std::optional<RegistrationLayout> registration_layout(char technology);
// Synthetic template bytes (not a fingerprint): size bytes from seed.
std::string synthetic_template(size_t size, uint32_t seed);

// "T" body: "T", the matricula (6 packed bytes), a spare byte, the template
// type (0 titular, 1 alternate, 2 duress), the template bytes as given, and,
// with a key type, zero bytes up to tag_position, A4h and the key type.
// Throws std::invalid_argument when the template reaches past tag_position.
struct TemplateRegistration {
    uint64_t matricula = 0;
    uint8_t template_type = 0;
    std::string templ;
    std::optional<uint8_t> key_type;
    size_t tag_position = 0;
};
std::string template_registration_body(const TemplateRegistration& registration);
// "y" body: "y", the matricula, the request byte (bits 0-1: 1 the alternate,
// 2 the titular, 3 both; bit 2 the message).
std::string template_request_body(uint64_t matricula, uint8_t request);

// The server's "y" reply, templates of template_size bytes each.
struct TemplateReply {
    uint8_t status = 0;
    std::optional<std::string> first;    // status 1: the alternate; 2, 3: the titular
    std::optional<std::string> second;   // status 3: the alternate
    std::optional<std::string> message;  // 32 bytes with status bit 2
    bool complete = false;               // exactly the announced length
};
std::optional<TemplateReply> decode_template_reply(const Frame& frame, size_t template_size);

// The templates a simulated terminal was given, by the 12 matricula digits
// and the template index (0 titular, 1 alternate, 2 duress): what the "t" load
// commands carried (answered "t" 00h) and what "y" replies brought.
class TemplateStore {
public:
    explicit TemplateStore(size_t template_size) : size_(template_size) {}
    uint8_t result = 0;   // answer byte of the "t" load commands (0 loaded)
    // Responder for "t": keeps the templates and answers.
    bool answer(Terminal& terminal, const Frame& frame);
    // Keeps the templates of a "y" reply to the request for matricula.
    void keep_reply(uint64_t matricula, uint8_t request, const TemplateReply& reply);
    std::optional<std::string> get(const std::string& matricula12, uint8_t index) const;
    size_t loads() const;  // "t" commands taken
private:
    size_t size_;
    mutable std::mutex mu_;
    std::map<std::pair<std::string, uint8_t>, std::string> templates_;
    size_t loads_ = 0;
};

// ---- smartcards ---------------------------------------------------------------

constexpr char kCardPassageAction = 'K';  // terminal -> server: a passage read from a card
constexpr char kCardReportAction = 'L';   // terminal -> server: a card's pending data cleaned/updated/expired
constexpr char kCardUpdateAction = 'u';   // server -> terminal: a card update opens (66)
constexpr char kCardBlockAction = 'v';    // server -> terminal: a field block, or the update's end
constexpr char kCardIdAction = 'o';       // server -> terminal: a card identifier (67)

// "K" body (21 bytes and the items): "K", class | exit bit 7, hour, minute,
// second, day, month, year (packed), the counter (packed), sub-code, byte 10,
// the second at 4 (also read as tag_fa), the matricula
// at 11 (6 packed bytes), 99h at 17 for a benefit terminal or the meal band,
// value 18, status 19 (1 asks the server to look the person up first), value
// 20, then the items.
struct CardPassageOptions {
    uint64_t matricula = 0;               // at most 12 decimal digits
    uint8_t event_class = kClassGranted;  // 0-127
    uint8_t sub_code = 0;                 // 0-63
    Direction direction = Direction::entry;
    EventTime time;                       // hour, minute, day, month, year
    unsigned second = 0;
    unsigned counter = 0;                 // 0-99, sent packed
    uint8_t extra = 0;                    // byte 10
    uint8_t meal_band = 0;                // byte 17
    uint8_t value18 = 0;
    uint8_t status = 0;                   // byte 19
    uint8_t value20 = 0;
    std::string items;                    // raw, from byte 21
    bool raw_date = false;                // send `date_bytes` instead of the packed date
    std::array<uint8_t, 3> date_bytes{};
};
std::string card_passage_body(const CardPassageOptions& options);

// "L" body: "L", the card identifier (14 digits as 7 packed bytes), the serial
// number (big-endian), date (day, month, year) and time (hour, minute),
// packed; then, when given, the expiry byte and the free count (big-endian).
struct CardReportOptions {
    std::string identifier = "00000000000000";
    uint32_t serial = 0;
    EventTime time;
    std::optional<uint8_t> expiry;
    std::optional<uint16_t> free;
};
std::string card_report_body(const CardReportOptions& options);

// The cards a terminal keeps, by identifier (14 digits): the bytes of each
// field written to it, and what the commands 66 and 67 did. As a responder
// for "u", "v" and "o" it answers like a terminal: "Z" for the opening and
// every field block, "u" and a zero byte once the closing frame came (the
// blocks are then written to the card), "o" and a zero byte for an
// identifier. A field block's bytes are read in the order of the presence
// bitmap's bits (fields 1-12, 80, 81, 69, 13-68).
class CardStore {
public:
    bool ack_blocks = true;      // false: take blocks without answering
    bool answer_closing = true;  // false: no answer to the closing frame

    bool answer(Terminal& terminal, const Frame& frame);
    // The bytes of a field on a card; nullopt when never written.
    std::optional<std::string> field(const std::string& identifier, int number) const;
    uint32_t serial(const std::string& identifier) const;
    // Identifiers received with "o", in order.
    std::vector<std::string> identifiers() const;
    // Frames of each kind received.
    size_t openings() const;
    size_t blocks() const;
    size_t closings() const;

private:
    struct Card {
        uint32_t serial = 0;
        std::map<int, std::string> fields;
    };
    mutable std::mutex mu_;
    std::map<std::string, Card> cards_;
    std::vector<std::pair<std::string, Card>> staged_;  // blocks of the update under way
    std::vector<std::string> identifiers_;
    size_t openings_ = 0, blocks_ = 0, closings_ = 0;
};

// Size on the card of field 0-81; 0 for another number.
size_t card_field_size(int number);

}  // namespace tarvo::sim

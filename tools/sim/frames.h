// Kelvo frames: the envelope, the frame types and the action characters the
// simulator speaks, the frame builders and the reassembly of a byte stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tarvo::sim

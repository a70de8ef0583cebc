/*
 * Runs a fleet of simulated terminals over TCP, along with the messages they exchange. Fleet owns
 * one epoll instance and a poller thread. Each Terminal registers its non-blocking socket there
 * under a key made of its index and connection generation. run hands events to handle_events,
 * which flushes pending output, reads, decodes frames and passes each to deliver; there a
 * responder may take the frame, or it joins the queue searched by wait_frame. Road drives one
 * passage at a time through responders it installs. The remaining functions build and decode
 * message bodies, lists, templates and smartcard updates.
 */
#include "sim/kelvo_sim.h"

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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tarvo::sim {

namespace {

// Epoll key of the eventfd. run stops as soon as an event carries this key.
constexpr uint64_t kWakeKey = std::numeric_limits<uint64_t>::max();
// Reads per readiness event, so that one busy terminal cannot hold up the rest.
constexpr int kReadsPerEvent = 16;

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

// ---- frames -----------------------------------------------------------------

FramePredicate any_frame() {
    // Matches any frame, so wait_frame with it returns the oldest queued frame.
    return [](const Frame&) { return true; };
}

FramePredicate of_type(uint8_t type) {
    return [type](const Frame& f) { return f.type == type; };
}

FramePredicate with_action(char action) {
    // Only type-2 frames with a nonempty body can match an action.
    return [action](const Frame& f) { return f.type == kText && !f.body.empty() && f.body[0] == action; };
}

bool is_welcome(const Frame& frame) {
    // Exactly the welcome text followed by one zero byte.
    return frame.type == kText && frame.body.size() == kWelcomeText.size() + 1 &&
           frame.body.compare(0, kWelcomeText.size(), kWelcomeText) == 0 && frame.body.back() == '\0';
}

std::string frame_header(uint8_t type, uint16_t length) {
    std::string h(kHeaderSize, '\0');
    h[0] = static_cast<char>(kSignature);
    h[2] = static_cast<char>(length & 0xFF);
    h[3] = static_cast<char>(length >> 8);
    h[4] = static_cast<char>(type);
    return h;
}

std::string encode_frame(uint8_t type, std::string_view body) {
    // Body limit 65535 − 6, so the total still fits the 16-bit length field.
    if (body.size() > std::numeric_limits<uint16_t>::max() - kHeaderSize) {
        throw std::length_error("frame body does not fit the 16-bit length");
    }
    std::string frame = frame_header(type, static_cast<uint16_t>(body.size() + kHeaderSize));
    frame.append(body);
    return frame;
}

std::string hello_body(std::string_view address, std::string_view prefix) {
    // The prefix is not length-checked; the caller keeps it at 7 characters so the address starts
    // at character 8.
    std::string body(prefix);
    body.append(address);
    body.push_back('\0');
    return body;
}

std::string startup_answer(std::optional<uint16_t> capability) {
    std::string body(1, kStartupAction);
    if (capability) {
        // Capability word high byte first: 0001h gives "." 00h 01h.
        body.push_back(static_cast<char>(*capability >> 8));
        body.push_back(static_cast<char>(*capability & 0xFF));
    }
    return body;
}

std::optional<std::string> offset_address(std::string_view first, uint32_t n) {
    in_addr a{};
    if (inet_pton(AF_INET, std::string(first).c_str(), &a) != 1) return std::nullopt;
    uint64_t value = uint64_t{ntohl(a.s_addr)} + n;
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    a.s_addr = htonl(static_cast<uint32_t>(value));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return std::string(text);
}

std::string printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        // Only 20h-7Eh pass through; a tab becomes \x09.
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            out += esc;
        }
    }
    return out;
}

std::string loopback_source(size_t index) {
    // 250 per third group and 256 groups per second group: 64000 per 127.N.
    return "127." + std::to_string(1 + index / 64000) + "." + std::to_string(index / 250 % 256) + "." +
           std::to_string(index % 250 + 1);
}

// ---- badge message and access reply -------------------------------------------

namespace {

char packed_pair(unsigned value, const char* what) {
    // Tens go in the high nibble: 47 becomes 47h.
    if (value > 99) throw std::invalid_argument(std::string(what) + " does not fit two digits");
    return static_cast<char>(value / 10 << 4 | value % 10);
}

// `value` as `bytes` packed bytes, two decimal digits each, high digits first.
std::string packed_number(uint64_t value, size_t bytes, const char* what) {
    // Bytes are filled from the last one back. 123456 in 3 bytes gives 12h 34h 56h. 1234567 leaves
    // 1 after the loop and throws.
    std::string packed(bytes, '\0');
    for (size_t i = bytes; i-- > 0; value /= 100) packed[i] = packed_pair(static_cast<unsigned>(value % 100), what);
    if (value != 0) {
        throw std::invalid_argument(std::string(what) + " has more than " + std::to_string(2 * bytes) + " digits");
    }
    return packed;
}

EventTime time_or_now(const std::optional<EventTime>& time) {
    // Reads the clock on each call, so two bodies built without a time can differ. Road::start
    // fills the times first.
    return time ? *time : local_event_time(std::time(nullptr));
}

// Hour, minute, day, month, year as five packed bytes.
void append_time(std::string& body, const EventTime& t) {
    // Order is hour, minute, day, month, year; the "I" and card messages use other orders.
    body += packed_pair(t.hour, "hour");
    body += packed_pair(t.minute, "minute");
    body += packed_pair(t.day, "day");
    body += packed_pair(t.month, "month");
    body += packed_pair(t.year, "year");
}

char class_byte(uint8_t event_class, Direction direction) {
    if (event_class > 0x7F) throw std::invalid_argument("event class above 127");
    // The direction goes in bit 7 and the class in bits 0-6: class 16 on exit gives 90h.
    return static_cast<char>(event_class | (direction == Direction::exit ? 0x80u : 0u));
}

char sub_code_byte(uint8_t sub_code) {
    // Sub-codes 0-63 fit six bits.
    if (sub_code > 0x3F) throw std::invalid_argument("sub-code above 63");
    return static_cast<char>(sub_code);
}

void check_size(const std::optional<std::string>& field, size_t size, const char* what) {
    // An absent field passes; only a present field of the wrong size throws.
    if (field && field->size() != size) {
        throw std::invalid_argument(std::string(what) + " must have " + std::to_string(size) + " bytes");
    }
}

// Each nibble as one uppercase hexadecimal character, the way the server turns
// packed bytes into text.
std::string packed_text(std::string_view bytes) {
    // Nibbles above 9 come out as letters: 12h 3Fh gives "123F".
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 0x0F];
    }
    return out;
}

unsigned weekday_of(const EventTime& t) {
    using namespace std::chrono;
    // The two-digit year is read as 2000 plus the year. An invalid date such as month 13 or 30
    // February gives 0, which person_flags accepts.
    const year_month_day date{year{2000 + static_cast<int>(t.year)}, month{t.month}, day{t.day}};
    if (!date.ok()) return 0;
    // Sunday gives 1 and Saturday gives 7.
    return weekday{sys_days{date}}.c_encoding() + 1;  // c_encoding: 0 = Sunday
}

}  // namespace

EventTime local_event_time(std::time_t when) {
    std::tm tm{};
    // tm_mon counts from 0 and tm_year from 1900; % 100 keeps the last two digits of the year.
    localtime_r(&when, &tm);
    return EventTime{static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                     static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_mon + 1),
                     static_cast<unsigned>(tm.tm_year % 100)};
}

namespace {

// The flags byte of "V" and "I": weekday in bits 0-2, bit 5 is the template
// flag in "V" and the function check in "I".
char person_flags(const std::optional<unsigned>& weekday_option, const EventTime& t, bool wants_password,
                  bool break_check, bool bit5, Direction direction, bool fingerprint) {
    // A given weekday overrides the one computed from the date; 0-7 fit bits 0-2.
    const unsigned weekday = weekday_option ? *weekday_option : weekday_of(t);
    if (weekday > 7) throw std::invalid_argument("weekday outside 0-7");
    // Bit 3 is the password, bit 4 the break check, bit 5 the caller's bit, bit 6 exit and bit 7
    // fingerprint. Weekday 3 with exit and fingerprint gives C3h.
    return static_cast<char>(weekday | (wants_password ? 0x08u : 0u) | (break_check ? 0x10u : 0u) |
                             (bit5 ? 0x20u : 0u) | (direction == Direction::exit ? 0x40u : 0u) |
                             (fingerprint ? 0x80u : 0u));
}

void append_byte_item(std::string& body, uint8_t tag, uint8_t value) {
    body += static_cast<char>(tag);
    body += static_cast<char>(value);
}

void append_vehicle(std::string& body, uint8_t tag, uint64_t id) {
    body += static_cast<char>(tag);
    // Vehicle identifications above 12 digits throw.
    body += packed_number(id, 6, "vehicle identification");
}

}  // namespace

std::string badge_body(const BadgeOptions& o) {
    // Layout: "V", 6 matricula bytes, the flags byte and 5 time bytes make 13 fixed bytes; the
    // items follow unchecked.
    const EventTime t = time_or_now(o.time);
    std::string body(1, kBadgeAction);
    body += packed_number(o.matricula, 6, "matricula");
    body += person_flags(o.weekday, t, o.wants_password, o.break_check, o.template_flag, o.direction, o.fingerprint);
    append_time(body, t);
    body += o.items;
    return body;
}

std::string action_body(const ActionOptions& o) {
    // The checks run before anything is built, so an invalid combination throws without producing
    // a body.
    check_size(o.field, kFieldSize, "the 4-byte field");
    check_size(o.position, kPositionSize, "the position field");
    // The extra byte must precede any trailing field. The vehicle item excludes the other fields,
    // and a position whose first byte is B0h or FCh would be taken for a vehicle item by a reader.
    if ((o.field || o.vehicle || o.position) && !o.extra) {
        throw std::invalid_argument("a field after byte 9 needs the extra byte before it");
    }
    if (o.vehicle && (o.field || o.position)) {
        throw std::invalid_argument("the vehicle item goes alone after the extra byte");
    }
    if (o.vehicle && o.vehicle->tag != kActionVehicleB0 && o.vehicle->tag != kActionVehicleFC) {
        throw std::invalid_argument("the vehicle item tag is B0h or FCh");
    }
    if (o.position) {
        const auto first = static_cast<uint8_t>((*o.position)[0]);
        if (first == kActionVehicleB0 || first == kActionVehicleFC) {
            throw std::invalid_argument("a position field starting with B0h or FCh reads as a vehicle item");
        }
    }
    const EventTime t = time_or_now(o.time);
    // Fixed part: "W", class, 5 time bytes, area level and sub-code, 9 bytes. Then come the extra
    // byte, the vehicle or the position, and the 4-byte field.
    std::string body(1, kActionReport);
    body += class_byte(o.event_class, o.direction);
    append_time(body, t);
    body += static_cast<char>(o.area_level);
    body += sub_code_byte(o.sub_code);
    if (o.extra) body += static_cast<char>(*o.extra);
    if (o.vehicle) append_vehicle(body, o.vehicle->tag, o.vehicle->id);
    if (o.position) body += *o.position;
    if (o.field) body += *o.field;
    return body;
}

std::string notice_body(const NoticeOptions& o) {
    // "I" keeps the "V" header but inserts the checks byte between the flags and the time.
    const EventTime t = time_or_now(o.time);
    std::string body(1, kNoticeAction);
    body += packed_number(o.matricula, 6, "matricula");
    body += person_flags(o.weekday, t, o.wants_password, o.break_check, o.function_check, o.direction, o.fingerprint);
    body += static_cast<char>(o.checks);
    append_time(body, t);
    body += static_cast<char>(o.function_key);
    body += static_cast<char>(o.terminal_level);
    body += static_cast<char>(o.sub_code);
    // The password is sent only with wants_password, as 3 packed bytes (6 digits).
    if (o.wants_password) body += packed_number(o.password, 3, "password");
    if (o.tag_a2) append_byte_item(body, kTagA2, 0);
    if (o.tag_fa) append_byte_item(body, kTagFA, *o.tag_fa);
    if (o.vehicle) append_vehicle(body, kTagVehicle, *o.vehicle);
    body += o.items;
    return body;
}

std::string offline_body(const OfflineOptions& o) {
    // All "O" checks run before building, so invalid options throw without producing a body.
    check_size(o.card, kCardSize, "the card data");
    check_size(o.extra_data, kExtraDataSize, "the extra data");
    check_size(o.field, kFieldSize, "the 4-byte field");
    check_size(o.position, kPositionSize, "the position field");
    // At most one trailing field is allowed, and its first byte must not be an item tag, or a
    // reader would parse it as one more item.
    if (o.field && o.position) throw std::invalid_argument("one trailing field at most");
    // Picks the field if present, otherwise the position.
    if (const std::optional<std::string>& trailing = o.field ? o.field : o.position) {
        switch (static_cast<uint8_t>((*trailing)[0])) {
            case kTagA2: case kTagLookupKey: case kTagCard: case kTagExtraData: case kTagFA: case kTagVehicle:
            case kTagEnd:
                throw std::invalid_argument("a trailing field starting with an item tag reads as an item");
            default: break;
        }
    }
    const EventTime t = time_or_now(o.time);
    std::string body(1, kOfflineAction);
    body += packed_number(o.matricula, 6, "matricula");
    append_time(body, t);
    body += class_byte(o.event_class, o.direction);
    body += sub_code_byte(o.sub_code);
    body += static_cast<char>(o.extra);
    if (o.tag_a2) append_byte_item(body, kTagA2, 0);
    if (o.lookup_key) append_byte_item(body, kTagLookupKey, *o.lookup_key);
    // The card item is A5h plus the 25 card bytes, unlike the two-byte items.
    if (o.card) body += static_cast<char>(kTagCard) + *o.card;
    if (o.extra_data) body += static_cast<char>(kTagExtraData) + *o.extra_data;
    if (o.tag_fa) append_byte_item(body, kTagFA, *o.tag_fa);
    if (o.vehicle) append_vehicle(body, kTagVehicle, *o.vehicle);
    // The FFh end mark is optional and, when present, comes before the trailing field.
    if (o.end_mark) body += static_cast<char>(kTagEnd);
    if (o.field) body += *o.field;
    if (o.position) body += *o.position;
    return body;
}

std::string third_set_request_body() { return std::string(1, kThirdSetAction); }

std::string alarm_body(const AlarmOptions& o) {
    // Layout: action, digit, four zero bytes, kind as a packed pair, a zero byte, then hour,
    // minute, day, month, year. A kind above 99 throws.
    const EventTime t = time_or_now(o.time);
    std::string body(1, kAlarmAction);
    body += static_cast<char>(o.digit);
    body += std::string(4, '\0');
    body += packed_pair(o.kind, "alarm kind");
    body += '\0';
    body += packed_pair(t.hour, "hour");
    body += packed_pair(t.minute, "minute");
    body += packed_pair(t.day, "day");
    body += packed_pair(t.month, "month");
    body += packed_pair(t.year, "year");
    return body;
}

std::string input_body(const InputOptions& o) {
    // Bits per input state: 1 in the short form, 3 in the long form; 24 inputs fill 3 or 9 bytes.
    const unsigned bits = o.long_form ? 3 : 1;
    if (!o.long_form && (o.extension || !o.items.empty())) {
        throw std::invalid_argument("the short form carries no items");
    }
    std::string states(o.long_form ? 9 : 3, '\0');
    std::string flags(3, '\0');
    for (size_t i = 0; i < 24; ++i) {
        // A state must fit its width: 0-1 in the short form, 0-7 in the long form.
        if (o.states[i] >> bits != 0) throw std::invalid_argument("input state does not fit the form");
        for (unsigned b = 0; b < bits; ++b) {
            const size_t at = i * bits + b;
            // Bits run from the high bit of each byte, high state bit first. In the long form,
            // input 1 with state 5 (101b) sets bit offsets 3 and 5, so states[0] becomes 14h.
            if (o.states[i] >> (bits - 1 - b) & 1) states[at / 8] = static_cast<char>(states[at / 8] | 0x80 >> at % 8);
        }
        // One flag bit per input, from the high bit of each byte.
        if (o.flags[i]) flags[i / 8] = static_cast<char>(flags[i / 8] | 0x80 >> i % 8);
    }
    const EventTime t = time_or_now(o.time);
    std::string body(1, kInputAction);
    body += states;
    body += flags;
    // Date comes before time here, and a packed second follows the minute.
    body += packed_pair(t.day, "day");
    body += packed_pair(t.month, "month");
    body += packed_pair(t.year, "year");
    body += packed_pair(t.hour, "hour");
    body += packed_pair(t.minute, "minute");
    body += packed_pair(o.second, "second");
    body += static_cast<char>(o.status);
    if (o.extension) {
        // Extension item: tag, value, then FFh to end the items.
        body += static_cast<char>(kTagInputExtension);
        body += static_cast<char>(*o.extension);
        body += static_cast<char>(kTagEnd);
    }
    body += o.items;
    return body;
}

// Only a "Z" alone matches; a longer body starting with "Z" does not.
bool is_ack_z(const Frame& frame) { return frame.type == kText && frame.body == std::string_view(&kAckAction, 1); }

std::optional<NoticeAck> decode_ack_j(const Frame& frame) {
    // Fixed part: "J", access code, flags and message flag.
    constexpr size_t kFixed = 4;
    if (frame.type != kText || frame.body.size() < kFixed || frame.body[0] != kNoticeAckAction) return std::nullopt;
    const std::string_view b = frame.body;
    NoticeAck a;
    a.raw = frame.body;
    a.access_code = static_cast<uint8_t>(b[1]);
    a.flags = static_cast<uint8_t>(b[2]);
    a.message_flag = static_cast<uint8_t>(b[3]);
    size_t pos = kFixed;
    auto decode = [&]() -> bool {
        if (a.message_flag == 1) {
            // pos never passes the body size, so the subtraction cannot wrap.
            if (b.size() - pos < kReplyMessageSize) return false;
            a.message = std::string(b.substr(pos, kReplyMessageSize));
            pos += kReplyMessageSize;
        }
        if (a.template_captured()) {
            if (b.size() - pos < 6) return false;
            // The matricula is read as 6 packed bytes and turned into 12 text characters.
            a.matricula = packed_text(b.substr(pos, 6));
            pos += 6;
        }
        return true;
    };
    // complete needs every announced block and no trailing byte. The fields read so far stay set
    // either way.
    a.complete = decode() && pos == b.size();
    return a;
}

std::optional<size_t> template_set_size(char technology) {
    // Size of each template in a "Y" reply by technology. 0 means the reply carries no template
    // bytes; nullopt means an unknown technology.
    switch (technology) {
        case '1': return 9;
        case '2': return 348;
        case '4': case '6': case '8': return 413;
        case '3': case '5': case '7': return 0;
        default: return std::nullopt;
    }
}

std::optional<AccessReply> decode_reply(const Frame& frame, std::optional<size_t> template_size) {
    constexpr size_t kFixed = 5;
    // A wrong type, a wrong action or fewer than 5 bytes give nullopt; anything longer decodes as
    // far as it can.
    if (frame.type != kText || frame.body.size() < kFixed || frame.body[0] != kReplyAction) return std::nullopt;
    const std::string_view b = frame.body;
    AccessReply r;
    r.raw = frame.body;
    r.status1 = static_cast<uint8_t>(b[1]);
    r.status2 = static_cast<uint8_t>(b[2]);
    r.area_level = static_cast<uint8_t>(b[3]);
    r.block_flags = static_cast<uint8_t>(b[4]);

    size_t pos = kFixed;
    // The next n bytes, or nullopt (and the decoding ends) when the body is shorter.
    auto take = [&](size_t n) -> std::optional<std::string_view> {
        if (b.size() - pos < n) return std::nullopt;
        std::string_view field = b.substr(pos, n);
        pos += n;
        return field;
    };
    auto byte = [&]() -> std::optional<uint8_t> {
        std::optional<std::string_view> f = take(1);
        if (!f) return std::nullopt;
        return static_cast<uint8_t>((*f)[0]);
    };
    auto decode = [&]() -> bool {
        // Blocks follow in a fixed order: password, message, templates with their level byte,
        // second flags byte, daily message, final flags.
        if (r.block_flags & kBlockPassword) {
            std::optional<std::string_view> f = take(3);
            if (!f) return false;
            // The 3-byte password becomes 6 text characters.
            r.password = packed_text(*f);
        }
        if (r.block_flags & kBlockMessage) {
            std::optional<std::string_view> f = take(kReplyMessageSize);
            if (!f) return false;
            r.message = std::string(*f);
        }
        if (r.block_flags & (kBlockTemplates1 | kBlockTemplates2)) {
            // Templates are announced, but without a size their length is unknown, so the reply
            // stays incomplete.
            if (!template_size) return false;
            for (auto [bit, field] :
                 {std::pair{kBlockTemplates1, &r.templates1}, std::pair{kBlockTemplates2, &r.templates2}}) {
                if (!(r.block_flags & bit)) continue;
                std::optional<std::string_view> f = take(*template_size);
                if (!f) return false;
                *field = std::string(*f);
            }
            // The template level byte follows the templates.
            if (!(r.template_level = byte())) return false;
        }
        // The second flags byte and the final flags byte are always required. With block flags 0
        // and no daily message, a complete reply has 5 + 2 = 7 bytes.
        if (!(r.block_flags2 = byte())) return false;
        if (*r.block_flags2 & kBlockDailyMessage) {
            std::optional<std::string_view> f = take(kReplyMessageSize);
            if (!f) return false;
            r.daily_message = std::string(*f);
        }
        return (r.final_flags = byte()).has_value();
    };
    // Trailing bytes make the reply incomplete even when every block was read.
    r.complete = decode() && pos == b.size();
    return r;
}

// ---- decoder ----------------------------------------------------------------

void FrameDecoder::feed(std::string_view bytes) {
    // Dropped once the stream is broken.
    if (error_.empty()) buf_.append(bytes);
}

std::optional<Frame> FrameDecoder::next() {
    if (!error_.empty()) return std::nullopt;
    const size_t avail = buf_.size() - pos_;
    if (avail == 0) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    if (p[0] != kSignature) {
        char text[64];
        std::snprintf(text, sizeof text, "bad frame signature 0x%02X", p[0]);
        error_ = text;
        return std::nullopt;
    }
    if (avail < 4) return std::nullopt;
    // The length is little-endian and counts the 6 header bytes.
    const size_t length = p[2] | size_t{p[3]} << 8;
    if (length < kHeaderSize || length > kMaxFrame) {
        error_ = "frame length " + std::to_string(length) + " outside " + std::to_string(kHeaderSize) + ".." +
                 std::to_string(kMaxFrame);
        return std::nullopt;
    }
    if (avail < length) return std::nullopt;
    Frame frame{p[4], buf_.substr(pos_ + kHeaderSize, length - kHeaderSize)};
    pos_ += length;
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ >= 4 * kMaxFrame) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    return frame;
}

void FrameDecoder::reset() {
    buf_.clear();
    pos_ = 0;
    error_.clear();
}

// ---- terminal ---------------------------------------------------------------

bool answer_startup(Terminal& terminal, const Frame&) {
    // With no start-up answer set, the responder declines and the "." frame stays queued.
    std::optional<std::string> body = terminal.startup_answer_body();
    if (!body) return false;
    terminal.send_data(*body);
    return true;
}

bool answer_command(Terminal& terminal, const Frame& command) {
    // Replies of the badge dialogue, and the actions the server takes as
    // terminal data messages or action reports.
    constexpr std::string_view kNotCommands = "YZJ" "789?EFGIKLOTVy" "HW}";
    if (command.type != kText || command.body.empty() || is_welcome(command)) return false;
    const char action = command.action();
    // "." is handled before the list, so it gets the start-up answer and not "OK".
    if (action == kStartupAction) return answer_startup(terminal, command);
    if (kNotCommands.find(action) != std::string_view::npos) return false;
    std::string answer(1, action);
    answer.append(kCommandAnswerSuffix);
    terminal.send_data(answer);
    return true;
}

Terminal::Terminal(Fleet& fleet, size_t index, TerminalOptions options)
    : fleet_(fleet), index_(index), options_(std::move(options)), startup_answer_(options_.startup_answer) {}

Terminal::~Terminal() {
    std::lock_guard lk(mu_);
    close_locked(false);
}

// Index in the high 32 bits, generation in the low 32. run and handle_events use the generation to
// drop events of an earlier socket.
uint64_t Terminal::epoll_key_locked() const { return uint64_t{index_} << 32 | generation_; }

bool Terminal::start_connect(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Resolved before taking mu_, so a slow lookup does not hold up the poller, which locks mu_ in
    // handle_events.
    const int gai = getaddrinfo(host.c_str(), nullptr, &hints, &found);

    std::lock_guard lk(mu_);
    // Clears the previous session completely. The generation bump makes any event or frame of the
    // old socket ignored.
    close_locked(false);
    decoder_.reset();
    queue_.clear();
    out_.clear();
    closed_by_server_ = welcomed_ = startup_requested_ = false;
    protocol_error_.clear();
    last_error_.clear();
    ++generation_;
    // Until the connect is under way the session counts as closed.
    state_ = State::closed;

    if (gai != 0 || found == nullptr) {
        last_error_ = "resolve " + host + ": " + gai_strerror(gai);
        return false;
    }
    sockaddr_in server{};
    // AF_INET in the hints makes the first result an IPv4 sockaddr_in.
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
    // A non-blocking connect may finish at once (as on loopback) or report EINPROGRESS and finish
    // when the socket becomes writable.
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
    // On failure the socket is closed through close_locked, which also sets state_ to closed.
    if (epoll_ctl(fleet_.epoll_fd_, EPOLL_CTL_ADD, fd_, &ev) != 0) {
        last_error_ = errno_text("epoll", errno);
        close_locked(false);
        return false;
    }
    // Wakes wait_connected and wait_closed, whose conditions may now have changed.
    cv_.notify_all();
    return true;
}

bool Terminal::wait_connected(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Returns early only when connecting ends, either connected or closed by an error in
    // handle_events.
    cv_.wait_for(lk, timeout, [&] { return state_ != State::connecting; });
    return state_ == State::connected;
}

bool Terminal::connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
    if (!start_connect(host, port)) return false;
    if (wait_connected(timeout)) return true;
    std::lock_guard lk(mu_);
    // Only a connect still in progress is closed here; an error path has already closed and set
    // last_error_.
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

void Terminal::close_locked(bool by_server) {
    if (fd_ >= 0) {
        epoll_ctl(fleet_.epoll_fd_, EPOLL_CTL_DEL, fd_, nullptr);
        ::close(fd_);
        fd_ = -1;
    }
    // Counted only if open_locked still reports the session open, so a terminal the caller closed
    // is not counted as closed by the server.
    if (by_server && open_locked()) {
        closed_by_server_ = true;
        ++counters_.closed_by_server;
    }
    // A terminal that never connected stays idle.
    if (state_ != State::idle) state_ = State::closed;
    watching_write_ = false;
    // Bytes not yet sent are discarded with the socket.
    out_.clear();
    cv_.notify_all();
}

void Terminal::watch_locked(bool want_write) {
    // Calls epoll_ctl only on a change, and never without a socket.
    if (want_write == watching_write_ || fd_ < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (want_write ? uint32_t{EPOLLOUT} : 0u);
    ev.data.u64 = epoll_key_locked();
    epoll_ctl(fleet_.epoll_fd_, EPOLL_CTL_MOD, fd_, &ev);
    watching_write_ = want_write;
}

void Terminal::flush_locked() {
    while (!out_.empty()) {
        // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE.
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
            // Clearing out_ ends the loop and stops watching for writability.
            out_.clear();
        }
    }
    // Writability is watched only while bytes remain, so the poller is not woken by a socket that
    // is always writable.
    watch_locked(!out_.empty());
}

bool Terminal::send_raw(std::string_view bytes) { return send_bytes(bytes, 0); }

bool Terminal::send_bytes(std::string_view bytes, uint64_t frames) {
    std::lock_guard lk(mu_);
    if (!open_locked()) {
        last_error_ = "send: not connected";
        return false;
    }
    // While connecting, bytes wait in out_ and are flushed when handle_events sees the connect
    // finish. The counters count them when queued, not when sent.
    out_.append(bytes);
    counters_.bytes_out += bytes.size();
    counters_.frames_out += frames;
    if (state_ == State::connected) flush_locked();
    return true;
}

bool Terminal::send_in_pieces(std::string_view bytes, const std::vector<size_t>& cuts,
                              std::chrono::milliseconds pause) {
    // Cuts are absolute offsets, clamped to the size; a cut at or before the last one is skipped.
    // With 10 bytes and cuts {3, 3, 12}, bytes 0-3 and 3-10 go out, then an empty remainder.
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

// Only frames built here count in frames_out; send_raw counts bytes only.
bool Terminal::send_frame(uint8_t type, std::string_view body) { return send_bytes(encode_frame(type, body), 1); }

bool Terminal::send_hello(uint8_t type) { return send_frame(type, hello_body(options_.address, options_.hello_prefix)); }

bool Terminal::send_data(std::string_view body) { return send_frame(kData, body); }

void Terminal::handle_events(uint32_t generation, uint32_t events) {
    std::vector<Frame> frames;
    bool ended = false;
    {
        std::lock_guard lk(mu_);
        // Another generation means the socket was replaced or closed after this event was read.
        if (generation != generation_ || fd_ < 0) return;  // an event of an older socket
        if (state_ == State::connecting) {
            // While connecting, only writability or an error ends the connect; SO_ERROR tells
            // which.
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last_error_ = errno_text("connect", err);
                close_locked(false);
                return;
            }
            // Bytes queued during the connect go out as soon as it succeeds.
            state_ = State::connected;
            cv_.notify_all();
            flush_locked();
        } else if (events & EPOLLOUT) {
            flush_locked();
        }
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            char buf[16384];
            // Stops early if the socket was closed within the loop.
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
                // A zero-byte read (peer closed) or a hard error both end the session, after the
                // frames already read.
                ended = true;
                break;
            }
            while (std::optional<Frame> f = decoder_.next()) frames.push_back(std::move(*f));
            // Only the first decoder error is recorded. The socket is not closed here; the stream
            // simply yields no more frames.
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
        // A reconnect made during delivery bumps the generation, so the new session is not closed.
        if (generation == generation_) close_locked(true);
    }
}

void Terminal::deliver(uint32_t generation, Frame frame) {
    const bool welcome = is_welcome(frame);
    {
        std::lock_guard lk(mu_);
        // A frame of an older socket is dropped without being counted.
        if (generation != generation_) return;
        ++counters_.frames_in;
        if (welcome) welcomed_ = true;
        // Only a body consisting of "." alone marks the start-up request.
        if (frame.type == kText && frame.body == std::string_view(&kStartupAction, 1)) startup_requested_ = true;
    }
    bool taken = false;
    // Welcome frames, empty bodies and non-text frames bypass the responders and are always
    // queued.
    if (frame.type == kText && !welcome && !frame.body.empty()) {
        // The first responder found decides; one that declines leaves the
        // frame queued rather than passing it on.
        Responder responder;
        Responder own_default;
        {
            std::lock_guard lk(mu_);
            // Lookup order: the terminal's responder for the action, then the fleet's, then the
            // terminal's default, then the fleet's default. Copies are taken under the locks and
            // called without them.
            auto it = responders_.find(frame.action());
            if (it != responders_.end()) responder = it->second;
            own_default = default_responder_;
        }
        if (!responder) responder = fleet_.responder_for(frame.action());
        if (!responder) responder = own_default ? std::move(own_default) : fleet_.default_responder();
        // A responder returning true consumes the frame; false leaves it for the queue.
        if (responder) taken = responder(*this, frame);
    }
    if (taken) return;
    std::lock_guard lk(mu_);
    if (generation != generation_) return;
    queue_.push_back(std::move(frame));
    // A limit of 0 acts as 1. The oldest frames are dropped first and counted.
    while (queue_.size() > std::max<size_t>(options_.queue_limit, 1)) {
        queue_.pop_front();
        ++counters_.frames_dropped;
    }
    cv_.notify_all();
}

std::optional<Frame> Terminal::wait_frame(std::chrono::milliseconds timeout, const FramePredicate& match) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mu_);
    auto take = [&]() -> std::optional<Frame> {
        // The first matching frame is removed in arrival order; frames that do not match keep
        // their places.
        auto it = std::find_if(queue_.begin(), queue_.end(), match);
        if (it == queue_.end()) return std::nullopt;
        Frame f = std::move(*it);
        queue_.erase(it);
        return f;
    };
    for (;;) {
        if (std::optional<Frame> f = take()) return f;
        // Checked after take, so frames that came before the close are still returned.
        if (!open_locked()) return std::nullopt;
        // At the deadline there is one last look, for a frame that came just as the wait ended.
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return take();
    }
}

bool Terminal::wait_welcome(std::chrono::milliseconds timeout) { return wait_frame(timeout, is_welcome).has_value(); }

bool Terminal::wait_closed(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Returns false when the timeout passes with the session still open.
    return cv_.wait_for(lk, timeout, [&] { return !open_locked(); });
}

std::vector<Frame> Terminal::take_frames() {
    std::lock_guard lk(mu_);
    // Empties the whole queue in arrival order, skipping predicates.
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
    // A null responder removes the entry, so deliver falls through to the fleet or a default.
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
    // Order matters: the epoll instance and eventfd must exist before the poller thread starts,
    // and a failing eventfd closes the epoll descriptor before throwing.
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
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    // Fleet-wide "." responder, so every terminal answers start-up requests unless it installs its
    // own.
    responders_[kStartupAction] = answer_startup;
    poller_ = std::thread([this] { run(); });
}

Fleet::~Fleet() {
    const uint64_t one = 1;
    // The wake write makes run return. Joining before the terminals are destroyed ensures
    // handle_events never runs on a destroyed terminal.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    poller_.join();
    {
        std::lock_guard lk(mu_);
        // Each terminal's destructor closes its socket and deregisters it.
        terminals_.clear();
    }
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

Terminal& Fleet::add(TerminalOptions options) {
    std::lock_guard lk(mu_);
    // A terminal's index is its position; terminals are only added, so the index keeps matching
    // find.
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
    // at throws std::out_of_range for an unknown index.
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
    // Returns null for an unknown index, which run skips.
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
        // Waits without timeout. EINTR retries; any other error ends the poller.
        int n = epoll_wait(epoll_fd_, events, 256, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[i].data.u64;
            // The wake key ends run at once, even with other events left in the batch.
            if (key == kWakeKey) return;
            // The index comes from the high 32 bits and the generation from the low 32.
            if (Terminal* t = find(static_cast<size_t>(key >> 32))) {
                t->handle_events(static_cast<uint32_t>(key), events[i].events);
            }
        }
    }
}

// ---- the access road ----------------------------------------------------------

const char* errand_name(Errand errand) {
    // Text names for logs.
    switch (errand) {
        case Errand::online: return "online";
        case Errand::notice: return "notice";
        case Errand::offline: return "offline";
    }
    return "?";
}

Errand ErrandMix::next(double notice_share, double offline_share) {
    // Shares are percentages that add up as credit; each 100 reached yields one errand. With a
    // notice share of 30, calls 1-3 are online and call 4 (credit 120) is a notice, leaving 20.
    // Notice is tested first, so offline waits a call when both reach 100.
    notice_credit += notice_share;
    offline_credit += offline_share;
    if (notice_credit >= 100) {
        notice_credit -= 100;
        return Errand::notice;
    }
    if (offline_credit >= 100) {
        offline_credit -= 100;
        return Errand::offline;
    }
    return Errand::online;
}

const char* road_end_name(RoadEnd end) {
    switch (end) {
        case RoadEnd::pending: return "pending";
        case RoadEnd::done: return "done";
        case RoadEnd::timed_out: return "timed out";
        case RoadEnd::closed: return "closed";
        case RoadEnd::unexpected: return "unexpected";
        case RoadEnd::bad_action: return "bad action";
    }
    return "?";
}

Decision decide(const AccessReply& r) {
    auto refuse = [](uint8_t event_class) { return Decision{false, event_class, 0}; };
    // Lookup statuses 1-3 refuse before any status bit is checked.
    switch (r.lookup_status()) {
        case 1: return refuse(kClassRefused);
        case 2: return refuse(kClassNotRegistered);
        case 3: return refuse(kClassLookupFailed);
        default: break;
    }
    const struct {
        bool failed;
        uint8_t event_class;
    } checks[] = {
        {!(r.status1 & kStatus1Valid), kClassExpired},
        {!(r.status1 & kStatus1GroupOk), kClassGroupFailed},
        {(r.status1 & kStatus1OutsideWindow) != 0, kClassOutsideWindow},
        {(r.status1 & kStatus1BreakViolation) != 0, kClassBreakViolation},
        {(r.status1 & kStatus1OnLeave) != 0, kClassOnLeave},
        {(r.status2 & kStatus2Restricted) != 0, kClassRestricted},
        {(r.status2 & kStatus2GroupOutsideWindow) != 0, kClassGroupOutsideWindow},
        {(r.status2 & kStatus2FingerNotIdentified) != 0, kClassNotRegistered},
        {(r.status2 & kStatus2MealViolation) != 0, kClassOutsideWindow},
    };
    // The first failing check decides. A reply lacking the valid bit and also outside the window
    // gives class 17, not 1.
    for (const auto& c : checks) {
        if (c.failed) return refuse(c.event_class);
    }
    // The sub-code is 0 in both granted and refused decisions.
    return Decision{true, kClassGranted, 0};
}

ActionOptions action_for(const AccessReply& reply, const BadgeOptions& badge) {
    const Decision d = decide(reply);
    ActionOptions a;
    a.event_class = d.event_class;
    a.sub_code = d.sub_code;
    a.direction = badge.direction;
    // Same time as the badge, so "V" and "W" agree once Road::start has fixed it.
    a.time = time_or_now(badge.time);
    const unsigned high = reply.area_level >> 4, low = reply.area_level & 0x0F;
    // The area level is two packed decimal digits. 99h and non-decimal bytes such as 0Ah pass
    // through unchanged.
    if (reply.area_level == 0x99 || high > 9 || low > 9) {
        a.area_level = reply.area_level;
    } else {
        unsigned level = high * 10 + low;
        // Entry raises the level by one and exit keeps it: 05h becomes 06h, 09h becomes 10h, 98h
        // becomes 99h.
        if (badge.direction == Direction::entry && level < 99) ++level;
        a.area_level = static_cast<uint8_t>(level / 10 << 4 | level % 10);
    }
    return a;
}

// Held by shared_ptr in Road and in each installed responder, so it outlives a Road whose frames
// are still being handled.
struct Road::State {
    enum class Step { idle, reply, third_set, ack };

    explicit State(Terminal& t) : terminal(t) {}

    // What is left to do once the lock is released: the caller's callback.
    struct Finished {
        State* state;
        Road::Done done;
        PassageResult result;
        void operator()() const {
            // The callback runs without the lock. The count drops only after it returns, so Road's
            // destructor and wait know when it has finished.
            if (!done) return;
            done(result);
            std::lock_guard lk(state->mu);
            --state->callbacks;
            state->cv.notify_all();
        }
    };

    Finished finish_locked(RoadEnd end) {
        // done is moved out, so a second finish of the same passage cannot call it again.
        // callbacks counts only passages that have a callback.
        result.end = end;
        step = Step::idle;
        if (done) ++callbacks;
        cv.notify_all();
        return Finished{this, std::exchange(done, nullptr), result};
    }

    // No passage under way and no callback running.
    bool quiet_locked() const { return step == Step::idle && callbacks == 0; }

    // Sends the "W" for the reply in `result` and waits for "Z".
    std::optional<Finished> act_locked() {
        // shape_action may change the defaults from action_for. result.decision still comes from
        // decide on the reply, not from the shaped action.
        ActionOptions a = action_for(*result.reply, options.badge);
        if (options.shape_action) options.shape_action(*result.reply, a);
        result.decision = decide(*result.reply);
        std::string body;
        try {
            body = action_body(a);
        } catch (const std::invalid_argument&) {
            return finish_locked(RoadEnd::bad_action);
        }
        result.action = body;
        if (!terminal.send_data(body)) return finish_locked(RoadEnd::closed);
        step = Step::ack;
        return std::nullopt;
    }

    // The responder for "Y", "Z" and "J".
    bool on_frame(const Frame& frame) {
        const auto now = std::chrono::steady_clock::now();
        std::optional<Finished> finished;
        {
            std::lock_guard lk(mu);
            // With no passage under way the frame is counted and declined, so it stays in the
            // terminal's queue.
            if (step == Step::idle) {
                ++strays;
                return false;
            }
            finished = advance_locked(frame, now);
        }
        // The callback runs after the state lock is released.
        if (finished) (*finished)();
        return true;
    }

    std::optional<Finished> advance_locked(const Frame& frame, std::chrono::steady_clock::time_point now) {
        const char action = frame.action();
        auto unexpected = [&] {
            result.unexpected = frame;
            return finish_locked(RoadEnd::unexpected);
        };
        switch (step) {
            case Step::idle:
                break;
            case Step::reply: {
                std::optional<AccessReply> reply;
                // Only a decodable "Y" advances; any other frame ends the passage as unexpected
                // and is kept in the result.
                if (action != kReplyAction || !(reply = decode_reply(frame, options.template_size))) {
                    return unexpected();
                }
                // Reply and ack times are both measured from the first send.
                result.to_reply = now - sent_at;
                result.reply = std::move(reply);
                // The third set is requested only when both the options and the reply's final
                // flags call for it.
                if (options.request_third_set && result.reply->final_flags &&
                    (*result.reply->final_flags & kFinalThirdSetOffered)) {
                    if (!terminal.send_data(third_set_request_body())) return finish_locked(RoadEnd::closed);
                    step = Step::third_set;
                    return std::nullopt;
                }
                return act_locked();
            }
            case Step::third_set:
                // The third-set answer must also start with "Y"; its body is kept raw, not
                // decoded.
                if (action != kReplyAction) return unexpected();
                result.third_set = frame.body;
                return act_locked();
            case Step::ack:
                // A notice waits for a "J", the other errands for a "Z".
                if (options.errand == Errand::notice) {
                    std::optional<NoticeAck> ack = decode_ack_j(frame);
                    if (!ack) return unexpected();
                    result.notice_ack = std::move(ack);
                } else if (!is_ack_z(frame)) {
                    return unexpected();
                }
                result.to_ack = now - sent_at;
                return finish_locked(RoadEnd::done);
        }
        return std::nullopt;
    }

    Terminal& terminal;
    mutable std::mutex mu;
    std::condition_variable cv;
    Step step = Step::idle;
    PassageOptions options;
    PassageResult result;
    Road::Done done;
    std::chrono::steady_clock::time_point sent_at{};
    std::chrono::steady_clock::time_point deadline{};
    unsigned callbacks = 0;  // callbacks of ended passages still running
    uint64_t strays = 0;
};

Road::Road(Terminal& terminal) : terminal_(terminal), state_(std::make_shared<State>(terminal)) {
    // The responders hold the state, so a frame being handled while the Road
    // goes away still finds it.
    for (char action : {kReplyAction, kAckAction, kNoticeAckAction}) {
        // Each responder captures the shared state, not the Road, so a frame handled while the
        // Road goes away still finds it.
        terminal_.on_action(action, [state = state_](Terminal&, const Frame& f) { return state->on_frame(f); });
    }
}

Road::~Road() {
    // Removing the responders first stops new frames from reaching the state. Setting the step to
    // idle turns any frame already on its way into a stray.
    for (char action : {kReplyAction, kAckAction, kNoticeAckAction}) terminal_.on_action(action, nullptr);
    std::unique_lock lk(state_->mu);
    state_->step = State::Step::idle;
    state_->done = nullptr;
    // A callback may still be running on the poller; what it uses must last.
    state_->cv.wait(lk, [&] { return state_->callbacks == 0; });
}

bool Road::start(PassageOptions options, Done done) {
    // Fixed once, so that "V" and "W" carry the same event time.
    const EventTime now_time = local_event_time(std::time(nullptr));
    // Only unset times are filled, so a caller's fixed time is kept.
    for (std::optional<EventTime>* t : {&options.badge.time, &options.notice.time, &options.offline.time}) {
        if (!*t) *t = now_time;
    }
    std::string body;
    // The body is built before the lock; a builder that throws leaves the Road untouched.
    switch (options.errand) {
        case Errand::online: body = badge_body(options.badge); break;
        case Errand::notice: body = notice_body(options.notice); break;
        case Errand::offline: body = offline_body(options.offline); break;
    }
    State& s = *state_;
    std::lock_guard lk(s.mu);
    // A passage already under way returns false without sending.
    if (s.step != State::Step::idle) return false;
    s.result = PassageResult{};
    s.result.errand = options.errand;
    s.result.sent = body;
    // Online passages first wait for "Y"; notices and offline passages go straight to the ack.
    s.step = options.errand == Errand::online ? State::Step::reply : State::Step::ack;
    s.sent_at = std::chrono::steady_clock::now();
    s.deadline = s.sent_at + options.timeout;
    s.options = std::move(options);
    s.done = std::move(done);
    // Under the lock: the answer may come before send_data returns.
    if (!terminal_.send_data(body)) {
        s.step = State::Step::idle;
        s.result.end = RoadEnd::closed;
        s.done = nullptr;
        return false;
    }
    return true;
}

void Road::expire(std::chrono::steady_clock::time_point now) {
    std::optional<State::Finished> finished;
    {
        std::lock_guard lk(state_->mu);
        if (state_->step == State::Step::idle) return;
        // A closed terminal ends the passage at once, before the deadline is checked.
        if (terminal_.closed()) {
            finished = state_->finish_locked(RoadEnd::closed);
        } else if (now >= state_->deadline) {
            finished = state_->finish_locked(RoadEnd::timed_out);
        }
    }
    // The callback runs after the state lock is released.
    if (finished) (*finished)();
}

bool Road::busy() const {
    std::lock_guard lk(state_->mu);
    return state_->step != State::Step::idle;
}

PassageResult Road::wait() {
    // The terminal does not signal its close here: look again now and then.
    constexpr auto kLook = std::chrono::milliseconds(20);
    for (;;) {
        {
            std::unique_lock lk(state_->mu);
            auto until = std::chrono::steady_clock::now() + kLook;
            // Sleeps at most 20 ms, and no later than the deadline of the passage under way.
            if (state_->step != State::Step::idle) until = std::min(until, state_->deadline);
            state_->cv.wait_until(lk, until, [&] { return state_->quiet_locked(); });
            // Quiet means no passage under way and no callback running, so the returned result is
            // final and its callback has finished.
            if (state_->quiet_locked()) return state_->result;
        }
        expire();
    }
}

PassageResult Road::run(PassageOptions options) {
    // busy throws rather than waiting. If start fails to send, the result holds the closed end.
    if (busy()) throw std::logic_error("a passage is under way on this terminal");
    if (!start(std::move(options))) {
        std::lock_guard lk(state_->mu);
        return state_->result;
    }
    return wait();
}

uint64_t Road::strays() const {
    std::lock_guard lk(state_->mu);
    return state_->strays;
}

// ---- pending lists and the terminal's list messages ----------------------------

namespace {

std::string bcd_hex(std::string_view bytes) {
    // Each nibble becomes one hexadecimal character, high nibble first.
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

uint32_t be32(std::string_view b, size_t at) {
    // Big-endian; the caller ensures four bytes exist from `at`.
    return uint32_t{static_cast<unsigned char>(b[at])} << 24 | uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
           uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 | static_cast<unsigned char>(b[at + 3]);
}

void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xFF);
}

void put32(std::string& s, uint32_t v) {
    for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
}

std::string packed_digits(std::string_view digits) {
    std::string s;
    // Digits are taken in pairs and an odd final digit is dropped: "12345" gives 12h 34h.
    // Characters are not checked to be digits.
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        s += static_cast<char>(((digits[i] - '0') << 4) | (digits[i + 1] - '0'));
    return s;
}

}  // namespace

std::optional<ListFrame> decode_list_frame(const Frame& frame) {
    const std::string& b = frame.body;
    if (frame.type != kText || b.size() < 2 || b[0] != kListAction) return std::nullopt;
    ListFrame out;
    out.selector = static_cast<uint8_t>(b[1]);
    // Selector 0 entries have 17 bytes (serial, extra byte, 7-byte identifier, 5-byte value);
    // selectors 1 and 2 have 12 (serial, identifier, extra byte). Any other selector gives
    // nullopt.
    const size_t size = out.selector == 0 ? 17 : out.selector <= 2 ? 12 : 0;
    // The entries must fill the body exactly. A body of action and selector alone decodes as an
    // empty list.
    if (size == 0 || (b.size() - 2) % size != 0) return std::nullopt;
    for (size_t at = 2; at < b.size(); at += size) {
        ListEntry e;
        e.serial = be32(b, at);
        if (out.selector == 0) {
            e.extra = static_cast<uint8_t>(b[at + 4]);
            e.identifier = bcd_hex(std::string_view(b).substr(at + 5, 7));
            e.value = b.substr(at + 12, 5);
        } else {
            e.identifier = bcd_hex(std::string_view(b).substr(at + 4, 7));
            e.extra = static_cast<uint8_t>(b[at + 11]);
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

std::string list_answer(uint8_t selector, uint8_t result, uint16_t free, std::optional<uint16_t> free_aux) {
    // Layout: action, selector, result, free count big-endian, and optionally a second count.
    std::string s(1, kListAction);
    s += static_cast<char>(selector);
    s += static_cast<char>(result);
    put16(s, free);
    if (free_aux) put16(s, *free_aux);
    return s;
}

bool ListStore::answer(Terminal& terminal, const Frame& frame) {
    auto list = decode_list_frame(frame);
    if (!list) return false;
    std::string reply;
    {
        std::lock_guard lk(mu_);
        // Every list is recorded, even when silent suppresses the answer.
        lists_.push_back(*list);
        if (silent) return true;
        // The reply is built under the lock and sent after it is released. The second free count
        // goes only with selector 2.
        reply = answer_override ? *answer_override
                                : list_answer(list->selector, result, free_entries,
                                              list->selector == 2 ? std::optional<uint16_t>(free_aux) : std::nullopt);
    }
    terminal.send_data(reply);
    return true;
}

std::vector<ListFrame> ListStore::received() const {
    std::lock_guard lk(mu_);
    return lists_;
}

size_t ListStore::count() const {
    std::lock_guard lk(mu_);
    return lists_.size();
}

std::string free_space_body(uint16_t free, std::optional<uint16_t> free_aux) {
    // "7" followed by the free count, big-endian, and optionally a second count.
    std::string s = "7";
    put16(s, free);
    if (free_aux) put16(s, *free_aux);
    return s;
}

std::string message_request_body(uint64_t matricula, bool ask) {
    char digits[16];
    // The matricula is reduced modulo 10^12 and zero-padded, giving 12 digits and so 6 packed
    // bytes.
    std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(matricula % 1000000000000ull));
    std::string s = "8" + packed_digits(digits);
    s += static_cast<char>(ask ? 1 : 0);
    return s;
}

std::string update_request_body(std::string_view identifier14, uint32_t serial, std::optional<uint8_t> event) {
    // The first 14 digits give 7 packed bytes, and resize sets the body to 8 bytes, zero-padding a
    // shorter identifier. The serial is big-endian and the event byte optional.
    std::string s = "G" + packed_digits(identifier14.substr(0, 14));
    s.resize(8, '\0');
    put32(s, serial);
    if (event) s += static_cast<char>(*event);
    return s;
}

std::string update_confirm_body(uint8_t result, uint16_t free, uint16_t free_off) {
    // "H", the result, then both free counts big-endian.
    std::string s = "H";
    s += static_cast<char>(result);
    put16(s, free);
    put16(s, free_off);
    return s;
}

std::optional<UpdateReply> decode_update_reply(const Frame& frame) {
    const std::string& b = frame.body;
    if (frame.type != kText || b.empty() || b[0] != 'G') return std::nullopt;
    UpdateReply r;
    // The 17-byte form carries only the serial at bytes 1-4, and found stays false.
    if (b.size() == 17 && b.compare(5, 12, "SEMPENDENCIA") == 0) {
        r.serial = be32(b, 1);
        return r;
    }
    // Otherwise: 7-byte identifier at 1-7, serial at 8-11, 9-byte bitmap at 12-20, then the
    // fields.
    if (b.size() < 21) return std::nullopt;
    r.found = true;
    r.new_identifier = bcd_hex(std::string_view(b).substr(1, 7));
    r.serial = be32(b, 8);
    r.bitmap = b.substr(12, 9);
    r.fields = b.substr(21);
    return r;
}

// ---- benefit terminals ----

std::optional<BenefitReply> decode_benefit_reply(std::string_view b) {
    // Exactly 6 bytes: "Y", a status whose high nibble is 3, then a fixed 4-byte tail.
    if (b.size() != 6 || b[0] != 'Y') return std::nullopt;
    const auto status = static_cast<uint8_t>(b[1]);
    if ((status & 0xF0) != 0x30 || b.substr(2) != std::string_view("\x80\x00\x00\x90", 4)) return std::nullopt;
    return BenefitReply{status};
}

std::optional<BenefitReply> decode_benefit_reply(const Frame& frame) {
    if (frame.type != kText) return std::nullopt;
    return decode_benefit_reply(std::string_view(frame.body));
}

}  // namespace tarvo::sim

// ---- fingerprint samples --------------------------------------------------------

namespace tarvo::sim {

std::string fingerprint_item(std::string_view sample) {
    // The same 1-1021 byte rule as the header states.
    if (sample.empty() || sample.size() > kMaxFingerprintSample) {
        throw std::invalid_argument("a fingerprint sample has 1 to 1021 bytes");
    }
    std::string item;
    item += static_cast<char>(kTagFingerprint);
    item += static_cast<char>(sample.size() >> 8);
    item += static_cast<char>(sample.size() & 0xFF);
    item += sample;
    return item;
}

const char* finger_outcome_name(FingerOutcome outcome) {
    switch (outcome) {
        case FingerOutcome::not_identified: return "not identified";
        case FingerOutcome::not_sent: return "not identified, recognition server not reached";
        case FingerOutcome::looked_up: return "identified";
    }
    return "?";
}

FingerOutcome finger_outcome(const AccessReply& reply) {
    // The not-identified test precedes the byte 6 test.
    if (reply.status1 == 0x32 && (reply.status2 & kStatus2FingerNotIdentified)) return FingerOutcome::not_identified;
    if (reply.status1 == 0x32 && reply.raw.size() > 6 && static_cast<uint8_t>(reply.raw[6]) == 0x80) {
        return FingerOutcome::not_sent;
    }
    return FingerOutcome::looked_up;
}

// ---- fingerprint templates ----

namespace {

std::string matricula_packed(uint64_t matricula) {
    char digits[16];
    // Reduced modulo 10^12 and zero-padded to 12 digits, so always 6 packed bytes.
    std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(matricula % 1000000000000ull));
    return packed_digits(digits);
}

}  // namespace

std::optional<RegistrationLayout> registration_layout(char technology) {
    switch (technology) {
        case '1': return RegistrationLayout{9, 329};
        case '2': case '3': return RegistrationLayout{348, 357};
        case '4': case '5': return RegistrationLayout{413, 422};
        case '6': case '7': return RegistrationLayout{320, 422};
        case '8': return RegistrationLayout{384, 422};
        default: return std::nullopt;
    }
}

std::string synthetic_template(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    // Same seed and size, same bytes.
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

std::string template_registration_body(const TemplateRegistration& r) {
    std::string s = "T" + matricula_packed(r.matricula);
    s += '\0';
    s += static_cast<char>(r.template_type);
    s += r.templ;
    if (r.key_type) {
        // Pads with zeros up to the tag; a template ending past it throws.
        if (s.size() > r.tag_position) throw std::invalid_argument("template reaches past the key-type tag");
        s.resize(r.tag_position, '\0');
        s += static_cast<char>(kKeyTypeTag);
        s += static_cast<char>(*r.key_type);
    }
    return s;
}

std::string template_request_body(uint64_t matricula, uint8_t request) {
    std::string s = "y" + matricula_packed(matricula);
    s += static_cast<char>(request);
    return s;
}

std::optional<TemplateReply> decode_template_reply(const Frame& frame, size_t template_size) {
    const std::string& b = frame.body;
    if (frame.type != kText || b.size() < 2 || b[0] != kTemplateRequestAction) return std::nullopt;
    TemplateReply r;
    r.status = static_cast<uint8_t>(b[1]);
    size_t pos = 2;
    auto take = [&](size_t n) -> std::optional<std::string> {
        if (b.size() < pos + n) return std::nullopt;
        std::string part = b.substr(pos, n);
        pos += n;
        return part;
    };
    int templates = r.status & 3;
    // A missing part leaves its optional empty and complete false.
    if (templates >= 1) r.first = take(template_size);
    if (templates == 3) r.second = take(template_size);
    if (r.status & 4) r.message = take(kReplyMessageSize);
    bool all = (templates == 0 || r.first) && (templates != 3 || r.second) && (!(r.status & 4) || r.message);
    r.complete = all && pos == b.size();
    return r;
}

bool TemplateStore::answer(Terminal& terminal, const Frame& frame) {
    const std::string& b = frame.body;
    if (frame.type != kText || b.size() < 8 || b[0] != kTemplateLoadAction) return false;
    // Key of 12 hex characters from body bytes 2-7.
    std::string matricula = bcd_hex(std::string_view(b).substr(2, 6));
    {
        std::lock_guard lk(mu_);
        ++loads_;
        for (size_t pos = 8; pos < b.size();) {
            uint8_t index = static_cast<uint8_t>(b[pos++]);
            // The last template may be shorter than size_.
            size_t n = std::min(size_, b.size() - pos);
            templates_[{matricula, index}] = b.substr(pos, n);
            pos += n;
        }
    }
    std::string reply(1, kTemplateLoadAction);
    reply += static_cast<char>(result);
    terminal.send_data(reply);
    return true;
}

void TemplateStore::keep_reply(uint64_t matricula, uint8_t request, const TemplateReply& reply) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(matricula % 1000000000000ull));
    std::lock_guard lk(mu_);
    int templates = reply.status & 3;
    (void)request;
    // Status 1 yields the alternate (index 1); statuses 2 and 3 yield the titular (index 0), and
    // status 3 also the alternate.
    if (templates == 1 && reply.first) templates_[{digits, 1}] = *reply.first;
    if (templates >= 2 && reply.first) templates_[{digits, 0}] = *reply.first;
    if (templates == 3 && reply.second) templates_[{digits, 1}] = *reply.second;
}

std::optional<std::string> TemplateStore::get(const std::string& matricula12, uint8_t index) const {
    std::lock_guard lk(mu_);
    auto it = templates_.find({matricula12, index});
    if (it == templates_.end()) return std::nullopt;
    return it->second;
}

size_t TemplateStore::loads() const {
    std::lock_guard lk(mu_);
    return loads_;
}

}  // namespace tarvo::sim

// ---- smartcards ----

namespace tarvo::sim {

namespace {

constexpr uint8_t kCardFieldSizes[82] = {
    6,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  6,  5,  3,  1,  1,  6,  3,  3,  1,  32, 21, 2,  2,  2, 5,
    5,  2,  5,  5,  2,  5,  5,  2,  2,  2,  2,  21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 3,  3, 3,
    3,  3,  3,  5,  5,  1,  1,  1,  1,  1,  1,  9,  2,  1,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  12, 12};

// The fields in the order of the presence bitmap's bits.
int field_of_bit(int bit) {
    // Byte 0 bits map to fields 1-8. Byte 1 bits 0-3 map to 9-12 and bits 4-6 to 80, 81 and 69,
    // with bit 7 unmapped (−1). Bytes 2-8 run on from 13: bit 16 is field 13, bit 71 is field 68.
    const int byte = bit / 8, b = bit % 8;
    if (byte == 0) return 1 + b;
    if (byte == 1) return b < 4 ? 9 + b : b == 4 ? 80 : b == 5 ? 81 : b == 6 ? 69 : -1;
    return 13 + (byte - 2) * 8 + b;
}

std::string digits_of(std::string_view packed) {
    std::string s;
    for (unsigned char c : packed) {
        // Each nibble becomes one character counted from '0'.
        s += static_cast<char>('0' + (c >> 4));
        s += static_cast<char>('0' + (c & 0x0F));
    }
    return s;
}

void send_answer(Terminal& terminal, char action) {
    std::string body(1, action);
    // Answer: the action followed by a zero byte.
    body += '\0';
    terminal.send_data(body);
}

}  // namespace

// Numbers outside 0-81 give 0.
size_t card_field_size(int number) { return number >= 0 && number < 82 ? kCardFieldSizes[number] : 0; }

std::string card_passage_body(const CardPassageOptions& o) {
    std::string body(1, kCardPassageAction);
    // Layout: action, class byte, hour, minute, second, three date bytes, counter, sub-code,
    // extra, 6 matricula bytes, then four single bytes and the items.
    body += class_byte(o.event_class, o.direction);
    body += packed_pair(o.time.hour, "hour");
    body += packed_pair(o.time.minute, "minute");
    body += packed_pair(o.second, "second");
    if (o.raw_date) {
        // The raw date bytes go out unchecked, in place of the packed day, month and year.
        for (uint8_t b : o.date_bytes) body += static_cast<char>(b);
    } else {
        body += packed_pair(o.time.day, "day");
        body += packed_pair(o.time.month, "month");
        body += packed_pair(o.time.year, "year");
    }
    body += packed_pair(o.counter, "counter");
    body += sub_code_byte(o.sub_code);
    body += static_cast<char>(o.extra);
    body += packed_number(o.matricula, 6, "matricula");
    body += static_cast<char>(o.meal_band);
    body += static_cast<char>(o.value18);
    body += static_cast<char>(o.status);
    body += static_cast<char>(o.value20);
    body += o.items;
    return body;
}

std::string card_report_body(const CardReportOptions& o) {
    // The identifier must be exactly 14 decimal digits, giving 7 packed bytes.
    if (o.identifier.size() != 14 || o.identifier.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("a card identifier has 14 digits");
    std::string body(1, kCardReportAction);
    body += packed_digits(o.identifier);
    put32(body, o.serial);
    body += packed_pair(o.time.day, "day");
    body += packed_pair(o.time.month, "month");
    body += packed_pair(o.time.year, "year");
    body += packed_pair(o.time.hour, "hour");
    body += packed_pair(o.time.minute, "minute");
    // The expiry byte goes out when either an expiry or a free count is given, as 0 when only the
    // count is.
    if (o.expiry || o.free) body += static_cast<char>(o.expiry.value_or(0));
    if (o.free) {
        body += static_cast<char>(*o.free >> 8);
        body += static_cast<char>(*o.free & 0xFF);
    }
    return body;
}

bool CardStore::answer(Terminal& terminal, const Frame& frame) {
    const std::string& b = frame.body;
    // Handles four cases: an 8-byte identifier report, a 2-byte update opening, a 2-byte closing
    // and a longer block. Replies are always sent after the lock is released.
    if (frame.type != kText || b.empty()) return false;
    std::unique_lock<std::mutex> lock(mu_);
    if (b[0] == kCardIdAction && b.size() == 8) {
        identifiers_.push_back(digits_of(std::string_view(b).substr(1, 7)));
        lock.unlock();
        send_answer(terminal, kCardIdAction);
        return true;
    }
    if (b[0] == kCardUpdateAction && b.size() == 2) {
        ++openings_;
        // An opening discards any blocks staged since the last closing.
        staged_.clear();
        lock.unlock();
        if (ack_blocks) terminal.send_data("Z");
        return true;
    }
    if (b[0] != kCardBlockAction) return false;
    if (b.size() == 2) {
        ++closings_;
        // A closing merges each staged card into the kept one: the serial is replaced and fields
        // are overwritten one by one, so fields absent from this update remain. A later block for
        // the same identifier wins.
        for (auto& [id, card] : staged_) {
            Card& kept = cards_[id];
            kept.serial = card.serial;
            for (auto& [n, bytes] : card.fields) kept.fields[n] = bytes;
        }
        staged_.clear();
        lock.unlock();
        if (answer_closing) send_answer(terminal, kCardUpdateAction);
        return true;
    }
    // A block needs at least 22 bytes: action, one byte, 7-byte identifier at 2-8, serial at 9-12,
    // 9-byte bitmap at 13-21, then the fields.
    if (b.size() < 22) return false;
    ++blocks_;
    Card card;
    const std::string id = digits_of(std::string_view(b).substr(2, 7));
    // Little-endian here, unlike be32.
    card.serial = static_cast<uint32_t>(static_cast<uint8_t>(b[9])) |
                  static_cast<uint32_t>(static_cast<uint8_t>(b[10])) << 8 |
                  static_cast<uint32_t>(static_cast<uint8_t>(b[11])) << 16 |
                  static_cast<uint32_t>(static_cast<uint8_t>(b[12])) << 24;
    size_t at = 22;
    for (int bit = 0; bit < 72; ++bit) {
        // Bitmap bits count from the low bit of each byte.
        if (!(static_cast<uint8_t>(b[13 + bit / 8]) & (1u << (bit % 8)))) continue;
        const int n = field_of_bit(bit);
        const size_t size = card_field_size(n);
        // Parsing stops at an unmapped bit or at a field that would run past the body; the fields
        // before it are kept.
        if (n < 0 || at + size > b.size()) break;
        card.fields[n] = b.substr(at, size);
        at += size;
    }
    // The block stays staged, invisible to field and serial, until a closing commits it.
    staged_.emplace_back(id, std::move(card));
    lock.unlock();
    if (ack_blocks) terminal.send_data("Z");
    return true;
}

std::optional<std::string> CardStore::field(const std::string& identifier, int number) const {
    std::lock_guard<std::mutex> g(mu_);
    auto c = cards_.find(identifier);
    if (c == cards_.end()) return std::nullopt;
    auto f = c->second.fields.find(number);
    if (f == c->second.fields.end()) return std::nullopt;
    return f->second;
}

uint32_t CardStore::serial(const std::string& identifier) const {
    std::lock_guard<std::mutex> g(mu_);
    auto c = cards_.find(identifier);
    // An unknown identifier gives 0.
    return c == cards_.end() ? 0 : c->second.serial;
}

std::vector<std::string> CardStore::identifiers() const {
    std::lock_guard<std::mutex> g(mu_);
    return identifiers_;
}

size_t CardStore::openings() const {
    std::lock_guard<std::mutex> g(mu_);
    return openings_;
}

size_t CardStore::blocks() const {
    std::lock_guard<std::mutex> g(mu_);
    return blocks_;
}

size_t CardStore::closings() const {
    std::lock_guard<std::mutex> g(mu_);
    return closings_;
}

}  // namespace tarvo::sim

/*
 * Frame-level helpers: predicates that pick frames from a terminal's queue, builders of the 6-byte
 * envelope, the hello text and the start-up answer, and address helpers that give many simulated
 * terminals distinct sources. FrameDecoder collects received bytes in buf_ and cuts whole frames
 * off at pos_. The first bad header sets error_, after which the decoder takes no bytes and yields
 * no frames until reset.
 */
#include "sim/frames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace tarvo::sim {

FramePredicate any_frame() {
    return [](const Frame&) { return true; };
}

FramePredicate of_type(uint8_t type) {
    return [type](const Frame& f) { return f.type == type; };
}

FramePredicate with_action(char action) {
    return [action](const Frame& f) { return f.type == kText && !f.body.empty() && f.body[0] == action; };
}

bool is_welcome(const Frame& frame) {
    // The body must be the welcome text plus exactly one zero byte; any extra byte fails the
    // match.
    return frame.type == kText && frame.body.size() == kWelcomeText.size() + 1 &&
           frame.body.compare(0, kWelcomeText.size(), kWelcomeText) == 0 && frame.body.back() == '\0';
}

std::string frame_header(uint8_t type, uint16_t length) {
    std::string h(kHeaderSize, '\0');
    h[0] = static_cast<char>(kSignature);
    // Bytes 1 and 5 stay zero. The length is little-endian: 0106h becomes 06h 01h.
    h[2] = static_cast<char>(length & 0xFF);
    h[3] = static_cast<char>(length >> 8);
    h[4] = static_cast<char>(type);
    return h;
}

std::string encode_frame(uint8_t type, std::string_view body) {
    // The largest accepted body is 65535 − 6 = 65529 bytes.
    if (body.size() > std::numeric_limits<uint16_t>::max() - kHeaderSize) {
        throw std::length_error("frame body does not fit the 16-bit length");
    }
    // The length counts the header: a 10-byte body gives 16.
    std::string frame = frame_header(type, static_cast<uint16_t>(body.size() + kHeaderSize));
    frame.append(body);
    return frame;
}

std::string hello_body(std::string_view address, std::string_view prefix) {
    std::string body(prefix);
    body.append(address);
    body.push_back('\0');
    return body;
}

std::string startup_answer(std::optional<uint16_t> capability) {
    std::string body(1, kStartupAction);
    if (capability) {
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

// Index 300 gives 127.1.1.51. The last octet stays within 1-250, so it is never 0 or 255.
std::string loopback_source(size_t index) {
    // 250 per third group and 256 groups per second group: 64000 per 127.N.
    return "127." + std::to_string(1 + index / 64000) + "." + std::to_string(index / 250 % 256) + "." +
           std::to_string(index % 250 + 1);
}

// ---- decoder ----------------------------------------------------------------

void FrameDecoder::feed(std::string_view bytes) {
    // Bytes fed after an error are dropped, since the stream cannot be resynchronised.
    if (error_.empty()) buf_.append(bytes);
}

std::optional<Frame> FrameDecoder::next() {
    if (!error_.empty()) return std::nullopt;
    const size_t avail = buf_.size() - pos_;
    if (avail == 0) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    // The signature is checked as soon as one byte is present, so a bad stream is reported before
    // its length arrives.
    if (p[0] != kSignature) {
        char text[64];
        std::snprintf(text, sizeof text, "bad frame signature 0x%02X", p[0]);
        error_ = text;
        return std::nullopt;
    }
    // Bytes 2 and 3 hold the length, so at least four bytes are needed to read it.
    if (avail < 4) return std::nullopt;
    const size_t length = p[2] | size_t{p[3]} << 8;
    if (length < kHeaderSize || length > kMaxFrame) {
        error_ = "frame length " + std::to_string(length) + " outside " + std::to_string(kHeaderSize) + ".." +
                 std::to_string(kMaxFrame);
        return std::nullopt;
    }
    // A frame is returned only once all of its declared bytes have arrived.
    if (avail < length) return std::nullopt;
    Frame frame{p[4], buf_.substr(pos_ + kHeaderSize, length - kHeaderSize)};
    pos_ += length;
    // When the buffer is fully drained, it is cleared. Otherwise the consumed prefix is erased
    // once 4 × 2054 = 8216 bytes are behind pos_, so a long stream cannot grow buf_ without end.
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

}  // namespace tarvo::sim

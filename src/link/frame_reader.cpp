/*
 * Reassembles frames from a terminal's byte stream and reads its hello, with no sockets.
 * take_frames walks the buffer header by header, hands each complete frame to the sink and moves
 * the unread rest to the front. partial_timer_after sets the partial-frame timer from that scan's
 * result. parse_hello copies the hello text and passes its address characters to
 * normalise_terminal_address.
 */
#include "link/frame_reader.h"

#include <cstring>
#include <string>

namespace tarvo {

ScanEnd take_frames(uint8_t* buf, size_t* len, FrameSink sink, void* ctx, FrameRejection* rejection,
                    bool* completed, size_t* skipped) {
    size_t pos = 0;
    *completed = false;
    // Fewer bytes than a header are left waiting for more input.
    while (*len - pos >= kFrameHeaderSize) {
        const uint8_t* f = buf + pos;
        if (f[0] != kFrameSignature) {
            // Not a frame: its header is dropped, silently.
            pos += kFrameHeaderSize;
            if (skipped) ++*skipped;
            continue;
        }
        const size_t length = static_cast<size_t>(f[kFrameLengthAt] | (f[kFrameLengthAt + 1] << 8));
        if (length < kFrameHeaderSize || length > kMaxFrameSize) {
            *rejection = {"tamanho", static_cast<int>(length)};
            return ScanEnd::rejected;
        }
        // An incomplete frame leaves pos at its header, so the memmove below brings that header to
        // buf[0].
        if (*len - pos < length) break;
        FrameView frame;
        frame.type = f[kFrameTypeAt];
        frame.body = f + kFrameHeaderSize;
        frame.body_len = length - kFrameHeaderSize;
        if (frame.type == kFrameData && frame.body_len > kMaxDataBody) {
            *rejection = {"corpo", static_cast<int>(frame.body_len)};
            return ScanEnd::rejected;
        }
        pos += length;
        *completed = true;
        if (!sink(ctx, frame)) return ScanEnd::stopped;
    }
    // On stopped or rejected the buffer is left as it is.
    if (pos) {
        std::memmove(buf, buf + pos, *len - pos);
        *len -= pos;
    }
    return ScanEnd::partial;
}

PartialTimer partial_timer_after(size_t remaining, bool completed, bool armed) {
    if (remaining == 0) return PartialTimer::cancel;
    if (completed || !armed) return PartialTimer::restart;
    return PartialTimer::keep;
}

void parse_hello(const uint8_t* body, size_t len, Hello& out) {
    const char* text = reinterpret_cast<const char*>(body);
    size_t text_len = strnlen(text, len);
    size_t keep = text_len < sizeof out.text - 1 ? text_len : sizeof out.text - 1;
    std::memcpy(out.text, body, keep);
    out.text[keep] = 0;
    // The address starts at character 7 and takes at most 15 characters. A text of 7 characters or
    // fewer gives an empty address.
    if (text_len > 7)
        normalise_terminal_address(text + 7, text_len - 7 < 15 ? text_len - 7 : 15, out.address);
    else
        normalise_terminal_address("", 0, out.address);
}

void normalise_terminal_address(const char* text, size_t len, char out[16]) {
    std::string result;
    size_t start = 0;
    for (;;) {
        size_t dot = start;
        while (dot < len && text[dot] != '.') ++dot;
        size_t group = dot - start;
        if (group == 1) result += "00";
        if (group == 2) result += "0";
        result.append(text + start, group);
        if (dot >= len) break;
        result += '.';
        start = dot + 1;
    }
    std::memset(out, 0, 16);
    std::memcpy(out, result.data(), result.size() < 15 ? result.size() : 15);
}

}  // namespace tarvo

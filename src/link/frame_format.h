// The frame envelope every message to and from a terminal travels in: a
// 6-byte header (signature, spare, 16-bit little-endian length of the whole
// frame, type, spare) and the body.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/decode.h"

namespace tarvo {

constexpr uint8_t kFrameSignature = 0xCC;  // signature, first header byte
constexpr size_t kFrameHeaderSize = 6;     // the header, counted in the length field
constexpr size_t kMaxFrameSize = 2054;     // largest frame, header included
// Largest body routed into a link buffer or sent from one (and so the largest
// data frame body): the message body the decoders take; kLinkBufferSize is
// the same size for int lengths.
constexpr size_t kMaxDataBody = kMaxMessageBody;
constexpr int kLinkBufferSize = static_cast<int>(kMaxDataBody);

// Header byte offsets.
constexpr size_t kFrameLengthAt = 2;  // length, low byte first
constexpr size_t kFrameTypeAt = 4;    // type

// Frame types.
enum FrameType : int {
    kFrameHello = 1,      // hello: the terminal announces itself
    kFrameText = 2,       // text: every frame the server sends with content
    kFrameIgnored3 = 3,   // terminal to server, ignored
    kFrameIgnored4 = 4,   // terminal to server, ignored
    kFrameIgnored5 = 5,   // terminal to server, ignored
    kFrameData = 7,       // data: the first body byte is the action character
    kFrameEmpty = 9,      // empty frame (header only); ignored from a terminal
    kFrameHelloAlt = 10,  // hello, second type number
};

}  // namespace tarvo

// Frame reassembly and the hello, without sockets or timers: what the main
// thread does with the bytes a terminal sent. Pure functions, so that they
// can be driven over any split of a stream (tests, fuzz targets).
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/frame_format.h"

namespace tarvo {

// One frame found in the reassembly buffer; body points into the buffer.
struct FrameView {
    int type = 0;
    const uint8_t* body = nullptr;
    size_t body_len = 0;
};

// What ended a scan that did not end at a partial frame.
struct FrameRejection {
    const char* why = nullptr;  // "tamanho" (length field), "corpo" (data body); nullptr none
    int value = 0;
};

// Called for every complete frame in order; false stops the scan at once
// (the connection was closed by what the frame did).
using FrameSink = bool (*)(void* ctx, const FrameView& frame);

enum class ScanEnd {
    partial,   // every complete frame was taken; the rest (maybe none) waits at buf[0]
    stopped,   // the sink returned false
    rejected,  // a frame that cannot be read: the stream cannot be resynchronised
};

// Takes every complete frame from buf[0..*len): a 6-byte header that does not
// start with 0xCC is dropped; a length field below 6 or above kMaxFrameSize,
// or a type-7 body above kMaxDataBody, rejects the stream. On `partial` the
// unread rest is moved to the start of buf and *len is its size. *completed
// tells whether a frame was taken; *skipped (when given) counts the headers
// dropped.
ScanEnd take_frames(uint8_t* buf, size_t* len, FrameSink sink, void* ctx, FrameRejection* rejection,
                    bool* completed, size_t* skipped = nullptr);

// The partial-frame timer after a scan that ended `partial`: cancelled when
// nothing waits, started again when a frame was taken (what waits arrived
// after it) or when it was not running, else left to run, so a partial frame
// waits at most its time from the first byte however slowly the rest comes.
enum class PartialTimer { cancel, restart, keep };
PartialTimer partial_timer_after(size_t remaining, bool completed, bool armed);

// A hello body: text ended by a zero byte (or the body's end). The first 31
// characters are kept as the hello text, characters 7-21 are the address.
struct Hello {
    char text[32] = {};
    char address[16] = {};
};
void parse_hello(const uint8_t* body, size_t len, Hello& out);

// "010.000.000.015" from the hello body's address characters.
void normalise_terminal_address(const char* text, size_t len, char out[16]);

}  // namespace tarvo

// The request and reply blocks exchanged with the fingerprint recognition
// server, shared by the server's client and by tarvo-recog. Pure functions.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarvo::recog {

// Request: kind digit, check value (high byte first), the sample.
constexpr size_t kRequestHeader = 3;
constexpr size_t kMaxRequest = 1024;
constexpr size_t kMaxSample = kMaxRequest - kRequestHeader;
// Reply: check value (high byte first), result byte, and with "1" the
// identified person's 12-character matricula.
constexpr size_t kMaxReply = 256;
constexpr size_t kShortReply = 3;
constexpr size_t kFullReply = 15;
constexpr size_t kMatriculaSize = 12;
constexpr uint8_t kIdentified = '1';
constexpr uint8_t kNotIdentified = '0';

// Technology number of a terminal's template_tech character: "1" 1, "2"/"3" 2,
// "4"/"5" 3, "6"/"7" 4, "8" 5, anything else 0.
int technology_number(char template_tech);

// Low 16 bits of the byte sum of the sample.
uint16_t check_value(const uint8_t* sample, size_t n);

// The request for a sample: kind digit '0'+technology (0 for a technology
// outside 0-5), then the check value and the sample. Returns its length, or
// 0 when the sample is empty or the request would not fit `cap` or kMaxRequest.
size_t build_request(int technology, const uint8_t* sample, size_t n, uint8_t* out, size_t cap);

// What a reply says.
enum class ReplyKind : uint8_t {
    identified,      // 15 bytes, matching check value, "1", a matricula of hex digits
    not_identified,  // 3 or 15 bytes, matching check value, result other than "1"
    wrong_check,     // for another request
    wrong_size,      // shorter than 3, or "1" without exactly 15 bytes, or any other size
    bad_matricula,   // "1" with a matricula that is not 12 hex digit characters
};
const char* reply_kind_name(ReplyKind kind);

struct Reply {
    ReplyKind kind = ReplyKind::wrong_size;
    char matricula[kMatriculaSize + 1] = {};  // set only when identified
};

// Reads a reply to the request with check value `expected`.
Reply parse_reply(const uint8_t* bytes, size_t len, uint16_t expected);

// A 15-byte reply: the check value, "1" and the matricula when `matricula`
// is given (12 characters), else "0" and 12 blanks.
void build_reply(uint16_t check, const char* matricula, uint8_t out[kFullReply]);

}  // namespace tarvo::recog

/*
 * Builds request blocks and reads reply blocks for the fingerprint recognition server, in the
 * layout recognition_layout.h describes. build_request puts a technology digit and check_value's
 * 16-bit byte sum in front of the sample. parse_reply compares the reply's check value with the
 * one the caller kept from its request before it reads the result byte and the matricula.
 * build_reply writes the 15-byte form that parse_reply accepts. No state is kept between calls.
 */
#include "biometrics/recognition_layout.h"

#include <cstring>

namespace tarvo::recog {

int technology_number(char template_tech) {
    switch (template_tech) {
        case '1': return 1;
        // The characters '2' and '3' map to the same technology, as do '4'/'5' and '6'/'7'.
        case '2': case '3': return 2;
        case '4': case '5': return 3;
        case '6': case '7': return 4;
        case '8': return 5;
        default: return 0;
    }
}

uint16_t check_value(const uint8_t* sample, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += sample[i];
    // The sum wraps at 16 bits. For example, bytes FFh, FFh, 02h sum to 0200h, which is sent as
    // 02h then 00h.
    return static_cast<uint16_t>(sum & 0xFFFF);
}

size_t build_request(int technology, const uint8_t* sample, size_t n, uint8_t* out, size_t cap) {
    // An empty sample is refused. So is a sample that would need more than `cap` or more than
    // kMaxRequest bytes once the 3-byte header is added.
    if (n == 0 || n > kMaxSample || n + kRequestHeader > cap) return 0;
    uint16_t check = check_value(sample, n);
    out[0] = static_cast<uint8_t>('0' + (technology >= 0 && technology <= 5 ? technology : 0));
    out[1] = static_cast<uint8_t>(check >> 8);
    out[2] = static_cast<uint8_t>(check & 0xFF);
    std::memcpy(out + kRequestHeader, sample, n);
    return n + kRequestHeader;
}

const char* reply_kind_name(ReplyKind kind) {
    switch (kind) {
        case ReplyKind::identified: return "identificado";
        case ReplyKind::not_identified: return "nao identificado";
        case ReplyKind::wrong_check: return "de outra consulta";
        case ReplyKind::wrong_size: return "de tamanho errado";
        case ReplyKind::bad_matricula: return "com matricula invalida";
    }
    return "?";
}

namespace {

bool hex_digit(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

Reply parse_reply(const uint8_t* bytes, size_t len, uint16_t expected) {
    Reply r;
    if (len < kShortReply) return r;
    // The high byte comes first, matching build_request and build_reply.
    uint16_t check = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    if (check != expected) {
        r.kind = ReplyKind::wrong_check;
        return r;
    }
    if (bytes[2] != kIdentified) {
        // A result other than '1' counts as not identified only at exactly 3 or 15 bytes. Any
        // other length is wrong_size.
        r.kind = len == kShortReply || len == kFullReply ? ReplyKind::not_identified : ReplyKind::wrong_size;
        return r;
    }
    // A '1' reply that is not exactly 15 bytes keeps the default kind, wrong_size.
    if (len != kFullReply) return r;
    for (size_t i = 0; i < kMatriculaSize; ++i) {
        // Only '0'-'9' and 'A'-'F' are accepted, so lower-case hex gives bad_matricula.
        if (!hex_digit(bytes[3 + i])) {
            r.kind = ReplyKind::bad_matricula;
            return r;
        }
    }
    std::memcpy(r.matricula, bytes + 3, kMatriculaSize);
    r.matricula[kMatriculaSize] = 0;
    r.kind = ReplyKind::identified;
    return r;
}

void build_reply(uint16_t check, const char* matricula, uint8_t out[kFullReply]) {
    out[0] = static_cast<uint8_t>(check >> 8);
    out[1] = static_cast<uint8_t>(check & 0xFF);
    // A null matricula gives '0' followed by 12 blanks, which parse_reply reads back as
    // not_identified.
    out[2] = matricula ? kIdentified : kNotIdentified;
    if (matricula) {
        std::memcpy(out + 3, matricula, kMatriculaSize);
    } else {
        std::memset(out + 3, ' ', kMatriculaSize);
    }
}

}  // namespace tarvo::recog

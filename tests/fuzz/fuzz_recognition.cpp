// The recognition server's answers: any reply read for any request.
// Properties: an identified reply carries 12 hex characters and re-encodes
// byte for byte; a full not-identified reply with blanks re-encodes too;
// the verdict follows the reply's size and check value; nothing past the
// reply is read. Requests carry their sample and its check value.
#include <string>

#include "biometrics/recognition_layout.h"
#include "fuzz_support.h"

using namespace tarvo;
using namespace tarvo::recog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t expected = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const uint8_t* reply = data + 2;
    const size_t len = size - 2;
    const Reply r = parse_reply(reply, len, expected);
    FUZZ_CHECK(reply_kind_name(r.kind) != nullptr);

    std::vector<uint8_t> p = fuzz::padded(reply, len, 16, '1');
    const Reply r2 = parse_reply(p.data(), len, expected);
    FUZZ_CHECK(r2.kind == r.kind && std::memcmp(r2.matricula, r.matricula, sizeof r.matricula) == 0);

    if (len < kShortReply) FUZZ_CHECK(r.kind == ReplyKind::wrong_size);
    const bool same_check = len >= 2 && static_cast<uint16_t>(reply[0] << 8 | reply[1]) == expected;
    if (r.kind == ReplyKind::identified || r.kind == ReplyKind::not_identified) FUZZ_CHECK(same_check);
    if (r.kind == ReplyKind::identified) {
        FUZZ_CHECK(len == kFullReply && std::strlen(r.matricula) == kMatriculaSize);
        uint8_t back[kFullReply];
        build_reply(expected, r.matricula, back);
        FUZZ_CHECK(std::memcmp(back, reply, kFullReply) == 0);
    } else {
        FUZZ_CHECK(r.matricula[0] == 0);
    }
    if (len == kFullReply && reply[2] == kNotIdentified && std::memcmp(reply + 3, "            ", 12) == 0) {
        FUZZ_CHECK(r.kind == (same_check ? ReplyKind::not_identified : ReplyKind::wrong_check));
        uint8_t back[kFullReply];
        build_reply(expected, nullptr, back);
        if (same_check) FUZZ_CHECK(std::memcmp(back, reply, kFullReply) == 0);
    }

    // A request for the same bytes as a sample.
    uint8_t req[kMaxRequest + 8];
    const int tech = data[0] % 8 - 1;
    const size_t n = build_request(tech, reply, len, req, sizeof req);
    if (len == 0 || len > kMaxSample) {
        FUZZ_CHECK(n == 0);
    } else {
        FUZZ_CHECK(n == len + kRequestHeader);
        const uint16_t check = check_value(reply, len);
        FUZZ_CHECK(req[1] == (check >> 8) && req[2] == (check & 0xFF));
        FUZZ_CHECK(std::memcmp(req + kRequestHeader, reply, len) == 0);
    }
    return 0;
}

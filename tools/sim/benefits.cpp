/*
 * Accepts only the fixed six-byte benefit reply: "Y", a status byte in 30h-3Fh, then a fixed
 * four-byte tail. The Frame overload first requires a text frame.
 */
#include "sim/benefits.h"

namespace tarvo::sim {

std::optional<BenefitReply> decode_benefit_reply(std::string_view b) {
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

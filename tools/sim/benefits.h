// The reply of a benefit terminal.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include "sim/frames.h"

namespace tarvo::sim {

// The "Y" a benefit terminal (type "5") gets: "Y", the status byte 30h + 8
// (minimum time between uses not reached) + 4 (credit exhausted) + the result
// (0 granted, 2 not in the benefit list, 3 the consult failed), then 80h 00h
// 00h 90h. Its road is the online one ("V", "Y", "W", "Z"); decide() refuses
// an exhausted credit (the status bit of a time window) and a person not in
// the list.
struct BenefitReply {
    uint8_t status = 0;
    unsigned result() const { return status & 3u; }
    bool exhausted() const { return (status & 4) != 0; }
    bool minimum_time() const { return (status & 8) != 0; }
    bool operator==(const BenefitReply&) const = default;
};
// nullopt for any other frame (another length, another tail, a status byte
// outside 30h-3Fh).
std::optional<BenefitReply> decode_benefit_reply(const Frame& frame);
std::optional<BenefitReply> decode_benefit_reply(std::string_view body);

}  // namespace tarvo::sim

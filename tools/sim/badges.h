// The badge message "V" and the server's access reply "Y".
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include "sim/fields.h"
#include "sim/frames.h"

namespace tarvo::sim {

struct BadgeOptions {
    uint64_t matricula = 0;  // at most 12 decimal digits
    // 1 = Sunday ... 7 = Saturday, 0 = none; nullopt: the weekday of the
    // event date (year 20YY), or 0 when that is no date.
    std::optional<unsigned> weekday;
    bool wants_password = false;
    bool break_check = false;
    bool template_flag = false;
    Direction direction = Direction::entry;
    bool fingerprint = false;
    std::optional<EventTime> time;  // nullopt: the local time now
    std::string items;              // tagged items after the fixed part, raw
};

// Fixed part of a "V" body.
constexpr size_t kBadgeFixedSize = 13;

// "V" body: "V", the matricula as 6 packed bytes (12 digits, high nibble
// first), the flags byte (bits 0-2 weekday, 3 wants_password, 4 break_check,
// 5 template_flag, 6 direction, 7 fingerprint), the event time as 5 packed
// bytes (hour, minute, day, month, year), then the items. Throws
// std::invalid_argument for a value the layout cannot carry.
std::string badge_body(const BadgeOptions& options);

// Bits of the "Y" reply.
constexpr uint8_t kStatus1LookupMask = 0x03;       // the lookup status (values above 3 spill into bit 2)
constexpr uint8_t kStatus1OutsideWindow = 0x04;
constexpr uint8_t kStatus1Listed = 0x08;
constexpr uint8_t kStatus1GroupOk = 0x10;
constexpr uint8_t kStatus1Valid = 0x20;
constexpr uint8_t kStatus1OnLeave = 0x40;
constexpr uint8_t kStatus1BreakViolation = 0x80;
constexpr uint8_t kStatus2MealViolation = 0x01;
constexpr uint8_t kStatus2FingerNotIdentified = 0x08;
constexpr uint8_t kStatus2Restricted = 0x10;
constexpr uint8_t kStatus2GroupOutsideWindow = 0x20;
constexpr uint8_t kStatus2SpecialPerson = 0x40;
constexpr uint8_t kBlockPassword = 0x01;
constexpr uint8_t kBlockMessage = 0x02;
constexpr uint8_t kBlockTemplates1 = 0x04;
constexpr uint8_t kBlockTemplates2 = 0x08;
constexpr uint8_t kBlockDailyMessage = 0x01;      // in block flags 2
constexpr size_t kReplyMessageSize = 32;
constexpr uint8_t kFinalThirdSetOffered = 0x08;  // in the final flags

// Size of one template set in a reply for the terminal's template technology
// character; nullopt for a technology the reply does not know.
std::optional<size_t> template_set_size(char technology);

struct AccessReply {
    uint8_t status1 = 0;
    uint8_t status2 = 0;
    uint8_t area_level = 0;   // two packed digits; 0x99 = no area control
    uint8_t block_flags = 0;
    std::optional<std::string> password;       // six digit characters
    std::optional<std::string> message;        // 32 bytes
    std::optional<std::string> templates1;     // only when the set size is known
    std::optional<std::string> templates2;
    std::optional<uint8_t> template_level;
    std::optional<uint8_t> block_flags2;
    std::optional<std::string> daily_message;  // 32 bytes
    std::optional<uint8_t> final_flags;
    // Every field the flags announce was there and nothing followed.
    bool complete = false;
    std::string raw;  // the whole body

    uint8_t lookup_status() const { return status1 & kStatus1LookupMask; }
    unsigned function_key_permission() const { return block_flags >> 4 & 3u; }
    bool operator==(const AccessReply&) const = default;
};

// The fields of a "Y" reply (a type-2 frame of at least 5 bytes starting with
// "Y"); nullopt for any other frame. Fields are read in order while the body
// lasts; template sets need `template_size` (see template_set_size()), without
// it decoding stops before them.
std::optional<AccessReply> decode_reply(const Frame& frame, std::optional<size_t> template_size = std::nullopt);

}  // namespace tarvo::sim

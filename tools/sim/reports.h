// What a terminal reports of a passage and the server's acknowledgements:
// the action report "W", the registration notice "I", the offline
// registration "O", the third-set request "}", "Z" and "J".
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include "sim/badges.h"
#include "sim/fields.h"
#include "sim/frames.h"

namespace tarvo::sim {

// Vehicle item of a "W": tag B0h or FCh and 12 digits as 6 packed bytes.
struct VehicleItem {
    uint8_t tag = kActionVehicleB0;
    uint64_t id = 0;  // at most 12 decimal digits
};

struct ActionOptions {
    uint8_t event_class = kClassGranted;  // 0-127
    Direction direction = Direction::entry;
    std::optional<EventTime> time;        // nullopt: the local time now
    uint8_t area_level = 0x99;            // sent as it is: two packed digits, 99h none
    uint8_t sub_code = 0;                 // 0-63
    std::optional<uint8_t> extra;         // byte 9; needed when anything follows
    std::optional<std::string> field;     // 4 bytes
    std::optional<VehicleItem> vehicle;
    std::optional<std::string> position;  // 18 bytes
};

// "W" body: "W", class | exit bit 7, hour, minute, day, month, year (packed),
// the area level, the sub-code, then the optional extra byte and after it one
// of: the 4-byte field (14 bytes in all), the vehicle item (17), the position
// field (28), the position field and the 4-byte field (32). Throws
// std::invalid_argument for a value or a combination the layout cannot carry
// (a field without the extra byte, the vehicle with another field, a position
// field the server would read as a vehicle item).
std::string action_body(const ActionOptions& options);

// Checks a terminal applied before a registration notice (flags B of "I").
constexpr uint8_t kCheckAreaLevel = 0x01;
constexpr uint8_t kCheckLeave = 0x02;
constexpr uint8_t kCheckValidity = 0x04;
constexpr uint8_t kCheckGroups = 0x08;
constexpr uint8_t kCheckWindow = 0x10;
constexpr uint8_t kCheckRestriction = 0x20;
constexpr uint8_t kCheckAreaUpdate = 0x40;
constexpr uint8_t kCheckGroupWindow = 0x80;

struct NoticeOptions {
    uint64_t matricula = 0;               // at most 12 decimal digits
    std::optional<unsigned> weekday;      // as in BadgeOptions
    bool wants_password = false;          // the typed password is sent
    bool break_check = false;
    bool function_check = false;
    Direction direction = Direction::entry;
    bool fingerprint = false;
    uint8_t checks = 0;                   // flags B: kCheck* bits
    std::optional<EventTime> time;        // nullopt: the local time now
    uint8_t function_key = 0xFF;          // FFh none
    uint8_t terminal_level = 0;           // binary
    uint8_t sub_code = 0;                 // byte 16, sent whole
    unsigned password = 0;                // six digits; sent only with wants_password
    bool tag_a2 = false;
    std::optional<uint8_t> tag_fa;
    std::optional<uint64_t> vehicle;      // FBh item, 12 digits
    std::string items;                    // raw, after the items above
};

// "I" body: "I", the matricula (6 packed bytes), flags A (bits 0-2 weekday,
// 3 wants_password, 4 break_check, 5 function_check, 6 direction,
// 7 fingerprint), flags B, the event time (5 packed bytes), the function key,
// the terminal level, the sub-code, the typed password as 3 packed bytes when
// wants_password (items then start at 20, else at 17), then the items A2h,
// FAh, FBh in that order and `items`. Throws std::invalid_argument for a value
// the layout cannot carry.
std::string notice_body(const NoticeOptions& options);

struct OfflineOptions {
    uint64_t matricula = 0;
    std::optional<EventTime> time;        // nullopt: the local time now
    uint8_t event_class = kClassGranted;  // 0-127
    Direction direction = Direction::entry;
    uint8_t sub_code = 0;                 // 0-63
    uint8_t extra = 0;                    // byte 14, the area level byte
    bool tag_a2 = false;
    std::optional<uint8_t> lookup_key;    // A4h
    std::optional<std::string> card;      // A5h, 25 bytes
    std::optional<std::string> extra_data;  // A6h, 10 bytes
    std::optional<uint8_t> tag_fa;
    std::optional<uint64_t> vehicle;      // FBh, 12 digits
    bool end_mark = false;                // FFh after the items
    std::optional<std::string> field;     // trailing 4 bytes
    std::optional<std::string> position;  // trailing 18 bytes
};

// "O" body: "O", the matricula, hour, minute, day, month, year (packed),
// class | direction bit 7, the sub-code, the extra byte, then the items A2h,
// A4h, A5h, A6h, FAh, FBh, FFh in that order and the trailing field (4 or 18
// bytes, not both). The server takes the rest of the body as the trailing
// field where it meets a byte that is not an item tag, so its first byte must
// not be one. Throws std::invalid_argument for what the layout cannot carry.
std::string offline_body(const OfflineOptions& options);

// Body of the request for the third template set: the action character alone.
std::string third_set_request_body();

// "Z": a type-2 frame whose body is "Z" alone.
bool is_ack_z(const Frame& frame);

constexpr uint8_t kAckTemplateCaptured = 0x02;  // in the flags byte of "J"

// The acknowledgement "J" of a registration notice.
struct NoticeAck {
    uint8_t access_code = 0;
    uint8_t flags = 0;                     // bit 1: a template was captured
    uint8_t message_flag = 0;              // 1: the 32-byte message follows
    std::optional<std::string> message;    // 32 bytes
    std::optional<std::string> matricula;  // 12 digit characters, with the template bit
    // Every field the flags announce was there and nothing followed.
    bool complete = false;
    std::string raw;  // the whole body

    bool template_captured() const { return (flags & kAckTemplateCaptured) != 0; }
    bool operator==(const NoticeAck&) const = default;
};

// The fields of a "J" (a type-2 frame of at least 4 bytes starting with "J");
// nullopt for any other frame. Optional fields are read while the body lasts.
std::optional<NoticeAck> decode_ack_j(const Frame& frame);

}  // namespace tarvo::sim

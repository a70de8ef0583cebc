/*
 * Builds the report bodies a simulated terminal sends and decodes the server's two acknowledgement
 * forms. The bodies are an action report, a person notice, an offline event and the third-set
 * request. The action and offline builders first check their options and throw
 * std::invalid_argument on combinations whose bytes would be misread. Each builder then appends
 * the fixed fields in a set order, followed by the optional items. Any builder that writes a time
 * takes it once, from the options or the current time.
 */
#include "sim/reports.h"

#include <stdexcept>

namespace tarvo::sim {

using namespace detail;

std::string action_body(const ActionOptions& o) {
    check_size(o.field, kFieldSize, "the 4-byte field");
    check_size(o.position, kPositionSize, "the position field");
    // Every optional field comes after the extra byte in the body, so none may appear without it.
    if ((o.field || o.vehicle || o.position) && !o.extra) {
        throw std::invalid_argument("a field after byte 9 needs the extra byte before it");
    }
    if (o.vehicle && (o.field || o.position)) {
        throw std::invalid_argument("the vehicle item goes alone after the extra byte");
    }
    if (o.vehicle && o.vehicle->tag != kActionVehicleB0 && o.vehicle->tag != kActionVehicleFC) {
        throw std::invalid_argument("the vehicle item tag is B0h or FCh");
    }
    if (o.position) {
        const auto first = static_cast<uint8_t>((*o.position)[0]);
        if (first == kActionVehicleB0 || first == kActionVehicleFC) {
            throw std::invalid_argument("a position field starting with B0h or FCh reads as a vehicle item");
        }
    }
    // One time value serves the whole body, so a report built with no time set still carries a
    // single instant.
    const EventTime t = time_or_now(o.time);
    std::string body(1, kActionReport);
    body += class_byte(o.event_class, o.direction);
    append_time(body, t);
    body += static_cast<char>(o.area_level);
    body += sub_code_byte(o.sub_code);
    // After the header comes the extra byte, then either the vehicle item alone, or the position
    // followed by the field.
    if (o.extra) body += static_cast<char>(*o.extra);
    if (o.vehicle) append_vehicle(body, o.vehicle->tag, o.vehicle->id);
    if (o.position) body += *o.position;
    if (o.field) body += *o.field;
    return body;
}

std::string notice_body(const NoticeOptions& o) {
    // The same t feeds person_flags and the time bytes, so the flags and the written time agree.
    const EventTime t = time_or_now(o.time);
    std::string body(1, kNoticeAction);
    body += packed_number(o.matricula, 6, "matricula");
    body += person_flags(o.weekday, t, o.wants_password, o.break_check, o.function_check, o.direction, o.fingerprint);
    body += static_cast<char>(o.checks);
    append_time(body, t);
    body += static_cast<char>(o.function_key);
    body += static_cast<char>(o.terminal_level);
    body += static_cast<char>(o.sub_code);
    // The password bytes appear only when wants_password is set, the same flag passed into
    // person_flags.
    if (o.wants_password) body += packed_number(o.password, 3, "password");
    if (o.tag_a2) append_byte_item(body, kTagA2, 0);
    if (o.tag_fa) append_byte_item(body, kTagFA, *o.tag_fa);
    if (o.vehicle) append_vehicle(body, kTagVehicle, *o.vehicle);
    // items is appended unchecked as the last bytes of the body.
    body += o.items;
    return body;
}

std::string offline_body(const OfflineOptions& o) {
    check_size(o.card, kCardSize, "the card data");
    check_size(o.extra_data, kExtraDataSize, "the extra data");
    check_size(o.field, kFieldSize, "the 4-byte field");
    check_size(o.position, kPositionSize, "the position field");
    if (o.field && o.position) throw std::invalid_argument("one trailing field at most");
    // The trailing field follows the items with no tag of its own, so its first byte must not
    // equal any item tag or the end mark.
    if (const std::optional<std::string>& trailing = o.field ? o.field : o.position) {
        switch (static_cast<uint8_t>((*trailing)[0])) {
            case kTagA2: case kTagLookupKey: case kTagCard: case kTagExtraData: case kTagFA: case kTagVehicle:
            case kTagEnd:
                throw std::invalid_argument("a trailing field starting with an item tag reads as an item");
            default: break;
        }
    }
    const EventTime t = time_or_now(o.time);
    std::string body(1, kOfflineAction);
    body += packed_number(o.matricula, 6, "matricula");
    append_time(body, t);
    body += class_byte(o.event_class, o.direction);
    body += sub_code_byte(o.sub_code);
    body += static_cast<char>(o.extra);
    if (o.tag_a2) append_byte_item(body, kTagA2, 0);
    if (o.lookup_key) append_byte_item(body, kTagLookupKey, *o.lookup_key);
    if (o.card) body += static_cast<char>(kTagCard) + *o.card;
    if (o.extra_data) body += static_cast<char>(kTagExtraData) + *o.extra_data;
    if (o.tag_fa) append_byte_item(body, kTagFA, *o.tag_fa);
    if (o.vehicle) append_vehicle(body, kTagVehicle, *o.vehicle);
    if (o.end_mark) body += static_cast<char>(kTagEnd);
    // At most one of these two is set, as checked above.
    if (o.field) body += *o.field;
    if (o.position) body += *o.position;
    return body;
}

std::string third_set_request_body() { return std::string(1, kThirdSetAction); }

// The acknowledgement carries no data, so the body must be exactly the one action character.
bool is_ack_z(const Frame& frame) { return frame.type == kText && frame.body == std::string_view(&kAckAction, 1); }

std::optional<NoticeAck> decode_ack_j(const Frame& frame) {
    // The fixed part is the action byte, access code, flags and message flag.
    constexpr size_t kFixed = 4;
    if (frame.type != kText || frame.body.size() < kFixed || frame.body[0] != kNoticeAckAction) return std::nullopt;
    const std::string_view b = frame.body;
    NoticeAck a;
    a.raw = frame.body;
    a.access_code = static_cast<uint8_t>(b[1]);
    a.flags = static_cast<uint8_t>(b[2]);
    a.message_flag = static_cast<uint8_t>(b[3]);
    size_t pos = kFixed;
    // Reads the optional parts in order and returns false as soon as one is cut short.
    auto decode = [&]() -> bool {
        if (a.message_flag == 1) {
            if (b.size() - pos < kReplyMessageSize) return false;
            a.message = std::string(b.substr(pos, kReplyMessageSize));
            pos += kReplyMessageSize;
        }
        // When template_captured() holds, 6 bytes follow as the matricula.
        if (a.template_captured()) {
            if (b.size() - pos < 6) return false;
            a.matricula = packed_text(b.substr(pos, 6));
            pos += 6;
        }
        return true;
    };
    // complete needs every optional part present and no bytes left over. With message flag 0 and
    // no template, a 4-byte body is complete and a 5-byte body is not. An incomplete ack is still
    // returned, with raw holding the whole body.
    a.complete = decode() && pos == b.size();
    return a;
}

}  // namespace tarvo::sim

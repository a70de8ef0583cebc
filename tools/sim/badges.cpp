/*
 * Builds the "V" badge body from BadgeOptions and decodes the server's "Y" access reply into an
 * AccessReply. badge_body puts the detail helpers together in wire order: action byte, packed
 * matricula, flags byte, packed time, then the raw items. Any of these helpers may throw
 * std::invalid_argument. decode_reply reads the five fixed bytes, then walks the optional blocks
 * in the order the flag bytes announce them, stopping at the first short read. template_set_size
 * supplies the template block length, which the reply itself does not carry.
 */
#include "sim/badges.h"

namespace tarvo::sim {

using namespace detail;

std::string badge_body(const BadgeOptions& o) {
    // The time is resolved once, so the weekday in the flags byte and the appended time describe
    // the same moment; two clock reads could fall on either side of midnight.
    const EventTime t = time_or_now(o.time);
    std::string body(1, kBadgeAction);
    // Example: matricula 1234 becomes 00 00 00 00 12 34, and a 13-digit value throws.
    body += packed_number(o.matricula, 6, "matricula");
    body += person_flags(o.weekday, t, o.wants_password, o.break_check, o.template_flag, o.direction, o.fingerprint);
    append_time(body, t);
    body += o.items;
    return body;
}

// A '3', '5' or '7' technology yields 0, so announced template sets decode as empty strings; an
// unknown character yields nullopt, which stops decode_reply at the template block.
std::optional<size_t> template_set_size(char technology) {
    switch (technology) {
        case '1': return 9;
        case '2': return 348;
        case '4': case '6': case '8': return 413;
        case '3': case '5': case '7': return 0;
        default: return std::nullopt;
    }
}

std::optional<AccessReply> decode_reply(const Frame& frame, std::optional<size_t> template_size) {
    constexpr size_t kFixed = 5;
    if (frame.type != kText || frame.body.size() < kFixed || frame.body[0] != kReplyAction) return std::nullopt;
    const std::string_view b = frame.body;
    AccessReply r;
    r.raw = frame.body;
    r.status1 = static_cast<uint8_t>(b[1]);
    r.status2 = static_cast<uint8_t>(b[2]);
    r.area_level = static_cast<uint8_t>(b[3]);
    r.block_flags = static_cast<uint8_t>(b[4]);

    size_t pos = kFixed;
    // The next n bytes, or nullopt (and the decoding ends) when the body is shorter.
    auto take = [&](size_t n) -> std::optional<std::string_view> {
        // pos only grows after this check succeeds, so it never passes b.size() and the
        // subtraction cannot wrap.
        if (b.size() - pos < n) return std::nullopt;
        std::string_view field = b.substr(pos, n);
        pos += n;
        return field;
    };
    auto byte = [&]() -> std::optional<uint8_t> {
        std::optional<std::string_view> f = take(1);
        if (!f) return std::nullopt;
        return static_cast<uint8_t>((*f)[0]);
    };
    // Each step depends on the one before it, so any short read returns false: fields already read
    // stay filled and later ones stay nullopt.
    auto decode = [&]() -> bool {
        if (r.block_flags & kBlockPassword) {
            std::optional<std::string_view> f = take(3);
            if (!f) return false;
            r.password = packed_text(*f);
        }
        if (r.block_flags & kBlockMessage) {
            std::optional<std::string_view> f = take(kReplyMessageSize);
            if (!f) return false;
            r.message = std::string(*f);
        }
        if (r.block_flags & (kBlockTemplates1 | kBlockTemplates2)) {
            // Without a set size the block length is unknown, so decoding stops here and the reply
            // comes back with complete false.
            if (!template_size) return false;
            for (auto [bit, field] :
                 {std::pair{kBlockTemplates1, &r.templates1}, std::pair{kBlockTemplates2, &r.templates2}}) {
                if (!(r.block_flags & bit)) continue;
                std::optional<std::string_view> f = take(*template_size);
                if (!f) return false;
                *field = std::string(*f);
            }
            // The template level byte is present only when at least one template bit is set.
            if (!(r.template_level = byte())) return false;
        }
        // block_flags2 and final_flags are expected in every reply, whatever block_flags says.
        if (!(r.block_flags2 = byte())) return false;
        if (*r.block_flags2 & kBlockDailyMessage) {
            std::optional<std::string_view> f = take(kReplyMessageSize);
            if (!f) return false;
            r.daily_message = std::string(*f);
        }
        return (r.final_flags = byte()).has_value();
    };
    // Example: block_flags 00h and a 7-byte body (5 fixed, block flags 2, final flags) is
    // complete; one extra trailing byte keeps every field but leaves complete false.
    r.complete = decode() && pos == b.size();
    return r;
}

}  // namespace tarvo::sim

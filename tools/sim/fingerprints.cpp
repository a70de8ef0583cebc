/*
 * Builds and reads the fingerprint messages: the FDh sample item of a "V", the "T" template
 * enrolment and "y" template request bodies, and the decoding of the server's "y" reply.
 * TemplateStore acts as the simulated terminal's template memory. Its answer method, used as the
 * responder for "t", stores each loaded template under the matricula's 12 text digits and an
 * index, then replies "t" with `result`. keep_reply stores what a decoded "y" reply brought. get
 * and loads read back under the same mutex. finger_outcome sorts an access reply by status 1,
 * status 2 and a raw body byte.
 */
#include "sim/fingerprints.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace tarvo::sim {

using namespace detail;

std::string fingerprint_item(std::string_view sample) {
    // The size goes in two bytes, so the limit sits well inside 16 bits. An empty sample throws
    // rather than yielding a zero-length item.
    if (sample.empty() || sample.size() > kMaxFingerprintSample) {
        throw std::invalid_argument("a fingerprint sample has 1 to 1021 bytes");
    }
    std::string item;
    item += static_cast<char>(kTagFingerprint);
    // Length high byte first: a 300-byte sample gives 01h 2Ch after the FDh tag, so the item has
    // 303 bytes.
    item += static_cast<char>(sample.size() >> 8);
    item += static_cast<char>(sample.size() & 0xFF);
    item += sample;
    return item;
}

const char* finger_outcome_name(FingerOutcome outcome) {
    switch (outcome) {
        case FingerOutcome::not_identified: return "not identified";
        case FingerOutcome::not_sent: return "not identified, recognition server not reached";
        case FingerOutcome::looked_up: return "identified";
    }
    return "?";
}

FingerOutcome finger_outcome(const AccessReply& reply) {
    // The not-identified test comes first, so a reply with status 2 bit set and byte 6 = 80h
    // counts as not identified. Byte 6 counts the "Y" as byte 0.
    if (reply.status1 == 0x32 && (reply.status2 & kStatus2FingerNotIdentified)) return FingerOutcome::not_identified;
    if (reply.status1 == 0x32 && reply.raw.size() > 6 && static_cast<uint8_t>(reply.raw[6]) == 0x80) {
        return FingerOutcome::not_sent;
    }
    return FingerOutcome::looked_up;
}

// ---- fingerprint templates ----

std::optional<RegistrationLayout> registration_layout(char technology) {
    // Each layout pairs the template size with the offset of the A4h tag inside the "T" body;
    // template_registration_body pads up to that offset.
    switch (technology) {
        case '1': return RegistrationLayout{9, 329};
        case '2': case '3': return RegistrationLayout{348, 357};
        case '4': case '5': return RegistrationLayout{413, 422};
        case '6': case '7': return RegistrationLayout{320, 422};
        case '8': return RegistrationLayout{384, 422};
        default: return std::nullopt;
    }
}

std::string synthetic_template(size_t size, uint32_t seed) {
    std::string s(size, '\0');
    // Shift-and-xor generator seeded from `seed`, so equal size and seed always give equal bytes.
    // A seed of 0 still starts from the nonzero state 12345.
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

std::string template_registration_body(const TemplateRegistration& r) {
    std::string s = "T" + matricula_packed(r.matricula);
    s += '\0';
    s += static_cast<char>(r.template_type);
    s += r.templ;
    if (r.key_type) {
        // Header and template must end at or before the tag. With layout '1' (9, 329): 1 + 6 + 1 +
        // 1 + 9 = 18 bytes are zero-padded to 329, then A4h and the key type land at offsets 329
        // and 330.
        if (s.size() > r.tag_position) throw std::invalid_argument("template reaches past the key-type tag");
        s.resize(r.tag_position, '\0');
        s += static_cast<char>(kKeyTypeTag);
        s += static_cast<char>(*r.key_type);
    }
    return s;
}

std::string template_request_body(uint64_t matricula, uint8_t request) {
    std::string s = "y" + matricula_packed(matricula);
    s += static_cast<char>(request);
    return s;
}

std::optional<TemplateReply> decode_template_reply(const Frame& frame, size_t template_size) {
    const std::string& b = frame.body;
    // Only a wrong type or action gives nullopt. A short body still yields a reply, with complete
    // left false.
    if (frame.type != kText || b.size() < 2 || b[0] != kTemplateRequestAction) return std::nullopt;
    TemplateReply r;
    r.status = static_cast<uint8_t>(b[1]);
    size_t pos = 2;
    auto take = [&](size_t n) -> std::optional<std::string> {
        if (b.size() < pos + n) return std::nullopt;
        std::string part = b.substr(pos, n);
        pos += n;
        return part;
    };
    // Bits 0-1 give the template count in the body: 1 or 2 mean one template (first), 3 means two
    // (first, then second).
    int templates = r.status & 3;
    if (templates >= 1) r.first = take(template_size);
    if (templates == 3) r.second = take(template_size);
    if (r.status & 4) r.message = take(kReplyMessageSize);
    // With status 5 and template size 348, a complete body is 2 + 348 + 32 = 382 bytes. A missing
    // part or any trailing byte leaves complete false, while the parts that were read stay set.
    bool all = (templates == 0 || r.first) && (templates != 3 || r.second) && (!(r.status & 4) || r.message);
    r.complete = all && pos == b.size();
    return r;
}

bool TemplateStore::answer(Terminal& terminal, const Frame& frame) {
    const std::string& b = frame.body;
    if (frame.type != kText || b.size() < 8 || b[0] != kTemplateLoadAction) return false;
    // Byte 1 is skipped; body bytes 2-7 become 12 hex characters, the same key form that
    // keep_reply and get use.
    std::string matricula = packed_text(std::string_view(b).substr(2, 6));
    {
        std::lock_guard lk(mu_);
        ++loads_;
        // Each template is an index byte followed by up to size_ bytes, and the last one may be
        // shorter. With size_ 9, a 28-byte body holds two templates at offsets 8 and 18.
        for (size_t pos = 8; pos < b.size();) {
            uint8_t index = static_cast<uint8_t>(b[pos++]);
            size_t n = std::min(size_, b.size() - pos);
            templates_[{matricula, index}] = b.substr(pos, n);
            pos += n;
        }
    }
    // Sent after the lock is released, so the store's mutex is never held while the terminal
    // sends.
    std::string reply(1, kTemplateLoadAction);
    reply += static_cast<char>(result);
    terminal.send_data(reply);
    return true;
}

void TemplateStore::keep_reply(uint64_t matricula, uint8_t request, const TemplateReply& reply) {
    char digits[16];
    // The matricula is reduced modulo 10^12 and zero-padded to 12 digits, matching the keys answer
    // builds from decimal packed bytes.
    std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(matricula % 1000000000000ull));
    std::lock_guard lk(mu_);
    int templates = reply.status & 3;
    (void)request;
    // Status 1 stores its one template as index 1. Statuses 2 and 3 store the first as index 0,
    // and status 3 stores the second as index 1.
    if (templates == 1 && reply.first) templates_[{digits, 1}] = *reply.first;
    if (templates >= 2 && reply.first) templates_[{digits, 0}] = *reply.first;
    if (templates == 3 && reply.second) templates_[{digits, 1}] = *reply.second;
}

std::optional<std::string> TemplateStore::get(const std::string& matricula12, uint8_t index) const {
    std::lock_guard lk(mu_);
    auto it = templates_.find({matricula12, index});
    if (it == templates_.end()) return std::nullopt;
    return it->second;
}

size_t TemplateStore::loads() const {
    std::lock_guard lk(mu_);
    return loads_;
}

}  // namespace tarvo::sim

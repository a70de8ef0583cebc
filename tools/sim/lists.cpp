/*
 * Parses the server's "l" lists into entries and builds the terminal's list answers, its "7", "8",
 * "G" and "H" bodies, and parses the server's "G" update reply. ListStore records every decoded
 * list under a mutex, so a responder on the connection and a test thread reading received() or
 * count() do not race. answer() decodes the frame, records it, builds the reply from the store's
 * settings, and then sends it.
 */
#include "sim/lists.h"

namespace tarvo::sim {

using namespace detail;

std::optional<ListFrame> decode_list_frame(const Frame& frame) {
    const std::string& b = frame.body;
    if (frame.type != kText || b.size() < 2 || b[0] != kListAction) return std::nullopt;
    ListFrame out;
    out.selector = static_cast<uint8_t>(b[1]);
    // Entry size depends on the selector: 17 bytes for 0, and 12 bytes for 1 or 2. Any other
    // selector gives 0 and is rejected. A selector-0 body of 36 bytes holds (36-2)/17 = 2 entries,
    // and a 2-byte body is a valid list with no entries.
    const size_t size = out.selector == 0 ? 17 : out.selector <= 2 ? 12 : 0;
    if (size == 0 || (b.size() - 2) % size != 0) return std::nullopt;
    for (size_t at = 2; at < b.size(); at += size) {
        ListEntry e;
        e.serial = be32(b, at);
        // Selector 0 puts the extra byte before the identifier and ends with 5 value bytes. The
        // others put the extra byte after the identifier.
        if (out.selector == 0) {
            e.extra = static_cast<uint8_t>(b[at + 4]);
            e.identifier = packed_text(std::string_view(b).substr(at + 5, 7));
            e.value = b.substr(at + 12, 5);
        } else {
            e.identifier = packed_text(std::string_view(b).substr(at + 4, 7));
            e.extra = static_cast<uint8_t>(b[at + 11]);
        }
        out.entries.push_back(std::move(e));
    }
    return out;
}

std::string list_answer(uint8_t selector, uint8_t result, uint16_t free, std::optional<uint16_t> free_aux) {
    std::string s(1, kListAction);
    s += static_cast<char>(selector);
    s += static_cast<char>(result);
    put16(s, free);
    if (free_aux) put16(s, *free_aux);
    return s;
}

bool ListStore::answer(Terminal& terminal, const Frame& frame) {
    auto list = decode_list_frame(frame);
    if (!list) return false;
    std::string reply;
    {
        std::lock_guard lk(mu_);
        // The list is stored before the silent check, so lists taken silently still show in
        // received().
        lists_.push_back(*list);
        if (silent) return true;
        reply = answer_override ? *answer_override
                                : list_answer(list->selector, result, free_entries,
                                              list->selector == 2 ? std::optional<uint16_t>(free_aux) : std::nullopt);
    }
    // The reply is sent after the lock is released, so send_data never runs while mu_ is held.
    terminal.send_data(reply);
    return true;
}

std::vector<ListFrame> ListStore::received() const {
    std::lock_guard lk(mu_);
    return lists_;
}

size_t ListStore::count() const {
    std::lock_guard lk(mu_);
    return lists_.size();
}

std::string free_space_body(uint16_t free, std::optional<uint16_t> free_aux) {
    std::string s = "7";
    put16(s, free);
    if (free_aux) put16(s, *free_aux);
    return s;
}

std::string message_request_body(uint64_t matricula, bool ask) {
    char digits[16];
    // The matricula keeps its last 12 decimal digits, zero-padded, so 42 becomes 000000000042.
    std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(matricula % 1000000000000ull));
    std::string s = "8" + packed_digits(digits);
    s += static_cast<char>(ask ? 1 : 0);
    return s;
}

std::string update_request_body(std::string_view identifier14, uint32_t serial, std::optional<uint8_t> event) {
    std::string s = "G" + packed_digits(identifier14.substr(0, 14));
    // Forces the serial to start at byte 8 whatever length packed_digits returns, padding with
    // zero bytes or cutting.
    s.resize(8, '\0');
    put32(s, serial);
    if (event) s += static_cast<char>(*event);
    return s;
}

std::string update_confirm_body(uint8_t result, uint16_t free, uint16_t free_off) {
    std::string s = "H";
    s += static_cast<char>(result);
    put16(s, free);
    put16(s, free_off);
    return s;
}

std::optional<UpdateReply> decode_update_reply(const Frame& frame) {
    const std::string& b = frame.body;
    if (frame.type != kText || b.empty() || b[0] != 'G') return std::nullopt;
    UpdateReply r;
    // The not-found reply is exactly 17 bytes: 'G', a 4-byte serial, then SEMPENDENCIA.
    if (b.size() == 17 && b.compare(5, 12, "SEMPENDENCIA") == 0) {
        r.serial = be32(b, 1);
        return r;
    }
    // In the found layout, 7 identifier bytes start at 1, the serial at 8 and the 9 bitmap bytes
    // at 12. The field bytes run from 21 to the end and may be empty.
    if (b.size() < 21) return std::nullopt;
    r.found = true;
    r.new_identifier = packed_text(std::string_view(b).substr(1, 7));
    r.serial = be32(b, 8);
    r.bitmap = b.substr(12, 9);
    r.fields = b.substr(21);
    return r;
}

}  // namespace tarvo::sim

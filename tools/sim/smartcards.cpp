#include "sim/smartcards.h"

#include <stdexcept>

namespace tarvo::sim {

using namespace detail;

namespace {

constexpr uint8_t kCardFieldSizes[82] = {
    6,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  6,  5,  3,  1,  1,  6,  3,  3,  1,  32, 21, 2,  2,  2, 5,
    5,  2,  5,  5,  2,  5,  5,  2,  2,  2,  2,  21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 21, 3,  3, 3,
    3,  3,  3,  5,  5,  1,  1,  1,  1,  1,  1,  9,  2,  1,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  12, 12};

// The fields in the order of the presence bitmap's bits.
int field_of_bit(int bit) {
    // Bit 0-7 give fields 1-8. Byte 1 bits 0-3 give 9-12, bits 4-6 give 80, 81 and 69, and bit 7
    // gives -1. Later bytes count on from 13; for example, bit 71 gives 13 + 6*8 + 7 = 68.
    const int byte = bit / 8, b = bit % 8;
    if (byte == 0) return 1 + b;
    if (byte == 1) return b < 4 ? 9 + b : b == 4 ? 80 : b == 5 ? 81 : b == 6 ? 69 : -1;
    return 13 + (byte - 2) * 8 + b;
}

// Each byte becomes two digit characters, high nibble first; 12h 34h gives "1234".
std::string digits_of(std::string_view packed) {
    std::string s;
    for (unsigned char c : packed) {
        s += static_cast<char>('0' + (c >> 4));
        s += static_cast<char>('0' + (c & 0x0F));
    }
    return s;
}

// An answer is the action character followed by one zero byte.
void send_answer(Terminal& terminal, char action) {
    std::string body(1, action);
    body += '\0';
    terminal.send_data(body);
}

}  // namespace

// Indexes the size table by field number; numbers outside 0-81 give 0.
size_t card_field_size(int number) { return number >= 0 && number < 82 ? kCardFieldSizes[number] : 0; }

std::string card_passage_body(const CardPassageOptions& o) {
    std::string body(1, kCardPassageAction);
    body += class_byte(o.event_class, o.direction);
    body += packed_pair(o.time.hour, "hour");
    body += packed_pair(o.time.minute, "minute");
    body += packed_pair(o.second, "second");
    // raw_date puts the three date bytes in as they are, so the body keeps its length and the
    // later fields keep their offsets.
    if (o.raw_date) {
        for (uint8_t b : o.date_bytes) body += static_cast<char>(b);
    } else {
        body += packed_pair(o.time.day, "day");
        body += packed_pair(o.time.month, "month");
        body += packed_pair(o.time.year, "year");
    }
    body += packed_pair(o.counter, "counter");
    body += sub_code_byte(o.sub_code);
    body += static_cast<char>(o.extra);
    body += packed_number(o.matricula, 6, "matricula");
    body += static_cast<char>(o.meal_band);
    body += static_cast<char>(o.value18);
    body += static_cast<char>(o.status);
    body += static_cast<char>(o.value20);
    body += o.items;
    return body;
}

std::string card_report_body(const CardReportOptions& o) {
    // The identifier must be exactly 14 digit characters, so it packs into exactly 7 bytes.
    if (o.identifier.size() != 14 || o.identifier.find_first_not_of("0123456789") != std::string::npos)
        throw std::invalid_argument("a card identifier has 14 digits");
    std::string body(1, kCardReportAction);
    body += packed_digits(o.identifier);
    put32(body, o.serial);
    body += packed_pair(o.time.day, "day");
    body += packed_pair(o.time.month, "month");
    body += packed_pair(o.time.year, "year");
    body += packed_pair(o.time.hour, "hour");
    body += packed_pair(o.time.minute, "minute");
    // A free count without an expiry still sends the expiry byte as 0, so the free count stays at
    // its offset.
    if (o.expiry || o.free) body += static_cast<char>(o.expiry.value_or(0));
    if (o.free) {
        body += static_cast<char>(*o.free >> 8);
        body += static_cast<char>(*o.free & 0xFF);
    }
    return body;
}

bool CardStore::answer(Terminal& terminal, const Frame& frame) {
    const std::string& b = frame.body;
    // Only non-empty text frames are taken; false for everything else.
    if (frame.type != kText || b.empty()) return false;
    std::unique_lock<std::mutex> lock(mu_);
    // Identifier frame: the action character and 7 packed bytes, read as 14 digits. The mutex is
    // released before the answer is sent.
    if (b[0] == kCardIdAction && b.size() == 8) {
        identifiers_.push_back(digits_of(std::string_view(b).substr(1, 7)));
        lock.unlock();
        send_answer(terminal, kCardIdAction);
        return true;
    }
    // An opening drops any blocks staged by an update that never closed.
    if (b[0] == kCardUpdateAction && b.size() == 2) {
        ++openings_;
        staged_.clear();
        lock.unlock();
        if (ack_blocks) terminal.send_data("Z");
        return true;
    }
    if (b[0] != kCardBlockAction) return false;
    if (b.size() == 2) {
        ++closings_;
        // Blocks are committed in the order they came. A later block for the same card overwrites
        // the serial and the fields it carries. Fields that no block carries stay as they were.
        for (auto& [id, card] : staged_) {
            Card& kept = cards_[id];
            kept.serial = card.serial;
            for (auto& [n, bytes] : card.fields) kept.fields[n] = bytes;
        }
        staged_.clear();
        lock.unlock();
        if (answer_closing) send_answer(terminal, kCardUpdateAction);
        return true;
    }
    // 22 bytes are the fixed header: the identifier at 2-8, the serial at 9-12 and the 9-byte
    // presence bitmap at 13-21; field data starts at 22.
    if (b.size() < 22) return false;
    ++blocks_;
    Card card;
    const std::string id = digits_of(std::string_view(b).substr(2, 7));
    // The serial is read low byte first, from byte 9.
    card.serial = static_cast<uint32_t>(static_cast<uint8_t>(b[9])) |
                  static_cast<uint32_t>(static_cast<uint8_t>(b[10])) << 8 |
                  static_cast<uint32_t>(static_cast<uint8_t>(b[11])) << 16 |
                  static_cast<uint32_t>(static_cast<uint8_t>(b[12])) << 24;
    size_t at = 22;
    for (int bit = 0; bit < 72; ++bit) {
        // Bits are walked from the low bit of each bitmap byte, and each set bit takes the next
        // field's bytes.
        if (!(static_cast<uint8_t>(b[13 + bit / 8]) & (1u << (bit % 8)))) continue;
        const int n = field_of_bit(bit);
        const size_t size = card_field_size(n);
        // An unmapped bit or a field that runs past the body stops the walk; the fields read
        // before it are still staged.
        if (n < 0 || at + size > b.size()) break;
        card.fields[n] = b.substr(at, size);
        at += size;
    }
    staged_.emplace_back(id, std::move(card));
    lock.unlock();
    if (ack_blocks) terminal.send_data("Z");
    return true;
}

// Only committed cards are seen; blocks of an update that has not closed are not.
std::optional<std::string> CardStore::field(const std::string& identifier, int number) const {
    std::lock_guard<std::mutex> g(mu_);
    auto c = cards_.find(identifier);
    if (c == cards_.end()) return std::nullopt;
    auto f = c->second.fields.find(number);
    if (f == c->second.fields.end()) return std::nullopt;
    return f->second;
}

uint32_t CardStore::serial(const std::string& identifier) const {
    std::lock_guard<std::mutex> g(mu_);
    auto c = cards_.find(identifier);
    // An unknown card gives 0, the same as a card whose serial is 0.
    return c == cards_.end() ? 0 : c->second.serial;
}

std::vector<std::string> CardStore::identifiers() const {
    std::lock_guard<std::mutex> g(mu_);
    return identifiers_;
}

size_t CardStore::openings() const {
    std::lock_guard<std::mutex> g(mu_);
    return openings_;
}

size_t CardStore::blocks() const {
    std::lock_guard<std::mutex> g(mu_);
    return blocks_;
}

size_t CardStore::closings() const {
    std::lock_guard<std::mutex> g(mu_);
    return closings_;
}

}  // namespace tarvo::sim

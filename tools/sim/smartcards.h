// Smartcard messages: the card passage "K", the card report "L", and the
// cards a terminal keeps from the updates (66) and identifiers (67) it gets.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "sim/fields.h"
#include "sim/terminal.h"

namespace tarvo::sim {

constexpr char kCardPassageAction = 'K';  // terminal -> server: a passage read from a card
constexpr char kCardReportAction = 'L';   // terminal -> server: a card's pending data cleaned/updated/expired
constexpr char kCardUpdateAction = 'u';   // server -> terminal: a card update opens (66)
constexpr char kCardBlockAction = 'v';    // server -> terminal: a field block, or the update's end
constexpr char kCardIdAction = 'o';       // server -> terminal: a card identifier (67)

// "K" body (21 bytes and the items): "K", class | exit bit 7, hour, minute,
// second, day, month, year (packed), the counter (packed), sub-code, byte 10,
// the second at 4 (also read as tag_fa), the matricula
// at 11 (6 packed bytes), 99h at 17 for a benefit terminal or the meal band,
// value 18, status 19 (1 asks the server to look the person up first), value
// 20, then the items.
struct CardPassageOptions {
    uint64_t matricula = 0;               // at most 12 decimal digits
    uint8_t event_class = kClassGranted;  // 0-127
    uint8_t sub_code = 0;                 // 0-63
    Direction direction = Direction::entry;
    EventTime time;                       // hour, minute, day, month, year
    unsigned second = 0;
    unsigned counter = 0;                 // 0-99, sent packed
    uint8_t extra = 0;                    // byte 10
    uint8_t meal_band = 0;                // byte 17
    uint8_t value18 = 0;
    uint8_t status = 0;                   // byte 19
    uint8_t value20 = 0;
    std::string items;                    // raw, from byte 21
    bool raw_date = false;                // send `date_bytes` instead of the packed date
    std::array<uint8_t, 3> date_bytes{};
};
std::string card_passage_body(const CardPassageOptions& options);

// "L" body: "L", the card identifier (14 digits as 7 packed bytes), the serial
// number (big-endian), date (day, month, year) and time (hour, minute),
// packed; then, when given, the expiry byte and the free count (big-endian).
struct CardReportOptions {
    std::string identifier = "00000000000000";
    uint32_t serial = 0;
    EventTime time;
    std::optional<uint8_t> expiry;
    std::optional<uint16_t> free;
};
std::string card_report_body(const CardReportOptions& options);

// The cards a terminal keeps, by identifier (14 digits): the bytes of each
// field written to it, and what the commands 66 and 67 did. As a responder
// for "u", "v" and "o" it answers like a terminal: "Z" for the opening and
// every field block, "u" and a zero byte once the closing frame came (the
// blocks are then written to the card), "o" and a zero byte for an
// identifier. A field block's bytes are read in the order of the presence
// bitmap's bits (fields 1-12, 80, 81, 69, 13-68).
class CardStore {
public:
    bool ack_blocks = true;      // false: take blocks without answering
    bool answer_closing = true;  // false: no answer to the closing frame

    bool answer(Terminal& terminal, const Frame& frame);
    // The bytes of a field on a card; nullopt when never written.
    std::optional<std::string> field(const std::string& identifier, int number) const;
    uint32_t serial(const std::string& identifier) const;
    // Identifiers received with "o", in order.
    std::vector<std::string> identifiers() const;
    // Frames of each kind received.
    size_t openings() const;
    size_t blocks() const;
    size_t closings() const;

private:
    struct Card {
        uint32_t serial = 0;
        std::map<int, std::string> fields;
    };
    mutable std::mutex mu_;
    std::map<std::string, Card> cards_;
    std::vector<std::pair<std::string, Card>> staged_;  // blocks of the update under way
    std::vector<std::string> identifiers_;
    size_t openings_ = 0, blocks_ = 0, closings_ = 0;
};

// Size on the card of field 0-81; 0 for another number.
size_t card_field_size(int number);

}  // namespace tarvo::sim

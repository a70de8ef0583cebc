// The terminal's side of the multi-frame commands, for kelvo-sim and the
// integration tests: it takes file transfers ("B", numbered "C" blocks, "D",
// "g"), template loads and levels ("t", "k") and template deletes ("n"), and
// uploads stored records in smartcard collections. What arrived is kept so
// that a test can compare it with the work file byte for byte.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/kelvo_sim.h"

namespace tarvo::sim {

struct TransferOptions {
    std::set<unsigned> drop_blocks;    // "C" blocks left unanswered the first time they come
    std::set<unsigned> refuse_blocks;  // "C" blocks answered "X" the first time they come
    // Collection record frames, each without its action byte (the tags and
    // their data); "]" follows the last.
    std::vector<std::string> records;
    uint8_t template_result = 0;       // answer byte 1 of "t", "k" and "n"
};

// One file transfer as the terminal received it.
struct ReceivedFile {
    unsigned announced = 0;            // blocks in the "B" frame
    std::string data;                  // the items of every block, in order
    unsigned blocks = 0;               // distinct blocks stored
    unsigned resent = 0;               // blocks that came again
    bool closed = false;               // "D" arrived
    uint16_t checksum = 0;             // the "D" frame's checksum
    std::string stamp;                 // its 4 time-stamp bytes
    bool queried = false;              // the final "g" arrived
};

class TransferPeer {
public:
    explicit TransferPeer(TransferOptions options = {});
    // Answers the multi-frame commands on this terminal from now on.
    void install(Terminal& terminal);
    // Answer byte 1 of "t", "k" and "n" from now on.
    void set_template_result(uint8_t result);

    // By sub-code.
    ReceivedFile file(char sub) const;
    // Every "B", "C", "D" and "g" body as it arrived, resends included.
    std::vector<std::string> transfer_frames() const;
    std::vector<std::string> template_frames() const;  // every "t" and "k" body
    // The level of the last terminal-wide biometric level frame ("k", 02h,
    // six zero bytes, the level), none before one arrived.
    std::optional<uint8_t> biometric_level() const;
    std::vector<std::string> deleted() const;          // matriculas of "n" blocks, 12 hex digits
    unsigned records_acknowledged() const;             // "," received
    bool collection_ended() const;                     // "Z" after "]"
    bool collection_aborted() const;                   // ")" received
    std::string final_query() const;                   // the last "g", "d" or "m" body

private:
    struct State;
    std::shared_ptr<State> state_;
};

// 16-bit sum of the bytes, as the "D" frame carries it.
uint16_t byte_sum(const std::string& bytes);

}  // namespace tarvo::sim

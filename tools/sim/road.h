// The access road: whole passages on one terminal, driven by responders on
// the fleet's poller.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include "sim/badges.h"
#include "sim/decisions.h"
#include "sim/reports.h"
#include "sim/terminal.h"

namespace tarvo::sim {

// One whole passage on a connected terminal, the way a terminal goes it:
//   online:  "V" -> "Y" -> ("}" -> "Y") -> "W" -> "Z"
//   notice:  "I" -> "J"
//   offline: "O" -> "Z"
enum class Errand : uint8_t { online, notice, offline };

enum class RoadEnd : uint8_t {
    pending,     // under way
    done,        // the closing "Z" or "J" came
    timed_out,   // the passage's time ran out first
    closed,      // the connection ended first
    unexpected,  // the server answered with another frame (PassageResult::unexpected)
    bad_action,  // shape_action made a "W" the layout cannot carry; nothing was sent
};

const char* errand_name(Errand errand);

// The kind of a terminal's next passage under "I" and "O" shares (percent):
// the shares are kept exactly over time by adding each to a credit and
// sending that kind when its credit reaches 100.
struct ErrandMix {
    double notice_credit = 0;
    double offline_credit = 0;
    Errand next(double notice_share, double offline_share);
};
const char* road_end_name(RoadEnd end);

struct PassageOptions {
    Errand errand = Errand::online;
    BadgeOptions badge;      // online; an unset time is fixed when the passage starts
    NoticeOptions notice;    // notice
    OfflineOptions offline;  // offline
    // Online: changes the "W" action_for() proposes; runs on the poller
    // thread and must not call the Road. Empty: the proposal goes out as it is.
    std::function<void(const AccessReply&, ActionOptions&)> shape_action;
    std::optional<size_t> template_size;  // for decoding template sets in "Y"
    // Online: send "}" when the reply offers the third template set, and take
    // the next "Y" as that set before sending "W".
    bool request_third_set = false;
    std::chrono::milliseconds timeout{10000};  // for the whole passage
};

struct PassageResult {
    Errand errand = Errand::online;
    RoadEnd end = RoadEnd::pending;
    std::string sent;                       // body of the first message
    std::optional<AccessReply> reply;       // online: the decoded "Y"
    std::optional<std::string> third_set;   // body of the "Y" that answered "}"
    std::optional<Decision> decision;       // online: decide() on the reply
    std::optional<std::string> action;      // online: the "W" body sent
    std::optional<NoticeAck> notice_ack;    // notice: the decoded "J"
    std::optional<Frame> unexpected;        // what ended it when end is unexpected
    // From sending the first message: to the "Y" (online), and to the closing
    // "Z" or "J"; zero until they came.
    std::chrono::steady_clock::duration to_reply{};
    std::chrono::steady_clock::duration to_ack{};
};

// Runs passages on one terminal, one at a time, without a thread of its own:
// it takes the terminal's "Y", "Z" and "J" with per-terminal responders that
// advance the passage on the fleet's poller. A "Y", "Z" or "J" that comes
// while no passage waits for it is left queued on the terminal and counted.
// A passage ends when its answer comes, or in expire() or wait() when its time
// is up or the connection has closed.
class Road {
public:
    using Done = std::function<void(const PassageResult&)>;

    explicit Road(Terminal& terminal);
    // Gives the three actions back to the fleet's responders; waits for a
    // callback that is running.
    ~Road();
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    Terminal& terminal() const { return terminal_; }

    // Sends the first message of a passage. False (and `done` is not called)
    // while another passage is under way or when the send fails. Otherwise
    // `done` runs once with the result: on the poller thread when the answer
    // comes (it must not block), or in the thread calling expire() or wait().
    // Throws std::invalid_argument as the body builders do.
    bool start(PassageOptions options, Done done = {});
    // Ends the passage under way as timed_out when `now` is past its deadline,
    // as closed when the connection has ended. For loops that drive many roads.
    void expire(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    bool busy() const;
    // Blocks until the passage under way has ended and its callback has
    // returned, and returns its result (the last result when none is under
    // way). A passage the callback starts is waited for too.
    PassageResult wait();
    // start() and wait(); a passage that cannot start ends as closed, or
    // std::logic_error when another one is under way.
    PassageResult run(PassageOptions options);
    // "Y", "Z" and "J" that came with no passage waiting for them.
    uint64_t strays() const;

private:
    struct State;  // shared with the responders
    Terminal& terminal_;
    std::shared_ptr<State> state_;
};

}  // namespace tarvo::sim

/*
 * Runs one passage at a time on a terminal as a step machine kept in a State that the Road and its
 * three responders share through a shared_ptr. start() builds and sends the first message and sets
 * the step under the mutex. on_frame() moves the machine forward on the poller thread. expire()
 * and wait() end passages whose time ran out or whose connection closed. Every ending goes through
 * finish_locked(), which hands back a Finished that runs the caller's callback only after the
 * mutex is released, so the callback may start the next passage itself.
 */
#include "sim/road.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace tarvo::sim {

const char* errand_name(Errand errand) {
    switch (errand) {
        case Errand::online: return "online";
        case Errand::notice: return "notice";
        case Errand::offline: return "offline";
    }
    return "?";
}

// Notice is tested first, so when both credits pass 100 in one call the offline passage goes out
// on the next call. Example: notice_share 30 gives credits 30, 60, 90, 120, so the fourth call
// returns notice and leaves 20.
Errand ErrandMix::next(double notice_share, double offline_share) {
    notice_credit += notice_share;
    offline_credit += offline_share;
    if (notice_credit >= 100) {
        notice_credit -= 100;
        return Errand::notice;
    }
    if (offline_credit >= 100) {
        offline_credit -= 100;
        return Errand::offline;
    }
    return Errand::online;
}

const char* road_end_name(RoadEnd end) {
    switch (end) {
        case RoadEnd::pending: return "pending";
        case RoadEnd::done: return "done";
        case RoadEnd::timed_out: return "timed out";
        case RoadEnd::closed: return "closed";
        case RoadEnd::unexpected: return "unexpected";
        case RoadEnd::bad_action: return "bad action";
    }
    return "?";
}

struct Road::State {
    enum class Step { idle, reply, third_set, ack };

    explicit State(Terminal& t) : terminal(t) {}

    // What is left to do once the lock is released: the caller's callback.
    struct Finished {
        State* state;
        Road::Done done;
        PassageResult result;
        // Runs with the mutex released. The decrement afterwards, with notify_all, is what lets
        // wait() and ~Road() see that the callback has returned; finish_locked() counted it only
        // when done was set.
        void operator()() const {
            if (!done) return;
            done(result);
            std::lock_guard lk(state->mu);
            --state->callbacks;
            state->cv.notify_all();
        }
    };

    // std::exchange empties done, so a passage's callback runs at most once. The Finished carries
    // a copy of the result, so a passage the callback starts cannot change what it reports.
    Finished finish_locked(RoadEnd end) {
        result.end = end;
        step = Step::idle;
        if (done) ++callbacks;
        cv.notify_all();
        return Finished{this, std::exchange(done, nullptr), result};
    }

    // No passage under way and no callback running.
    bool quiet_locked() const { return step == Step::idle && callbacks == 0; }

    // Sends the "W" for the reply in `result` and waits for "Z".
    std::optional<Finished> act_locked() {
        // shape_action may rewrite the proposal; decide() sees the reply, not the shaped action.
        // An invalid_argument from action_body() ends the passage as bad_action before anything is
        // sent.
        ActionOptions a = action_for(*result.reply, options.badge);
        if (options.shape_action) options.shape_action(*result.reply, a);
        result.decision = decide(*result.reply);
        std::string body;
        try {
            body = action_body(a);
        } catch (const std::invalid_argument&) {
            return finish_locked(RoadEnd::bad_action);
        }
        result.action = body;
        if (!terminal.send_data(body)) return finish_locked(RoadEnd::closed);
        // Online passages now wait for "Z" to the "W"; to_ack still counts from the first message.
        step = Step::ack;
        return std::nullopt;
    }

    // The responder for "Y", "Z" and "J".
    bool on_frame(const Frame& frame) {
        const auto now = std::chrono::steady_clock::now();
        std::optional<Finished> finished;
        {
            std::lock_guard lk(mu);
            // No passage under way: the frame is counted and false leaves it with the terminal.
            if (step == Step::idle) {
                ++strays;
                return false;
            }
            finished = advance_locked(frame, now);
        }
        // Called outside the lock, because the callback may call start() on this Road.
        if (finished) (*finished)();
        return true;
    }

    std::optional<Finished> advance_locked(const Frame& frame, std::chrono::steady_clock::time_point now) {
        const char action = frame.action();
        auto unexpected = [&] {
            result.unexpected = frame;
            return finish_locked(RoadEnd::unexpected);
        };
        switch (step) {
            case Step::idle:
                break;
            case Step::reply: {
                std::optional<AccessReply> reply;
                // A wrong action and an undecodable "Y" both end the passage as unexpected, with
                // the frame kept in result.unexpected.
                if (action != kReplyAction || !(reply = decode_reply(frame, options.template_size))) {
                    return unexpected();
                }
                result.to_reply = now - sent_at;
                result.reply = std::move(reply);
                // The third-set request needs both the option and the offer bit in the reply's
                // final flags; otherwise the "W" goes out at once.
                if (options.request_third_set && result.reply->final_flags &&
                    (*result.reply->final_flags & kFinalThirdSetOffered)) {
                    if (!terminal.send_data(third_set_request_body())) return finish_locked(RoadEnd::closed);
                    step = Step::third_set;
                    return std::nullopt;
                }
                return act_locked();
            }
            case Step::third_set:
                if (action != kReplyAction) return unexpected();
                result.third_set = frame.body;
                return act_locked();
            case Step::ack:
                // Notice passages close on a decodable "J". Online and offline passages close only
                // on "Z".
                if (options.errand == Errand::notice) {
                    std::optional<NoticeAck> ack = decode_ack_j(frame);
                    if (!ack) return unexpected();
                    result.notice_ack = std::move(ack);
                } else if (!is_ack_z(frame)) {
                    return unexpected();
                }
                result.to_ack = now - sent_at;
                return finish_locked(RoadEnd::done);
        }
        return std::nullopt;
    }

    Terminal& terminal;
    mutable std::mutex mu;
    std::condition_variable cv;
    Step step = Step::idle;
    PassageOptions options;
    PassageResult result;
    Road::Done done;
    std::chrono::steady_clock::time_point sent_at{};
    std::chrono::steady_clock::time_point deadline{};
    unsigned callbacks = 0;  // callbacks of ended passages still running
    uint64_t strays = 0;
};

Road::Road(Terminal& terminal) : terminal_(terminal), state_(std::make_shared<State>(terminal)) {
    // The responders hold the state, so a frame being handled while the Road
    // goes away still finds it.
    for (char action : {kReplyAction, kAckAction, kNoticeAckAction}) {
        // Each responder holds its own copy of the shared_ptr, so the State outlives the Road
        // while a frame is being handled.
        terminal_.on_action(action, [state = state_](Terminal&, const Frame& f) { return state->on_frame(f); });
    }
}

Road::~Road() {
    // Removing the responders first stops new frames from reaching the State. Clearing step and
    // done then means a passage under way never calls back.
    for (char action : {kReplyAction, kAckAction, kNoticeAckAction}) terminal_.on_action(action, nullptr);
    std::unique_lock lk(state_->mu);
    state_->step = State::Step::idle;
    state_->done = nullptr;
    // A callback may still be running on the poller; what it uses must last.
    state_->cv.wait(lk, [&] { return state_->callbacks == 0; });
}

// The body is built before the lock is taken, so a throw from a body builder leaves the state of
// the passage under way, and the last result, as they were.
bool Road::start(PassageOptions options, Done done) {
    // Fixed once, so that "V" and "W" carry the same event time.
    const EventTime now_time = local_event_time(std::time(nullptr));
    for (std::optional<EventTime>* t : {&options.badge.time, &options.notice.time, &options.offline.time}) {
        if (!*t) *t = now_time;
    }
    std::string body;
    switch (options.errand) {
        case Errand::online: body = badge_body(options.badge); break;
        case Errand::notice: body = notice_body(options.notice); break;
        case Errand::offline: body = offline_body(options.offline); break;
    }
    State& s = *state_;
    std::lock_guard lk(s.mu);
    // A passage under way keeps its result and callback; this call leaves them alone.
    if (s.step != State::Step::idle) return false;
    s.result = PassageResult{};
    s.result.errand = options.errand;
    s.result.sent = body;
    // Notice and offline passages have no "Y", so they go straight to waiting for their closing
    // answer.
    s.step = options.errand == Errand::online ? State::Step::reply : State::Step::ack;
    s.sent_at = std::chrono::steady_clock::now();
    s.deadline = s.sent_at + options.timeout;
    s.options = std::move(options);
    s.done = std::move(done);
    // Under the lock: the answer may come before send_data returns.
    if (!terminal_.send_data(body)) {
        // A failed send drops the callback uncalled and leaves the result ending as closed, which
        // run() returns.
        s.step = State::Step::idle;
        s.result.end = RoadEnd::closed;
        s.done = nullptr;
        return false;
    }
    return true;
}

void Road::expire(std::chrono::steady_clock::time_point now) {
    std::optional<State::Finished> finished;
    {
        std::lock_guard lk(state_->mu);
        if (state_->step == State::Step::idle) return;
        // A closed connection is tested first, so it is reported as closed even when the deadline
        // has also passed.
        if (terminal_.closed()) {
            finished = state_->finish_locked(RoadEnd::closed);
        } else if (now >= state_->deadline) {
            finished = state_->finish_locked(RoadEnd::timed_out);
        }
    }
    if (finished) (*finished)();
}

bool Road::busy() const {
    std::lock_guard lk(state_->mu);
    return state_->step != State::Step::idle;
}

PassageResult Road::wait() {
    // The terminal does not signal its close here: look again now and then.
    constexpr auto kLook = std::chrono::milliseconds(20);
    for (;;) {
        {
            std::unique_lock lk(state_->mu);
            auto until = std::chrono::steady_clock::now() + kLook;
            // The wait wakes at the deadline or every 20 ms, whichever comes first, so that
            // expire() can end a timed-out or closed passage.
            if (state_->step != State::Step::idle) until = std::min(until, state_->deadline);
            state_->cv.wait_until(lk, until, [&] { return state_->quiet_locked(); });
            // quiet_locked() also needs callbacks at zero, so the callback has returned. A passage
            // the callback started keeps the loop going.
            if (state_->quiet_locked()) return state_->result;
        }
        expire();
    }
}

PassageResult Road::run(PassageOptions options) {
    if (busy()) throw std::logic_error("a passage is under way on this terminal");
    // start() failing after busy() was false means the send failed; the result then ends as
    // closed.
    if (!start(std::move(options))) {
        std::lock_guard lk(state_->mu);
        return state_->result;
    }
    return wait();
}

uint64_t Road::strays() const {
    std::lock_guard lk(state_->mu);
    return state_->strays;
}

}  // namespace tarvo::sim

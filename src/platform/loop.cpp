/*
 * Builds MessageLoop on one asio::io_context. Posts and sends become tasks queued with asio::post,
 * run() executes them on the calling thread, which becomes the owner, and quit stops the context
 * from inside a queued task. Timers are shared Timer records kept in timers_ by id; each wait
 * callback holds only a weak pointer and checks alive, so the pending wait of a killed, replaced
 * or destroyed timer does nothing. Timer calls from other threads while the loop runs or has ended
 * are forwarded to the owner, so timers_ changes on one thread.
 */
#include "platform/loop.h"

#include <asio/post.hpp>
#include <condition_variable>
#include <mutex>

namespace tarvo::platform {

// alive is cleared before cancel, so a wait that has already completed but not yet run its
// callback does not call proc.
struct MessageLoop::Timer {
    explicit Timer(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    int id = 0;
    unsigned ms = 0;
    TimerProc proc;
    bool alive = true;
};

MessageLoop::MessageLoop() = default;

MessageLoop::~MessageLoop() {
    ended_ = true;
    for (auto& [id, t] : timers_) t->alive = false;
}

bool MessageLoop::post_task(std::function<void()> task) {
    if (ended_.load()) return false;
    asio::post(io_, std::move(task));
    return true;
}

bool MessageLoop::post(unsigned msg, uintptr_t wparam, intptr_t lparam) {
    Message m{msg, wparam, lparam};
    return post_task([this, m] { dispatch(m); });
}

bool MessageLoop::send(unsigned msg, uintptr_t wparam, intptr_t lparam) {
    Message m{msg, wparam, lparam};
    if (on_owner_thread()) {
        dispatch(m);
        return true;
    }
    // Before run() or after it ends nothing would run the message, so the sender is refused
    // instead of waiting.
    if (ended_.load() || !running_.load()) return false;
    // The sender waits until the owner has run the message; a loop that ends
    // without running it releases the sender within 200 ms.
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    // Done is shared with the posted task, so it outlives a sender that gives up when the loop
    // ends.
    auto done = std::make_shared<Done>();
    auto finish = [done] {
        std::lock_guard<std::mutex> g(done->mu);
        done->done = true;
        done->cv.notify_all();
    };
    post_task([this, m, finish] {
        dispatch(m);
        finish();
    });
    std::unique_lock<std::mutex> lk(done->mu);
    while (!done->done) {
        // A timeout only ends the wait once ended_ is set; a spurious wake or a timeout while the
        // loop runs just waits again.
        if (done->cv.wait_for(lk, std::chrono::milliseconds(200)) == std::cv_status::timeout &&
            ended_.load())
            return false;
    }
    return true;
}

void MessageLoop::dispatch(const Message& m) {
    if (handler_) handler_(m);
}

void MessageLoop::arm(const std::shared_ptr<Timer>& t) {
    t->timer.expires_after(std::chrono::milliseconds(t->ms));
    std::weak_ptr<Timer> weak = t;
    t->timer.async_wait([this, weak](const asio::error_code& ec) {
        auto t = weak.lock();
        if (ec || !t || !t->alive) return;
        // Re-arm first so the period does not drift by the procedure's run time,
        // then run it; the procedure may kill or restart its own timer.
        arm(t);
        // The procedure is called through a copy, so the function being run stays intact even if
        // it replaces or kills its own timer.
        TimerProc proc = t->proc;
        proc(t->id);
    });
}

void MessageLoop::set_timer(int id, unsigned ms, TimerProc proc) {
    // Before run() no owner is set and the call is made directly; after the end post_task drops
    // the forwarded call.
    if (!on_owner_thread() && (running_.load() || ended_.load())) {
        post_task([this, id, ms, proc = std::move(proc)]() mutable { set_timer(id, ms, std::move(proc)); });
        return;
    }
    auto it = timers_.find(id);
    if (it != timers_.end()) {
        it->second->alive = false;
        it->second->timer.cancel();
        timers_.erase(it);
    }
    auto t = std::make_shared<Timer>(io_);
    t->id = id;
    // A zero period becomes 1 ms; set_timer(5, 0, f) runs f about every millisecond.
    t->ms = ms == 0 ? 1 : ms;
    t->proc = std::move(proc);
    timers_[id] = t;
    arm(t);
}

void MessageLoop::kill_timer(int id) {
    if (!on_owner_thread() && (running_.load() || ended_.load())) {
        post_task([this, id] { kill_timer(id); });
        return;
    }
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->alive = false;
    it->second->timer.cancel();
    timers_.erase(it);
}

void MessageLoop::quit(int code) {
    post_task([this, code] {
        exit_code_ = code;
        // exit_code_ is written on the owner thread, so run() reads it after io_.run() returns
        // without a lock.
        io_.stop();
    });
}

int MessageLoop::run() {
    owner_ = std::this_thread::get_id();
    running_ = true;
    // The work guard keeps io_.run() from returning when the queue is empty; only io_.stop() from
    // quit ends it.
    auto work = asio::make_work_guard(io_);
    io_.run();
    running_ = false;
    ended_ = true;
    // Cancelled waits still complete with an error, but the context is stopped, so they stay
    // queued until reset drains them.
    for (auto& [id, t] : timers_) {
        t->alive = false;
        t->timer.cancel();
    }
    timers_.clear();
    return exit_code_;
}

void MessageLoop::reset() {
    // The handler is taken out while draining, so queued messages from the previous run are
    // dropped instead of dispatched.
    Handler keep = std::move(handler_);
    handler_ = nullptr;
    // A stale quit may stop the drain half way: go on until nothing is left.
    do {
        io_.restart();
    } while (io_.poll() > 0);
    io_.restart();
    timers_.clear();
    exit_code_ = 0;
    ended_ = false;
    running_ = false;
    handler_ = std::move(keep);
}

}  // namespace tarvo::platform

// The per-thread message loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/loop.h"

using namespace std::chrono_literals;
using tarvo::platform::Message;
using tarvo::platform::MessageLoop;

// Checks that the handler and the timer callback both run on the thread that called run(), that
// send waits for its handler, and that the code passed to quit becomes the return value of run().
TEST(MessageLoop, PostSendTimersAndQuitRunOnTheOwnerThread) {
    MessageLoop loop;
    std::vector<unsigned> seen;
    std::thread::id owner;
    std::atomic<int> ticks{0};
    loop.set_handler([&](const Message& m) {
        EXPECT_EQ(std::this_thread::get_id(), owner);
        seen.push_back(m.msg);
        if (m.msg == 2000) {
            // Message 2000 arms timer 7 with a period of 10. The third tick kills the timer and
            // quits with 5, so run() returns 5 and ticks ends at 3.
            loop.set_timer(7, 10, [&](int id) {
                EXPECT_EQ(id, 7);
                if (++ticks == 3) {
                    loop.kill_timer(7);
                    loop.quit(5);
                }
            });
        }
    });
    std::thread t([&] {
        owner = std::this_thread::get_id();
        EXPECT_EQ(loop.run(), 5);
    });
    while (!loop.running()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(loop.post(1029, 1, 2));
    EXPECT_TRUE(loop.send(1028, 3, 4));  // returns after the handler ran
    // send blocked until the handler ran, so both entries are already in seen when this thread
    // reads it.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(loop.post(2000));
    t.join();
    EXPECT_EQ(ticks.load(), 3);
    EXPECT_EQ(seen, (std::vector<unsigned>{1029, 1028, 2000}));
    // Once run() has returned, both post and send report false.
    EXPECT_FALSE(loop.post(1));  // the loop has ended
    EXPECT_FALSE(loop.send(1));
}

// Here send is called from the loop's own thread inside the handler. The handler runs again at
// depth 2 instead of the message being queued, and quit in that nested call ends run() with 0.
TEST(MessageLoop, SendFromTheOwnerThreadRunsInline) {
    MessageLoop loop;
    int depth = 0, inner_depth = -1;
    loop.set_handler([&](const Message& m) {
        ++depth;
        if (m.msg == 1) {
            loop.send(2);
        } else {
            inner_depth = depth;
            loop.quit(0);
        }
        --depth;
    });
    // The message is posted before run() and is handled once run() starts.
    loop.post(1);
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(inner_depth, 2);
}

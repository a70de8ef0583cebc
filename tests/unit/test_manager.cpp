// The command manager's periodic date/time command: the CMDHORA timer marks
// every slot due, and a terminal's next manager tick starts the command. The
// timer's period is hours, so its effect is driven here by calling the timer's
// work directly; the frame itself is the one of the database command 19.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/command_states.h"
#include "commands/manager.h"
#include "core/params.h"
#include "core/terminal.h"
#include "link/slots.h"
#include "link/worker.h"

using namespace std::chrono_literals;
using namespace tarvo;

namespace {

// The messages a terminal's worker loop receives, on a thread of its own.
struct WorkerMessages {
    explicit WorkerMessages(int nt) : loop(g_workers[nt].loop) {
        loop.set_handler([this](const platform::Message& m) {
            std::lock_guard<std::mutex> g(mu);
            seen.push_back(m.msg);
        });
        th = std::thread([this] { loop.run(); });
        while (!loop.running()) std::this_thread::sleep_for(1ms);
    }
    ~WorkerMessages() {
        loop.quit(0);
        th.join();
    }
    // The messages so far, once the loop has run everything posted before.
    std::vector<unsigned> taken() {
        loop.send(0);
        std::lock_guard<std::mutex> g(mu);
        std::vector<unsigned> out;
        for (unsigned m : seen)
            if (m != 0) out.push_back(m);
        return out;
    }
    platform::MessageLoop& loop;
    std::mutex mu;
    std::vector<unsigned> seen;
    std::thread th;
};

TEST(PeriodicDateTime, TheMarkStartsTheCommandAtTheTerminalsNextIdleTick) {
    reset_settings();
    init_terminal_tables(3);
    init_command_tables(g_table_slots);
    const int nt = 1;
    std::memcpy(g_slots[nt].terminal_address, "010.000.000.015", 16);
    WorkerMessages worker(nt);
    CommandState& c = g_commands[nt];

    mark_date_time_due();
    for (int k = 0; k < g_table_slots; ++k) EXPECT_EQ(g_date_time_due[k].load(), 1) << k;

    // A command in progress: the date/time command waits for it.
    c.state = CMD_IN_PROGRESS;
    command_manager_tick(nt);
    EXPECT_TRUE(worker.taken().empty());
    EXPECT_EQ(g_date_time_due[nt].load(), 1);

    // Idle: the next tick starts it as command kind 1, "1190".
    c.state = CMD_IDLE;
    command_manager_tick(nt);
    EXPECT_EQ(worker.taken(), std::vector<unsigned>{platform::MW_DATAHORA});
    EXPECT_EQ(std::string(c.structure, 4), "1190");
    EXPECT_EQ(c.kind, KIND_DATE_TIME);
    EXPECT_EQ(c.state, CMD_IN_PROGRESS);
    EXPECT_EQ(g_date_time_due[nt].load(), 0);
    // The other slots keep their mark for their own terminals.
    EXPECT_EQ(g_date_time_due[0].load(), 1);
}

}  // namespace

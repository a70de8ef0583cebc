// Admission under pressure, over real TCP: many terminals connecting at once
// after a start, and well-behaved terminals beside peers in a reconnect loop
// that send garbage.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::Fleet;
using tarvo::sim::Terminal;
using Clock = std::chrono::steady_clock;

namespace {

// Long enough for every terminal to log on under AddressSanitizer on a busy
// machine: the tests prove that they all do, not how fast.
constexpr auto kLogOnLimit = 200s;

struct Admission : ::testing::Test {
    Site site;
    Fleet fleet;
    void TearDown() override { EXPECT_TRUE(site.stop()) << site.message_file(); }
};

// Connects every terminal not connected yet, connecting again 300 ms after
// the server turned it away, until each has logged on (the start-up dialogue's request came). The
// seconds it took, or a negative number when limit ran out.
double log_on_all(const std::vector<Terminal*>& ts, uint16_t port, std::chrono::seconds limit) {
    const Clock::time_point begin = Clock::now();
    std::vector<Clock::time_point> retry_at(ts.size(), begin);
    for (Terminal* t : ts)
        if (t->closed() && t->start_connect("127.0.0.1", port)) t->send_hello();
    while (Clock::now() - begin < limit) {
        size_t up = 0;
        const Clock::time_point now = Clock::now();
        for (size_t i = 0; i < ts.size(); ++i) {
            Terminal& t = *ts[i];
            t.take_frames();
            if (t.connected() && t.startup_requested()) {
                ++up;
            } else if (t.closed()) {
                if (retry_at[i] <= begin || now >= retry_at[i]) {
                    if (retry_at[i] > begin && t.start_connect("127.0.0.1", port)) t.send_hello();
                    retry_at[i] = now + 300ms;
                }
            }
        }
        if (up == ts.size()) return std::chrono::duration<double>(Clock::now() - begin).count();
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// A peer whose firmware is broken: it connects, sends a hello and random
// frames (the right signature, random lengths and bodies), and connects
// again at once whenever it is closed.
struct GarbagePeer {
    Fleet fleet;
    Terminal* t = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::thread th;

    GarbagePeer(const std::string& address, const std::string& source, uint16_t port, unsigned seed) {
        t = &fleet.add(address, source);
        t->set_startup_answer(std::nullopt);
        th = std::thread([this, port, seed] {
            std::mt19937 rng(seed);
            while (!stop) {
                if (t->closed()) {
                    if (!t->start_connect("127.0.0.1", port)) {
                        std::this_thread::sleep_for(5ms);
                        continue;
                    }
                    ++connections;
                    if (rng() % 2) t->send_hello();
                }
                std::string bytes;
                for (int k = 0; k < 4; ++k) {
                    if (rng() % 4 == 0) {
                        bytes += tarvo::sim::encode_frame(1, tarvo::sim::hello_body(address_of(rng)));
                        continue;
                    }
                    uint16_t length = static_cast<uint16_t>(rng());
                    bytes += tarvo::sim::frame_header(static_cast<uint8_t>(rng() % 12), length);
                    size_t body = rng() % 300;
                    for (size_t b = 0; b < body; ++b) bytes += static_cast<char>(rng());
                }
                t->send_raw(bytes);
                t->take_frames();
                std::this_thread::sleep_for(2ms);
            }
            t->close();
        });
    }
    static std::string address_of(std::mt19937& rng) {
        return "10.9." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256);
    }
    ~GarbagePeer() {
        stop = true;
        th.join();
    }
};

TEST_F(Admission, ManyTerminalsConnectingAtOnceAreAllTakenAtOnce) {
    constexpr size_t kTerminals = 300;
    ASSERT_TRUE(site.start_running("NKELVOS=" + std::to_string(kTerminals) + "\nNCONBD=" + std::to_string(kTerminals) +
                                   "\nNSEMAF=20\nTEMPOSEMAF=0\n"))
        << site.message_file();
    std::vector<Terminal*> ts;
    for (size_t i = 0; i < kTerminals; ++i)
        ts.push_back(&fleet.add("10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                                tarvo::sim::loopback_source(1000 + i)));
    // Every connection is accepted and its hello answered at once: with a
    // small backlog the kernel drops most of the connection requests and the
    // terminals' retransmissions alone (1 s, 3 s, 7 s) take many seconds.
    // How fast is for scripts/bench.sh (log-on of every terminal at once):
    // here, that every one is taken without a slot running out.
    const Clock::time_point begin = Clock::now();
    for (Terminal* t : ts)
        if (t->start_connect("127.0.0.1", site.port)) t->send_hello();
    size_t welcomed = 0;
    while (Clock::now() - begin < kLogOnLimit) {
        welcomed = 0;
        for (Terminal* t : ts) welcomed += t->welcomed() ? 1 : 0;
        if (welcomed == kTerminals) break;
        std::this_thread::sleep_for(20ms);
    }
    const double accepted = std::chrono::duration<double>(Clock::now() - begin).count();
    EXPECT_EQ(welcomed, kTerminals);
    EXPECT_FALSE(site.logged("TODOS")) << "slots ran out";
    // Then they all log on (some turned away by busy gates first, and back).
    const double logged_on = log_on_all(ts, site.port, kLogOnLimit);
    EXPECT_GT(logged_on, 0) << "not every terminal logged on";
    std::printf("[ admission ] %zu terminals at once: all welcomed in %.1f s, all logged on after %.1f s more\n",
                kTerminals, accepted, logged_on);
}

TEST_F(Admission, GarbagePeersInAReconnectLoopDoNotKeepTerminalsOut) {
    // Two gates, each one logon a second: logons are scarce, as at a site.
    ASSERT_TRUE(site.start_running("NKELVOS=40\nNCONBD=40\nNSEMAF=2\nTEMPOSEMAF=1\n")) << site.message_file();
    std::vector<Terminal*> ts;
    for (int i = 0; i < 10; ++i)
        ts.push_back(&fleet.add("10.3.0." + std::to_string(i + 1), "127.0.3." + std::to_string(i + 1)));

    double alone = log_on_all(ts, site.port, kLogOnLimit);
    ASSERT_GT(alone, 0) << "the terminals alone did not all log on";
    for (Terminal* t : ts) t->close();
    for (Terminal* t : ts) ASSERT_TRUE(t->wait_closed(15s));
    ASSERT_TRUE(site.wait_event("4 165 Terminal 010.003.000.", 15s, 10)) << site.events();
    std::this_thread::sleep_for(2s);  // the gates' pause since the last logon

    std::vector<std::unique_ptr<GarbagePeer>> peers;
    for (int k = 0; k < 8; ++k)
        peers.push_back(std::make_unique<GarbagePeer>("10.9.0." + std::to_string(k + 1),
                                                      "127.0.4." + std::to_string(k + 1), site.port, 77 + k));
    std::this_thread::sleep_for(3s);  // the peers' loop is in full swing
    double beside = log_on_all(ts, site.port, kLogOnLimit);
    int garbage_connections = 0;
    for (auto& p : peers) garbage_connections += p->connections;
    peers.clear();

    std::printf("[ admission ] 10 terminals logged on in %.1f s alone, %.1f s beside 8 garbage peers (%d connections)\n",
                alone, beside, garbage_connections);
    // Every terminal logs on beside them. How much longer it takes than
    // alone is measured by scripts/bench.sh admission, on a quiet machine.
    EXPECT_GT(beside, 0) << "not every terminal logged on beside the garbage peers\n" << site.events();
    EXPECT_GE(garbage_connections, 16);
    // The peers were paused, the terminals (turned away by busy gates, but
    // never failing) never.
    EXPECT_TRUE(site.logged("Ip 127.0.4.1: 2 conexoes com falha seguidas, a proxima sera atendida apos 2000 ms"))
        << site.message_file();
    EXPECT_FALSE(site.logged("Ip 127.0.3."));
}

}  // namespace

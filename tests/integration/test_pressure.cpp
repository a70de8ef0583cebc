// The server under pressure, over real TCP: a terminal whose messages come
// faster than its worker takes them, a peer that keeps failing, terminals
// badging together over fewer database connections than there are of them,
// and the periodic date/time command's timer.
#include <gtest/gtest.h>

#include <thread>

#include "sim/kelvo_sim.h"
#include "support/passage_steps.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::ActionOptions;
using tarvo::sim::BadgeOptions;
using tarvo::sim::EventTime;
using tarvo::sim::Fleet;
using tarvo::sim::OfflineOptions;
using tarvo::sim::Terminal;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kWait = 20s;

// Connects, says hello and waits until the start-up dialogue has completed,
// so that what the test sends next cannot fall among its answers.
bool log_on(Site& site, Terminal& t, const std::string& normalised) {
    const std::string done = "_" + normalised + "fim ok de inicializacao";
    const size_t before = site.count_logged(done);
    return t.connect("127.0.0.1", site.port) && t.send_hello() && site.wait_logged(done, kWait, before + 1);
}

// A running server and a fleet of simulated terminals; each suite its own.
struct WithServer : ::testing::Test {
    Site site;
    Fleet fleet;
    void TearDown() override { EXPECT_TRUE(site.stop()) << site.message_file(); }
};

// ---- the arrival queue -----------------------------------------------------------

// While the gate table has a row, the offline passages of terminals that skip
// the lookup wait in the database: the worker is held inside its first message.
constexpr const char* kHoldOfflineWriter = R"SQL(
CREATE TABLE IF NOT EXISTS hold_gate (closed boolean);
GRANT SELECT ON hold_gate TO PUBLIC;
DELETE FROM hold_gate;
INSERT INTO hold_gate VALUES (true);
INSERT INTO terminal (end_ip, config, name) VALUES ('010.000.007.001', '10000001100000000000', 'Queue')
ON CONFLICT (end_ip) DO UPDATE SET config = excluded.config;
CREATE OR REPLACE FUNCTION sqlbloco_col_dam03_tcp1(OUT ret integer, IN creg text, IN ntipo integer)
LANGUAGE plpgsql
AS $$
BEGIN
    WHILE EXISTS (SELECT 1 FROM hold_gate) LOOP
        PERFORM pg_sleep(0.05);
    END LOOP;
    PERFORM pas_grava(creg, ntipo, 'dam03');
    ret := 0;
END;
$$;
)SQL";

struct QueuedMessages : WithServer {
    void TearDown() override {
        pg_admin("DELETE FROM hold_gate;");
        WithServer::TearDown();
    }
};

TEST_F(QueuedMessages, EightWaitInOrderForABusyWorkerAndOneMoreIsDropped) {
    ASSERT_TRUE(pg_admin(kHoldOfflineWriter));
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n")) << site.message_file();
    Terminal& t = fleet.add("10.0.7.1", "127.0.7.1");
    ASSERT_TRUE(log_on(site, t, "010.000.007.001")) << site.message_file();

    // Offline passages of one person, a minute apart; the minute tells them apart.
    auto offline = [&](unsigned minute) {
        OfflineOptions o;
        o.matricula = 1001;
        o.time = EventTime{10, minute, 21, 12, 26};
        return t.send_data(tarvo::sim::offline_body(o));
    };
    const std::string stored =
        "SELECT substr(registro, 21, 2) FROM passagem WHERE end_ip = '010.000.007.001' ORDER BY id";

    // The first is taken and holds the worker in the database.
    ASSERT_TRUE(offline(0));
    ASSERT_TRUE(wait_until(
        [] {
            return pg_query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                            "wait_event = 'PgSleep' AND query LIKE '%sqlbloco_col_dam03_tcp1%'") == "1";
        },
        kWait))
        << site.message_file();
    // Eight more wait; the ninth finds the queue full.
    for (unsigned m = 1; m <= 9; ++m) ASSERT_TRUE(offline(m));
    ASSERT_TRUE(site.wait_logged("_010.000.007.001Fila de mensagens cheia (8), mensagem descartada", kWait))
        << site.message_file();
    std::this_thread::sleep_for(500ms);  // nothing else is dropped
    EXPECT_EQ(site.count_logged("Fila de mensagens cheia"), 1u);
    EXPECT_EQ(pg_query(stored), "");

    ASSERT_TRUE(pg_admin("DELETE FROM hold_gate;"));
    for (unsigned k = 0; k < 9; ++k) ASSERT_TRUE(t.wait_frame(kWait, tarvo::sim::is_ack_z)) << k << site.message_file();
    EXPECT_FALSE(t.wait_frame(2s, tarvo::sim::is_ack_z));
    // Stored in the order they came, the dropped one missing.
    EXPECT_EQ(pg_query(stored), "00\n01\n02\n03\n04\n05\n06\n07\n08");

    // The terminal sends again what was not acknowledged.
    ASSERT_TRUE(offline(9));
    ASSERT_TRUE(t.wait_frame(kWait, tarvo::sim::is_ack_z)) << site.message_file();
    EXPECT_EQ(pg_query(stored), "00\n01\n02\n03\n04\n05\n06\n07\n08\n09");
}

// ---- peers that keep failing -------------------------------------------------------

struct FailingPeers : WithServer {};

TEST_F(FailingPeers, ThePauseDoublesToAMinuteAndACleanLogonClearsIt) {
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n")) << site.message_file();
    Terminal& t = fleet.add("10.0.6.1", "127.0.6.1");
    const std::string line = "Ip 127.0.6.1: ";
    // A connection that sends a frame the server cannot read: it is closed as
    // soon as the server reads it. The seconds from connecting to the close.
    auto fail = [&]() -> double {
        const Clock::time_point begin = Clock::now();
        if (!t.connect("127.0.0.1", site.port)) return -1;
        t.send_raw(tarvo::sim::frame_header(7, 3));
        if (!t.wait_closed(120s)) return -1;
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    auto failure_line = [&](int strikes, long ms) {
        return line + std::to_string(strikes) + " conexoes com falha seguidas, a proxima sera atendida apos " +
               std::to_string(ms) + " ms\r\n";
    };

    ASSERT_GE(fail(), 0);
    ASSERT_TRUE(site.wait_logged(failure_line(1, 1000), kWait)) << site.message_file();
    double held = fail();
    EXPECT_GE(held, 0.9);
    ASSERT_TRUE(site.wait_logged(failure_line(2, 2000), kWait)) << site.message_file();

    // Logs on (once its pause has run out) and ends cleanly: the count is cleared.
    ASSERT_TRUE(log_on(site, t, "010.000.006.001")) << site.message_file();
    t.close();
    ASSERT_TRUE(site.wait_event("4 165 Terminal 010.000.006.001-", kWait)) << site.events();
    held = fail();
    EXPECT_GE(held, 0);
    EXPECT_LT(held, 1.9) << "read after a pause, as if the count had stayed";
    ASSERT_TRUE(site.wait_logged(failure_line(1, 1000), kWait, 2)) << site.message_file();

    // Doubling from there, at most a minute.
    const long pauses[] = {2000, 4000, 8000, 16000, 32000, 60000};
    long previous = 1000;
    for (int k = 0; k < 6; ++k) {
        held = fail();
        // Measured from this side, which starts its clock a little after the
        // server started the pause: nine tenths of it still tell the doubling.
        EXPECT_GE(held, previous / 1000.0 * 0.9) << "strike " << k + 2;
        ASSERT_TRUE(site.wait_logged(failure_line(k + 2, pauses[k]), kWait)) << site.message_file();
        previous = pauses[k];
    }
    EXPECT_EQ(site.count_logged(line), 9u) << site.message_file();
}

// ---- shared database connections ----------------------------------------------------

// Six people with different replies, one at each terminal, and the event
// code of the passage each terminal then stores.
struct Person {
    uint64_t matricula;
    const char* event_code;
};
const Person kPeople[] = {
    {1001, "01"},  // allowed
    {1002, "46"},  // outside the weekly window
    {1003, "15"},  // expired
    {1004, "17"},  // on leave
    {1005, "01"},  // only on the accepted list
    {9999, "22"},  // unknown
};
constexpr size_t kTerminals = std::size(kPeople);

std::string terminal_address(size_t k) { return "10.0.5." + std::to_string(k + 1); }
std::string normalised_address(size_t k) { return "010.000.005." + std::string(k < 9 ? "00" : "0") + std::to_string(k + 1); }

struct SharedConnections : WithServer {
    std::vector<Terminal*> ts;

    static void SetUpTestSuite() {
        // The terminals are gates like the demo one, in its sector.
        std::string sql;
        for (size_t k = 0; k < kTerminals; ++k) {
            const std::string a = normalised_address(k);
            sql += "INSERT INTO terminal (end_ip, config, name) VALUES ('" + a +
                   "', '10000001000000000000', 'Gate') ON CONFLICT (end_ip) DO NOTHING;"
                   "INSERT INTO terminal_setor (end_ip, setor) VALUES ('" + a + "', 1) ON CONFLICT DO NOTHING;";
        }
        ASSERT_TRUE(pg_admin(sql));
    }

    // The passages a terminal stored at this time (DDMMYYHHMM): "matricula|event code".
    static std::string stored(size_t k, const std::string& when) {
        return pg_query("SELECT matricula || '|' || cod_evento FROM passagem WHERE end_ip = '" +
                        normalised_address(k) + "' AND substr(registro, 13, 10) = '" + when + "' ORDER BY id");
    }
};

TEST_F(SharedConnections, TerminalsBadgingTogetherEachGetTheirOwnReplyAndRow) {
    ASSERT_TRUE(site.start_running("NCONBD=2\nTEMPOSEMAF=0\n")) << site.message_file();
    for (size_t k = 0; k < kTerminals; ++k) {
        ts.push_back(&fleet.add(terminal_address(k), "127.0.5." + std::to_string(k + 1)));
        ASSERT_TRUE(log_on(site, *ts[k], normalised_address(k))) << k << site.message_file();
    }
    // The six share two sessions.
    EXPECT_EQ(pg_query("SELECT count(*) FROM pg_stat_activity WHERE usename = 'YDJNLA32' "
                       "AND datname = current_database()"),
              "2");

    // Each person alone first: the reply each terminal should get. The
    // terminal refuses, which changes nothing in the person's data.
    auto badge = [](size_t k, unsigned minute) {
        BadgeOptions b;
        b.matricula = kPeople[k].matricula;
        b.time = EventTime{9, minute, 22, 12, 26};
        return b;
    };
    std::vector<std::string> expected;
    for (size_t k = 0; k < kTerminals; ++k) {
        std::string y = badge_then_refuse(*ts[k], badge(k, 0), kWait);
        ASSERT_EQ(y.substr(0, 1), "Y") << k << " " << y << site.message_file();
        expected.push_back(y);
    }

    // Then all at once: the six lookups meet at the two connections.
    for (size_t k = 0; k < kTerminals; ++k) ASSERT_TRUE(ts[k]->send_data(tarvo::sim::badge_body(badge(k, 1))));
    std::vector<std::optional<tarvo::sim::AccessReply>> replies(kTerminals);
    for (size_t k = 0; k < kTerminals; ++k) {
        auto y = ts[k]->wait_frame(kWait, tarvo::sim::with_action('Y'));
        ASSERT_TRUE(y) << k << site.message_file();
        EXPECT_EQ(tarvo::sim::printable(y->body), tarvo::sim::printable(expected[k])) << "terminal " << k;
        replies[k] = tarvo::sim::decode_reply(*y);
        ASSERT_TRUE(replies[k]) << k;
    }
    // Every terminal acts on its reply and reports it, all at once again.
    for (size_t k = 0; k < kTerminals; ++k)
        ASSERT_TRUE(ts[k]->send_data(tarvo::sim::action_body(tarvo::sim::action_for(*replies[k], badge(k, 1)))));
    for (size_t k = 0; k < kTerminals; ++k)
        ASSERT_TRUE(ts[k]->wait_frame(kWait, tarvo::sim::is_ack_z)) << k << site.message_file();

    // One row per terminal, with its own person and the event of its own decision.
    for (size_t k = 0; k < kTerminals; ++k) {
        char matricula[13];
        std::snprintf(matricula, sizeof matricula, "%012llu", static_cast<unsigned long long>(kPeople[k].matricula));
        EXPECT_EQ(stored(k, "2212260901"), std::string(matricula) + "|" + kPeople[k].event_code) << "terminal " << k;
    }
}

// ---- the periodic date/time command --------------------------------------------------

struct PeriodicDateTime : WithServer {};

// The first periodic date/time command is due CMDHORA hours after the start,
// not at it: over several manager ticks a terminal gets no "A" frame.
TEST_F(PeriodicDateTime, IsFirstDueAfterItsPeriodNotAtTheStart) {
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\nCMDHORA=1\n")) << site.message_file();
    EXPECT_TRUE(site.wait_logged("Setou Timeout Data/Hora\r\n", kWait));
    Terminal& t = fleet.add("10.0.8.1", "127.0.8.1");
    ASSERT_TRUE(log_on(site, t, "010.000.008.001")) << site.message_file();
    std::this_thread::sleep_for(10s);
    EXPECT_FALSE(site.logged("DATAHORA")) << site.message_file();
    EXPECT_FALSE(t.wait_frame(0ms, tarvo::sim::with_action('A')));
}

}  // namespace

// The command manager and the supervisors against the real binary: keep-alive,
// commands that arrive while another runs, stalled terminals, a database that
// goes away, the timers that start.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::Fleet;
using tarvo::sim::Frame;
using tarvo::sim::Terminal;

namespace {

constexpr auto kWait = 20s;
const std::string kAddress = "010.000.000.015";

std::string pg_dir() { return std::getenv("TARVO_PG_DIR"); }
std::string pg_script() { return std::string(std::getenv("TARVO_SOURCE_DIR")) + "/scripts/pgcluster.sh"; }

struct Manager : ::testing::Test {
    Site site;
    Fleet fleet;
    Terminal* t = nullptr;
    void TearDown() override { EXPECT_TRUE(site.stop()) << site.message_file(); }
    void run(const std::string& extra = "") {
        ASSERT_TRUE(pg_admin("DELETE FROM cp_nb; DELETE FROM cp_bn;"));
        ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n" + extra)) << site.message_file();
        t = &fleet.add("10.0.0.15", "127.0.0.2");
        connect();
    }
    void connect() {
        ASSERT_TRUE(t->connect("127.0.0.1", site.port));
        ASSERT_TRUE(t->send_hello());
        ASSERT_TRUE(t->wait_welcome(kWait));
        ASSERT_TRUE(site.wait_logged("fim ok de inicializacao nt=", kWait)) << site.message_file();
    }
    std::string queue(const std::string& code, char sel = '0') {
        return pg_query("INSERT INTO cp_nb (end_ip, cod, sel, param) VALUES ('" + kAddress + "', '" + code + "', '" +
                        sel + "', '') RETURNING id;");
    }
    bool wait_status(const std::string& id, const std::string& st) {
        return wait_until([&] { return pg_query("SELECT st FROM cp_nb WHERE id = " + id + ";") == st; }, kWait);
    }
};

TEST_F(Manager, AnIdleTerminalGetsAKeepAliveEverySecondTick) {
    run();
    t->take_frames();
    auto first = t->wait_frame(kWait, tarvo::sim::of_type(9));
    ASSERT_TRUE(first);
    auto t0 = std::chrono::steady_clock::now();
    auto second = t->wait_frame(kWait, tarvo::sim::of_type(9));
    ASSERT_TRUE(second);
    auto gap = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(gap, 4s);   // two 3-second ticks
    EXPECT_LE(gap, 9s);
    EXPECT_TRUE(second->body.empty());
}

TEST_F(Manager, SourcesAreServedInTurn) {
    ASSERT_TRUE(pg_admin("DELETE FROM pend_item; DELETE FROM pend_on002off;"));
    run();
    tarvo::sim::ListStore lists;
    t->on_action('l', [&lists](Terminal& x, const Frame& f) { return lists.answer(x, f); });
    // A first command moves the current source on to 2.
    std::string first = queue("01");
    ASSERT_TRUE(t->wait_frame(kWait, tarvo::sim::with_action('a')));
    ASSERT_TRUE(t->send_data("a"));
    ASSERT_TRUE(wait_status(first, "0"));
    // Work in lists 1 and 3 at once: source 3 comes first, then source 1.
    ASSERT_TRUE(pg_admin("BEGIN;"
                         "INSERT INTO cp_nb (end_ip, cod) VALUES ('" + kAddress + "', '02');"
                         "INSERT INTO pend_item (end_ip, lista, nserial, ident, campo, info) VALUES ('" + kAddress +
                         "', '0', 1234567890, '00000000012345', 1, '7');"
                         "INSERT INTO pend_on002off (end_ip, status_off) VALUES ('" + kAddress + "', '1');"
                         "COMMIT;"));
    ASSERT_TRUE(t->wait_frame(kWait, tarvo::sim::with_action('b'))) << site.message_file();
    std::string log = site.message_file();
    size_t offline = log.find("Enviou comando LISTA PEND OFFLINE term 0");
    size_t command = log.find("Enviou mensagem comando term 0", log.find("Enviou mensagem comando term 0") + 1);
    ASSERT_NE(offline, std::string::npos) << log;
    ASSERT_NE(command, std::string::npos) << log;
    EXPECT_LT(offline, command);
    // The list was answered as loaded.
    EXPECT_TRUE(wait_until([] { return pg_query("SELECT st FROM pend_item;") == "0"; }, kWait));
    EXPECT_EQ(lists.count(), 1u);
}

TEST_F(Manager, ACode24ReplacesTheRunningCommandAtOnce) {
    run();
    std::string first = queue("01");
    auto a = t->wait_frame(kWait, tarvo::sim::with_action('a'));
    ASSERT_TRUE(a);
    std::string urgent = queue("24");
    auto pct = t->wait_frame(kWait, tarvo::sim::with_action('%'));
    ASSERT_TRUE(pct) << site.message_file();
    EXPECT_TRUE(site.logged("Comando anterior em andamento..."));
    ASSERT_TRUE(t->send_data("%"));
    EXPECT_TRUE(wait_status(urgent, "0")) << site.message_file();
}

TEST_F(Manager, ASelectorOneCommandWaitsAsTheNextCommand) {
    run();
    queue("01", '1');
    EXPECT_TRUE(site.wait_logged("Comando Anterior Em Andamento", kWait)) << site.message_file();
    EXPECT_FALSE(t->wait_frame(4s, tarvo::sim::of_type(2)));
}

TEST_F(Manager, AStalledTerminalIsClosedWithEvent170) {
    run();
    // The command lookup hangs in the database: the terminal's thread stops ticking.
    ASSERT_TRUE(pg_admin("ALTER FUNCTION sqlolha_alarme_appl(text, text) RENAME TO olha_off;"
                         "CREATE FUNCTION sqlolha_alarme_appl(OUT retsql integer, IN nome text, IN nometab text, "
                         "OUT mensagem text) LANGUAGE sql AS $$ SELECT 1, NULL::text FROM pg_sleep(200) $$;"));
    queue("01");
    bool closed = site.wait_event("2 170 Terminal 010.000.000.015-0 Processo do terminal reabilitado para receber "
                                  "mensagens.",
                                  150s);
    pg_admin("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(200)%' AND pid <> "
             "pg_backend_pid() AND datname = current_database();"
             "DROP FUNCTION sqlolha_alarme_appl(text, text); ALTER FUNCTION olha_off(text, text) RENAME TO "
             "sqlolha_alarme_appl;");
    ASSERT_TRUE(closed) << site.events();
    EXPECT_TRUE(site.logged("_010.000.000.015Kelvo 010.000.000.015 Travou !"));
    EXPECT_TRUE(t->wait_closed(kWait));
}

// The passage log rows of the terminal at a date-time (DDMMYYHHMM).
std::string logged_passages(const std::string& when) {
    return pg_query("SELECT count(*) FROM passagem WHERE end_ip = '" + kAddress + "' AND substr(registro, 13, 10) = '" +
                    when + "'");
}

TEST_F(Manager, ADatabaseThatGoesAwayEndsTheProcessAndItComesBack) {
    run();
    // One passage acknowledged before the database goes: 19/12/26 10:00.
    tarvo::sim::BadgeOptions badge;
    badge.matricula = 1001;
    badge.time = tarvo::sim::EventTime{10, 0, 19, 12, 26};
    tarvo::sim::ActionOptions granted;
    granted.time = badge.time;
    ASSERT_TRUE(t->send_data(tarvo::sim::badge_body(badge)));
    ASSERT_TRUE(t->wait_frame(kWait, tarvo::sim::with_action('Y')));
    ASSERT_TRUE(t->send_data(tarvo::sim::action_body(granted)));
    ASSERT_TRUE(t->wait_frame(kWait, tarvo::sim::with_action('Z'))) << site.message_file();
    // A second one is decided, then the database goes before its "W" is stored.
    badge.time = granted.time = tarvo::sim::EventTime{10, 1, 19, 12, 26};
    ASSERT_TRUE(t->send_data(tarvo::sim::badge_body(badge)));
    ASSERT_TRUE(t->wait_frame(kWait, tarvo::sim::with_action('Y')));

    ASSERT_EQ(std::system((pg_script() + " stop '" + pg_dir() + "' >/dev/null").c_str()), 0);
    const auto gone = std::chrono::steady_clock::now();
    ASSERT_TRUE(t->send_data(tarvo::sim::action_body(granted)));
    bool ended = site.tarvo.wait(60s);
    const auto took = std::chrono::steady_clock::now() - gone;
    ASSERT_EQ(std::system((pg_script() + " start '" + pg_dir() + "' >/dev/null").c_str()), 0);
    ASSERT_TRUE(ended) << site.message_file();
    // A lost database ends the process within seconds, so that its launcher
    // finds the database again (after a failover, the new primary). The
    // supervisor's check comes 20 s after the start, and the database went a
    // second or two after it: a server that waited for the check took more
    // than 15 s.
    EXPECT_LT(took, 10s) << site.message_file();
    EXPECT_EQ(site.tarvo.exit_code, 0);
    EXPECT_TRUE(site.logged("*** Fim do Programa ***\r\n"));
    EXPECT_TRUE(site.has_event("4 101 Programa Tarvo Encerrado *** Fim do Programa ***."));
    EXPECT_TRUE(t->wait_closed(kWait));
    // The unacknowledged passage got no "Z": the terminal keeps it.
    EXPECT_FALSE(t->wait_frame(1s, tarvo::sim::with_action('Z')));

    // The launcher starts it again; the terminal reconnects and logs on.
    site.params("TEMPOSEMAF=0\n");  // the cluster's socket moved
    std::this_thread::sleep_for(1s);  // a new message file name
    const std::string first_run = site.message_file_name();
    site.start();
    ASSERT_TRUE(site.wait_event("4 100 ", kWait, 2)) << site.events();
    // The lines below are in both runs' files: read the new one only.
    ASSERT_TRUE(wait_until([&] { return site.message_file_name() != first_run; }, kWait));
    ASSERT_TRUE(site.wait_logged("===== Tarvo V.18.31.00  =====", kWait)) << site.message_file();
    ASSERT_TRUE(site.wait_logged("Setou timer_supervisao 601", kWait)) << site.message_file();
    connect();
    EXPECT_EQ(site.count_events("4 113 Terminal 010.000.000.015-0"), 2u) << site.events();

    // The terminal sends the kept passage as an offline registration, twice
    // as if the first "Z" were lost: it is stored once.
    tarvo::sim::OfflineOptions kept;
    kept.matricula = 1001;
    kept.time = badge.time;
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(t->send_data(tarvo::sim::offline_body(kept)));
        ASSERT_TRUE(t->wait_frame(kWait, tarvo::sim::with_action('Z'))) << site.message_file();
    }
    EXPECT_EQ(logged_passages("1912261000"), "1");  // acknowledged before the loss
    EXPECT_EQ(logged_passages("1912261001"), "1");
}

// The database restarts while the terminal's connection is idle: the server
// finds its dead connection when the terminal next speaks and serves again
// within seconds of the database being back, either by logging on again or
// by ending at once so that its launcher starts it again; never by waiting
// for the minute's repair pass.
TEST_F(Manager, ADatabaseRestartedUnderIdleConnectionsIsServedAgainWithinSeconds) {
    run();
    tarvo::sim::BadgeOptions badge;
    badge.matricula = 1001;
    tarvo::sim::ActionOptions granted;
    unsigned minute = 0;
    // One passage, badge to "Z"; false when a step gets no answer in time.
    auto passage = [&](std::chrono::seconds limit) {
        badge.time = granted.time = tarvo::sim::EventTime{11 + minute / 60, minute % 60, 19, 12, 26};
        ++minute;
        return t->send_data(tarvo::sim::badge_body(badge)) && t->wait_frame(limit, tarvo::sim::with_action('Y')) &&
               t->send_data(tarvo::sim::action_body(granted)) && t->wait_frame(limit, tarvo::sim::with_action('Z'));
    };
    ASSERT_TRUE(passage(kWait)) << site.message_file();

    ASSERT_EQ(std::system((pg_script() + " restart '" + pg_dir() + "' >/dev/null").c_str()), 0);
    const auto back = std::chrono::steady_clock::now();
    // The command poll's own connection finds the database again: whatever
    // failure it counted while the database was away is forgotten, and the
    // terminal's connection is still dead and idle. (Or the server found its
    // dead connections while the database was still away and ended.)
    ASSERT_TRUE(wait_until([&] { return site.logged("USUARIO PRINCIPAL VOLTOU PARA CONEXAO") || site.tarvo.wait(0s); },
                           kWait))
        << site.message_file();
    bool served = false;
    while (!served && std::chrono::steady_clock::now() - back < 40s) {
        if (site.tarvo.wait(0s)) {
            // It ended: the launcher starts it again a second later.
            std::this_thread::sleep_for(1s);
            site.start();
        }
        if (!t->connected() && !site.tarvo.wait(0s))
            (void)(t->connect("127.0.0.1", site.port) && t->send_hello() && t->wait_welcome(3s));
        served = passage(3s);
        if (!served) std::this_thread::sleep_for(250ms);  // a closed socket fails at once
    }
    const auto took = std::chrono::steady_clock::now() - back;
    ASSERT_TRUE(served) << site.message_file();
    // The repair pass runs once a minute: a server that waited for it took
    // far longer.
    EXPECT_LT(took, 30s) << site.message_file();
}

struct TimerCase {
    const char* name;
    std::string params;
    std::vector<const char*> present;
    std::vector<const char*> absent;
};

class Timers : public ::testing::TestWithParam<TimerCase> {};

TEST_P(Timers, StartAsConfigured) {
    Site site;
    ASSERT_TRUE(site.start_running(GetParam().params)) << site.message_file();
    for (const char* line : GetParam().present) EXPECT_TRUE(site.wait_logged(line, 5s)) << line;
    for (const char* line : GetParam().absent) EXPECT_FALSE(site.logged(line)) << line;
    EXPECT_TRUE(site.stop());
}

const std::vector<const char*> kAlways = {
    "Setou timer_supervisao 601     IdTimer = 601\r\n", "Setou Timeout Supervisao\r\n",
    "Setou Timeout Lista online\r\n",  "Setou Timeout Contador online\r\n",
    "Setou Timeout Controle Conexoes\r\n", "Setou Timeout Status coletores\r\n",
    "Setou Timeout Comandos\r\n",      "Setou Timeout Verificacao Porta\r\n"};

INSTANTIATE_TEST_SUITE_P(
    Supervisors, Timers,
    ::testing::Values(
        TimerCase{"Default", "DIGAUTO=0\nCMDHORA=0\n", kAlways,
                  {"Setou Timeout Data/Hora", "Setou Timeout Carga Digitais", "Setou Timeout Servico Tarvo"}},
        TimerCase{"DateTimeAndFingerprints", "DIGAUTO=15\nCMDHORA=30\n",
                  {"Setou Timeout Data/Hora\r\n", "Setou Timeout Carga Digitais\r\n"},
                  {"Setou Timeout Servico Tarvo"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Launcher, GetsReadyThenAWatchdogEveryTenSeconds) {
    Site site;
    std::string path = site.dir.file("notify");
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    site.params();
    site.credentials();
    ASSERT_TRUE(site.tarvo.start(TARVO_BIN, {}, site.dir.path,
                                 {"TARVO_EVENT_LOG=" + site.dir.file("events.log"), "NOTIFY_SOCKET=" + path}));
    std::vector<std::string> got;
    auto t0 = std::chrono::steady_clock::now();
    while (got.size() < 3) {
        char buf[64];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    auto took = std::chrono::steady_clock::now() - t0;
    close(fd);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "READY=1");
    EXPECT_EQ(got[1], "WATCHDOG=1");
    EXPECT_EQ(got[2], "WATCHDOG=1");
    EXPECT_GE(took, 9s);  // the third is the heartbeat timer's
    EXPECT_TRUE(site.logged("Setou Timeout Servico Tarvo\r\n"));
    EXPECT_TRUE(site.stop());
}

}  // namespace

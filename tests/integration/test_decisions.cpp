// The decision a terminal gets for a badge: the exact "Y" bytes for the demo
// people and the rules that change them, from the reference database.
#include <gtest/gtest.h>

#include "sim/kelvo_sim.h"
#include "support/passage_steps.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::BadgeOptions;
using tarvo::sim::EventTime;
using tarvo::sim::Fleet;
using tarvo::sim::Frame;
using tarvo::sim::Terminal;

namespace {

constexpr auto kWait = 20s;
// Wednesday 16/12/2026 10:00: weekday 4.
constexpr EventTime kWednesday{10, 0, 16, 12, 26};

std::string message32(const std::string& text) { return text + std::string(32 - text.size(), ' '); }

// A running server with one connected terminal at a configured address.
class Decisions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A restaurant terminal, people for the rules the demo does not show.
        ASSERT_TRUE(pg_admin(R"SQL(
INSERT INTO terminal (end_ip, config, name) VALUES
    ('010.000.000.017', '20000001000000000000', 'Refeitorio teste')
ON CONFLICT (end_ip) DO UPDATE SET config = excluded.config;
INSERT INTO pessoa (matricula, nome, validade, classe_janela, situacao, modo_refeicao) VALUES
    ('000000002001', 'Meal mode 1', '2030-12-31 23:59', '0', '0', '1'),
    ('000000002002', 'Meal mode 3', '2030-12-31 23:59', '0', '0', '3'),
    ('000000002003', 'Situation 6', '2030-12-31 23:59', '0', '6', '0')
ON CONFLICT (matricula) DO NOTHING;
INSERT INTO pessoa_refeicao (matricula, janela, refeicoes, inicio, fim) VALUES
    ('000000002001', 1, 2, '04:00', '13:30'), ('000000002002', 1, 2, '04:00', '13:30')
ON CONFLICT DO NOTHING;
INSERT INTO pessoa_estado (matricula, ult_refeicao) VALUES
    ('000000002001', '2026-12-16 05:00'), ('000000002002', '2026-12-16 05:00')
ON CONFLICT (matricula) DO UPDATE SET ult_refeicao = excluded.ult_refeicao;
)SQL"));
    }

    bool start(const std::string& address = "10.0.0.15") {
        if (!site.start_running("TEMPOSEMAF=0\n")) return false;
        terminal = &fleet.add(address, "127.0.0.2");
        return terminal->connect("127.0.0.1", site.port) && terminal->send_hello() &&
               site.wait_logged("fim ok de inicializacao", kWait);
    }

    // Presents the badge and returns the "Y" body; the terminal then reports
    // a refusal so the server is ready for the next badge.
    std::string decide(BadgeOptions badge) {
        if (!badge.time) badge.time = kWednesday;
        return badge_then_refuse(*terminal, badge, kWait);
    }

    void TearDown() override { EXPECT_TRUE(site.stop()) << site.message_file(); }

    Site site;
    Fleet fleet;
    Terminal* terminal = nullptr;
};

struct PersonCase {
    const char* name;
    uint64_t matricula;
    std::string reply;  // the whole "Y" body
};

// At 010.000.000.015 (type 1, plant_b 001, every rule of the terminal off),
// entry on Wednesday 16/12/2026 10:00.
const PersonCase kPeople[] = {
    // Ana: window 00:00-23:59, group 001 inside its window, plant validity
    // 31/12/2030 18:00, no area control (99), kind 1. Status 1 = valid 20h |
    // group OK 10h. Message date 999999: block flags bit 1 and the 32
    // characters, whatever the count. Block flags 2 = 0, final flags = 0.
    {"AnaIsAllowed", 1001,
     std::string("Y\x30\x00\x99\x02", 5) + message32("BEM-VINDA, ANA") + std::string("\x00\x00", 2)},
    // Bruno: no weekly window: outside (04h) | valid | group OK; no message
    // (date 000000 is not a date: shown only with a count, which is 0).
    {"BrunoIsOutsideHisWindow", 1002, std::string("Y\x34\x00\x99\x00\x00\x00", 7)},
    // Carla: no plant validity; her own limit 31/01/2020 18:00 has passed:
    // valid bit clear, group OK only.
    {"CarlaHasExpired", 1003, std::string("Y\x10\x00\x99\x00\x00\x00", 7)},
    // Davi: window class 0 never applies; leave 01/01/2025-31/12/2049 holds
    // the event date: on leave 40h | valid | group OK.
    {"DaviIsOnLeave", 1004, std::string("Y\x70\x00\x99\x00\x00\x00", 7)},
    // Eva: not registered, on the accepted list: the not-registered reply
    // with the list bit: 30h + 8 + lookup status 0; byte 3 = 99h.
    {"EvaIsOnlyOnTheList", 1005, std::string("Y\x38\x00\x99\x00\x00\x00", 7)},
    // Unknown: not on the list: 30h + lookup status 2.
    {"UnknownPerson", 9999, std::string("Y\x32\x00\x99\x00\x00\x00", 7)},
    // Situation 6 is reported as it is: status 1 low bits 6 (bits 1 and 2).
    {"SituationSixShowsBitsOneAndTwo", 2003, std::string("Y\x36\x00\x99\x00\x00\x00", 7)},
};

TEST_F(Decisions, EachDemoPersonGetsTheExactReply) {
    ASSERT_TRUE(start()) << site.message_file();
    for (const PersonCase& c : kPeople) {
        BadgeOptions b;
        b.matricula = c.matricula;
        EXPECT_EQ(hex(decide(b)), hex(c.reply)) << c.name << "\n" << site.message_file();
    }
}

TEST_F(Decisions, RulesThatChangeTheReply) {
    ASSERT_TRUE(start()) << site.message_file();
    // Weekday 0: no window is checked, so Bruno is not outside it.
    BadgeOptions bruno;
    bruno.matricula = 1002;
    bruno.weekday = 0;
    EXPECT_EQ(hex(decide(bruno)), hex(std::string("Y\x30\x00\x99\x00\x00\x00", 7)));
    // Function key 1, for which Ana has permission 2: block flags bits 4-5 = 2.
    BadgeOptions key;
    key.matricula = 1001;
    key.items = "\x01";
    std::string y = decide(key);
    ASSERT_GE(y.size(), 5u) << y;
    EXPECT_EQ(static_cast<uint8_t>(y[4]), 0x22) << hex(y);
    // The password block: "123456" stored scrambled, sent as 12 34 56.
    BadgeOptions password;
    password.matricula = 1001;
    password.wants_password = true;
    y = decide(password);
    ASSERT_GE(y.size(), 8u) << y;
    EXPECT_EQ(hex(y.substr(4, 4), " "), "03 12 34 56");
}

TEST_F(Decisions, MealModeOneRefusesASecondMealAtEightHoursAndModeThreeAllowsIt) {
    ASSERT_TRUE(start("10.0.0.17")) << site.message_file();
    // 13:00, the last meal at 05:00 the same day in the same window: 480
    // minutes. Restaurant terminal: no time window, valid, group check off.
    BadgeOptions meal;
    meal.time = EventTime{13, 0, 16, 12, 26};
    meal.matricula = 2001;
    EXPECT_EQ(hex(decide(meal)), hex(std::string("Y\x30\x01\x99\x00\x00\x00", 7)));
    meal.matricula = 2002;
    EXPECT_EQ(hex(decide(meal)), hex(std::string("Y\x30\x00\x99\x00\x00\x00", 7)));
}

TEST_F(Decisions, ALookupThatKeepsFailingEndsTheTerminalWithNotice28) {
    // The lookup answers a failure code (not a database error) for everyone.
    ASSERT_TRUE(pg_admin(
        "ALTER FUNCTION sqlcon_acesso_seg(text, text, text, text, text) RENAME TO sqlcon_acesso_seg_real;"
        "CREATE FUNCTION sqlcon_acesso_seg(OUT retsql integer, IN cmatric text, IN ctipterm text, IN cend_ip text,"
        " IN cfazlock text, OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text,"
        " OUT cfxaqua text, OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text,"
        " OUT cfxa1 text, OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text,"
        " INOUT cposic text, OUT regisnovo text, OUT regisha text) LANGUAGE plpgsql AS"
        " $$ BEGIN retsql := -5; END; $$;"));
    const std::string notices = "SELECT count(*) FROM cp_bn WHERE end_ip = '010.000.000.015' AND cod = '28'";
    const int before = std::stoi(pg_query(notices));
    bool started = start();
    if (started) {
        BadgeOptions b;
        b.matricula = 1001;
        b.time = kWednesday;
        EXPECT_TRUE(terminal->send_data(tarvo::sim::badge_body(b)));
        EXPECT_TRUE(terminal->wait_closed(kWait)) << site.message_file();
        EXPECT_EQ(site.count_logged("Consulta da matricula 000000001001 = -5"), 5u) << site.message_file();
        EXPECT_FALSE(terminal->wait_frame(1s, tarvo::sim::with_action('Y')));
        EXPECT_TRUE(site.logged("cod warm=80h")) << site.message_file();
    }
    EXPECT_TRUE(pg_admin("DROP FUNCTION sqlcon_acesso_seg(text, text, text, text, text);"
                         "ALTER FUNCTION sqlcon_acesso_seg_real(text, text, text, text, text) RENAME TO sqlcon_acesso_seg;"));
    ASSERT_TRUE(started) << site.message_file();
    EXPECT_EQ(std::stoi(pg_query(notices)), before + 1);
}

TEST_F(Decisions, ADatabaseThatStopsAnsweringGivesNoDecisionAndEndsTheProcess) {
    ASSERT_TRUE(start()) << site.message_file();
    const std::string script = std::string(std::getenv("TARVO_SOURCE_DIR")) + "/scripts/pgcluster.sh";
    const std::string dir = std::getenv("TARVO_PG_DIR");
    // At once, as a crash: a server that finds its dead connections ends
    // within seconds, and the badge must reach it before.
    ASSERT_EQ(std::system((script + " stop '" + dir + "' immediate >/dev/null").c_str()), 0);
    BadgeOptions b;
    b.matricula = 1001;
    b.time = kWednesday;
    EXPECT_TRUE(terminal->send_data(tarvo::sim::badge_body(b)));
    // The lookup fails and is retried; no reply goes out on a guess, and the
    // supervisor ends the process so that its launcher restarts it.
    EXPECT_FALSE(terminal->wait_frame(5s, tarvo::sim::with_action('Y')));
    bool ended = site.tarvo.wait(60s);
    ASSERT_EQ(std::system((script + " start '" + dir + "' >/dev/null").c_str()), 0);
    ASSERT_TRUE(ended) << site.message_file();
    EXPECT_EQ(site.tarvo.exit_code, 0);
    EXPECT_GE(site.count_logged("Consulta da matricula 000000001001 = -1"), 5u) << site.message_file();
}

}  // namespace

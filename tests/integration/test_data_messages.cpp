// Data messages from a simulated terminal reach the router, which decodes
// them, looks the terminal's configuration up and hands them on.
#include <gtest/gtest.h>

#include "sim/kelvo_sim.h"
#include "support/passage_steps.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::BadgeOptions;
using tarvo::sim::Fleet;
using tarvo::sim::Terminal;

namespace {

constexpr auto kWait = 20s;

struct Route {
    const char* name;
    const char* address;   // announced by the terminal
    std::string body;
    std::vector<std::string> logged;  // in this order
};

std::string badge(uint64_t matricula) {
    BadgeOptions o;
    o.matricula = matricula;
    return tarvo::sim::badge_body(o);
}

class DataMessages : public ::testing::TestWithParam<Route> {};

TEST_P(DataMessages, AreRoutedByIdentifierAndTerminal) {
    const Route& r = GetParam();
    Site site;
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n")) << site.message_file();
    Fleet fleet;
    Terminal& t = fleet.add(r.address, "127.0.0.2");
    ASSERT_TRUE(t.connect("127.0.0.1", site.port));
    ASSERT_TRUE(t.send_hello());
    ASSERT_TRUE(site.wait_logged("fim ok de inicializacao", kWait)) << site.message_file();
    ASSERT_TRUE(t.send_data(r.body));
    ASSERT_TRUE(site.wait_logged(r.logged.back(), kWait)) << site.message_file();
    std::string log = site.message_file();
    size_t at = 0;
    for (const auto& line : r.logged) {
        size_t p = log.find(line, at);
        EXPECT_NE(p, std::string::npos) << line << "\n" << log;
        if (p != std::string::npos) at = p;
    }
    // A reply waits for the terminal's action report; everything else rests.
    if (log.find("PrepRecAcao") == std::string::npos) {
        EXPECT_TRUE(site.wait_logged("EstRepouso", kWait));
    }
    EXPECT_TRUE(t.connected());
    EXPECT_TRUE(site.stop());
}

INSTANTIATE_TEST_SUITE_P(
    Router, DataMessages,
    ::testing::Values(
        Route{"KnownPersonAtAConfiguredTerminal", "10.0.0.15", badge(1001),
              {"IDENTIFICADOR = 56", "Tipo do terminal = 1", "Consulta da matricula 000000001001 = 1",
               "ProcessaRegCadastrado", "PrepRecAcaoKelvo", "PrxDadosCod"}},
        Route{"UnknownPersonAtAnUnknownTerminal", "10.0.0.99", badge(9999),
              {"IDENTIFICADOR = 56", "Tipo do terminal = ~", "Consulta da matricula 000000009999 = -2",
               "PrepRecAcaoKelvo", "PrxDadosCod"}},
        Route{"BadgeAtABenefitTerminal", "10.0.0.16", badge(123456),
              {"Tipo do terminal = 5", "Tabela Almoco", "Retorno de consulta BENEFICIO = -2", "PrepRecAcaoBenef"}},
        Route{"BadgeTooShort", "10.0.0.15", "V1234", {"IDENTIFICADOR = 56", "Mensagem V curta demais (5 bytes)"}},
        Route{"EmergencyTooShort", "10.0.0.15", "E123456789",
              {"RECEBEU EMERGENCIA !!!!!!!!!!", "Alarme curto demais, descartado (10 bytes)"}},
        Route{"NotADataMessage", "10.0.0.15", "9xyz", {"IDENTIFICADOR = 39", "Buffer Vazio"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The person lookup of a badge goes to the database together with the
// terminal's configuration lookup, made with the terminal type of the last
// badge. When the site changes the type in between, the lookup made ahead is
// dropped and made again with the new type.
TEST(LookupAhead, IsMadeAgainWithTheTypeTheConfigurationGives) {
    // Every person lookup is recorded with the type it was given; one given a
    // type other than the terminal's own finds nobody.
    ASSERT_TRUE(pg_admin(R"SQL(
CREATE TABLE lookup_calls (n serial PRIMARY KEY, tipo text);
GRANT INSERT ON lookup_calls TO PUBLIC;
GRANT USAGE ON SEQUENCE lookup_calls_n_seq TO PUBLIC;
ALTER FUNCTION sqlcon_acesso_seg(text, text, text, text, text) RENAME TO sqlcon_acesso_seg_ref;
CREATE FUNCTION sqlcon_acesso_seg(
    OUT retsql integer, IN cmatric text, IN ctipterm text, IN cend_ip text, IN cfazlock text,
    OUT registro text, OUT cfxadom text, OUT cfxaseg text, OUT cfxater text, OUT cfxaqua text,
    OUT cfxaqui text, OUT cfxasex text, OUT cfxasab text, OUT cfxaref text,
    OUT cfxa1 text, OUT cfxa2 text, OUT cfxa3 text, OUT cfxa4 text, OUT cfxa5 text, OUT cfxa6 text,
    INOUT cposic text, OUT regisnovo text, OUT regisha text)
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO lookup_calls (tipo) VALUES (ctipterm);
    IF ctipterm IS DISTINCT FROM (SELECT left(config, 1) FROM terminal WHERE end_ip = cend_ip) THEN
        retsql := -2;
        RETURN;
    END IF;
    SELECT * INTO retsql, registro, cfxadom, cfxaseg, cfxater, cfxaqua, cfxaqui, cfxasex,
                  cfxasab, cfxaref, cfxa1, cfxa2, cfxa3, cfxa4, cfxa5, cfxa6, cposic, regisnovo, regisha
      FROM sqlcon_acesso_seg_ref(cmatric, ctipterm, cend_ip, cfazlock, cposic);
END;
$$;
GRANT EXECUTE ON FUNCTION sqlcon_acesso_seg(text, text, text, text, text) TO PUBLIC;
)SQL"));
    Site site;
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n")) << site.message_file();
    Fleet fleet;
    Terminal& t = fleet.add("10.0.0.15", "127.0.0.2");
    ASSERT_TRUE(t.connect("127.0.0.1", site.port));
    ASSERT_TRUE(t.send_hello());
    ASSERT_TRUE(site.wait_logged("fim ok de inicializacao", kWait)) << site.message_file();

    struct Step {
        char type;          // the terminal's type when the badge comes
        const char* calls;  // the person lookups made for it, by type
    };
    const Step steps[] = {
        {'1', "1"},   // the first badge: the type is not known yet
        {'1', "1"},   // made ahead and used
        {'3', "13"},  // made ahead with the old type, dropped, made again
        {'3', "3"},
    };
    size_t at = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("type ") + step.type);
        ASSERT_TRUE(pg_admin(std::string("DELETE FROM lookup_calls; UPDATE terminal SET config = '") + step.type +
                             "' || substr(config, 2) WHERE end_ip = '010.000.000.015';"));
        BadgeOptions badge;
        badge.matricula = 1001;
        std::string y = badge_then_refuse(t, badge, kWait);
        ASSERT_TRUE(y != "no reply" && y != "send failed") << site.message_file();
        std::string log = site.message_file();
        size_t p = log.find(std::string("Tipo do terminal = ") + step.type, at);
        ASSERT_NE(p, std::string::npos) << log;
        size_t found = log.find("Consulta da matricula 000000001001 = 1", p);
        EXPECT_NE(found, std::string::npos) << log.substr(p);
        EXPECT_EQ(log.find("Consulta da matricula 000000001001 = -2", p), std::string::npos) << log.substr(p);
        at = found == std::string::npos ? p : found;
        EXPECT_EQ(pg_query("SELECT string_agg(tipo, '' ORDER BY n) FROM lookup_calls"), step.calls);
    }
    EXPECT_TRUE(site.stop());
}

}  // namespace

// Data messages from a simulated terminal reach the router, which decodes
// them, looks the terminal's configuration up and hands them on.
#include <gtest/gtest.h>

#include "sim/kelvo_sim.h"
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

}  // namespace

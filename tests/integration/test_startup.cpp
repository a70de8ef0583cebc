// Start-up and shutdown of the real binary against the test cluster.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;

namespace {

TEST(Startup, RunsAndStopsCleanlyOnSigterm) {
    Site site;
    site.params();
    site.credentials();
    site.start();
    ASSERT_TRUE(wait_until([&] { return site.logged("===== Tarvo V.18.31.00  ====="); }, 20s))
        << site.message_file() << site.events();
    EXPECT_TRUE(site.has_event("4 100 Programa Tarvo Instalado *** Inicio do Programa ***. "));
    site.tarvo.signal(SIGTERM);
    ASSERT_TRUE(site.tarvo.wait(20s));
    EXPECT_EQ(site.tarvo.exit_code, 0);
    std::string log = site.message_file();
    EXPECT_NE(log.find("*** Fim do Programa ***\r\n"), std::string::npos);
    EXPECT_TRUE(site.has_event("4 101 Programa Tarvo Encerrado *** Fim do Programa ***."));
    // Every line ends in CR LF and the file ends with a single 0x1A.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log.back(), '\x1a');
    EXPECT_EQ(log.find('\x1a'), log.size() - 1);
    EXPECT_EQ(log.substr(log.size() - 3, 2), "\r\n");
    EXPECT_EQ(site.events().find(" 209 "), std::string::npos) << site.events();
}

TEST(Startup, MissingParameterFileGivesEvent105AfterRetries) {
    Site site;
    auto t0 = std::chrono::steady_clock::now();
    site.start();
    ASSERT_TRUE(site.tarvo.wait(20s));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(site.tarvo.exit_code, 0);
    EXPECT_GE(took, 4s);
    EXPECT_TRUE(site.has_event("1 105 Erro na leitura do arquivo de parametros.")) << site.events();
    // Lines before the message file exists go to "MensTarvo".
    EXPECT_EQ(read_file(site.dir.file("MensTarvo")), "ERRO: Problemas em parametros !!! \r\n\x1a");
}

TEST(Startup, MissingCredentialsFileWarnsAndGoesOn) {
    Site site;
    site.params();  // no user.cfg: the default passwords are the cluster's
    site.start();
    ASSERT_TRUE(wait_until([&] { return site.logged("===== Tarvo V.18.31.00  ====="); }, 20s))
        << site.message_file() << site.events();
    EXPECT_TRUE(site.has_event("2 118 Não encontrou user.cfg."));
    site.tarvo.signal(SIGTERM);
    ASSERT_TRUE(site.tarvo.wait(20s));
    EXPECT_EQ(site.tarvo.exit_code, 0);
}

struct RefusedConnection {
    const char* name;
    std::string extra_params;
    std::string terminal_pw;
    std::string startup_user;
    const char* event;
    const char* logged;
};

class StartupRefused : public ::testing::TestWithParam<RefusedConnection> {
protected:
    // A start-up user allowed one session at a time: the collector-status
    // connection gets it, the commands connection is refused.
    static void SetUpTestSuite() {
        ASSERT_TRUE(pg_admin(
            "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'CAUSU_ONE') THEN "
            "CREATE ROLE \"CAUSU_ONE\" LOGIN PASSWORD 'VINDOR' CONNECTION LIMIT 1; END IF; END $$;"));
    }
};

TEST_P(StartupRefused, ReportsEvent111AndExits) {
    const auto& c = GetParam();
    Site site;
    site.params(c.extra_params);
    site.credentials(c.terminal_pw, "VINDOR", c.startup_user);
    site.start();
    ASSERT_TRUE(site.tarvo.wait(30s));
    EXPECT_EQ(site.tarvo.exit_code, 0);
    EXPECT_TRUE(site.has_event(c.event)) << site.events();
    EXPECT_TRUE(site.logged(c.logged)) << site.message_file();
    EXPECT_FALSE(site.logged("===== Tarvo")) << "no main loop after a refused connection";
    // The password never reaches the log or the events.
    EXPECT_EQ(site.message_file().find("WRONGPW"), std::string::npos);
    EXPECT_EQ(site.events().find("WRONGPW"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, StartupRefused,
    ::testing::Values(
        RefusedConnection{"CommandsConnection", "CAUSU=CAUSU_ONE\n", "PELKAR", "CAUSU_ONE",
                          "1 111 Erro em Conexao Principal * ERRO Conexao Principal comandos e pendencias *", "causu >>> PROBLEMAS NA CONEXAO !!! :"},
        RefusedConnection{"WrongTerminalPassword", "", "WRONGPW", "CAUSU",
                          "1 111 Erro em Conexao Principal * ERRO Conexao USUTCP *",
                          "verificador >>> PROBLEMAS NA CONEXAO !!! :"},
        RefusedConnection{"DatabaseDown", "ACESSO=postgresql:///tarvo?host=/nonexistent\n", "PELKAR",
                          "CAUSU", "1 111 Erro em Conexao Principal * ERRO Conexao Principal  sitcoletor *", "causu >>> PROBLEMAS NA CONEXAO !!! :"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

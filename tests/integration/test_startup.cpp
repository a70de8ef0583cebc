// Start-up and shutdown of the real binary against the test cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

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

// A connect string longer than a line of the file is taken whole; what is
// not taken as written is named in the message file.
TEST(Startup, ALongConnectStringWorksAndParameterWarningsAreLogged) {
    Site site;
    const std::string acesso = pg_uri() + "&application_name=" + std::string(100, 'a');
    ASSERT_TRUE(site.start_running("ACESSO=" + acesso + "\nNCONBD=abc\nNKELVO=5\n"))
        << site.message_file() << site.events();
    EXPECT_TRUE(site.logged(": NCONBD=abc nao e um numero, lido como 0\r\n")) << site.message_file();
    EXPECT_TRUE(site.logged(": chave desconhecida \"NKELVO\", linha ignorada\r\n"));
    EXPECT_TRUE(site.stop()) << site.message_file();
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

// A syslog daemon's socket: binds a datagram socket and keeps what arrives.
struct SyslogCapture {
    std::string path;
    int fd = -1;
    std::vector<std::string> datagrams;
    explicit SyslogCapture(const std::string& p) : path(p) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
    }
    ~SyslogCapture() { ::close(fd); }
    // The first datagram received so far that contains text, or nullptr.
    const std::string* find(const std::string& text) {
        char buf[8192];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) datagrams.emplace_back(buf, n);
        for (const auto& d : datagrams)
            if (d.find(text) != std::string::npos) return &d;
        return nullptr;
    }
    std::string all() const {
        std::string s;
        for (const auto& d : datagrams) s += d + "\n";
        return s;
    }
};

struct SyslogCase {
    const char* name;
    bool params;
    std::string extra_params;
    const char* text;  // the event text after "ident[pid]: "
    int priority;      // facility daemon (3) * 8 + severity
};

class StartupSyslog : public ::testing::TestWithParam<SyslogCase> {};

// Every event, from the first, goes out under the event source's name, with
// the priority of its type.
TEST_P(StartupSyslog, EventsCarryTheSourceNameFromTheFirst) {
    const auto& c = GetParam();
    Site site;
    SyslogCapture syslog(site.dir.file("log.sock"));
    if (c.params) {
        site.params(c.extra_params);
        site.credentials();
    }
    site.start_with_syslog(syslog.path);
    const std::string tag = "Tarvo-Deb(V.18.31.00 )[" + std::to_string(site.tarvo.pid) + "]: ";
    const std::string* found = nullptr;
    ASSERT_TRUE(wait_until([&] { return (found = syslog.find(tag + c.text)) != nullptr; }, 30s)) << syslog.all();
    // "<PRI>Mmm dd hh:mm:ss " before the tag.
    EXPECT_EQ(found->substr(0, 4), "<" + std::to_string(c.priority) + ">") << *found;
    EXPECT_EQ(found->find(tag), 20u) << *found;
    // No event under another name.
    for (const auto& d : syslog.datagrams) EXPECT_EQ(d.find(tag), 20u) << d;
    site.tarvo.signal(SIGTERM);
    ASSERT_TRUE(site.tarvo.wait(30s));
}

INSTANTIATE_TEST_SUITE_P(
    Events, StartupSyslog,
    ::testing::Values(
        SyslogCase{"Start", true, "", "100 Programa Tarvo Instalado *** Inicio do Programa ***. ", 30},
        SyslogCase{"NoParameterFile", false, "", "105 Erro na leitura do arquivo de parametros.", 27},
        SyslogCase{"DatabaseDown", true, "ACESSO=postgresql:///tarvo?host=/nonexistent\n",
                   "111 Erro em Conexao Principal * ERRO Conexao Principal  sitcoletor *", 27}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Terminals over real TCP: slots, hello, frames, closes, admission gates.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::Fleet;
using tarvo::sim::Frame;
using tarvo::sim::Terminal;

namespace {

constexpr auto kWait = 15s;

// A running server and a fleet of simulated terminals.
struct Link : ::testing::Test {
    Site site;
    Fleet fleet;

    // Logons are not spaced out unless a test asks for it.
    void run(const std::string& extra = "") {
        ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n" + extra)) << site.message_file();
    }
    Terminal& terminal(const std::string& address, const std::string& source) {
        return fleet.add(address, source);
    }
    // Connects, says hello and waits for the welcome, the logon (event 113)
    // and the end of the start-up dialogue, which the simulator answers by
    // itself: what the test sends next cannot fall among those answers.
    void log_on(Terminal& t, const std::string& normalised) {
        const size_t before = site.count_logged("_" + normalised + "fim ok de inicializacao");
        ASSERT_TRUE(t.connect("127.0.0.1", site.port));
        ASSERT_TRUE(t.send_hello());
        ASSERT_TRUE(t.wait_welcome(kWait));
        ASSERT_TRUE(site.wait_event("4 113 Terminal " + normalised + "-", kWait)) << site.events();
        ASSERT_TRUE(site.wait_logged("_" + normalised + "fim ok de inicializacao", kWait, before + 1))
            << site.message_file();
    }
    void TearDown() override { EXPECT_TRUE(site.stop()) << site.message_file(); }
};

TEST_F(Link, HelloIsWelcomedAndTheTerminalLogsOn) {
    run();
    Terminal& t = terminal("10.0.0.15", "127.0.0.2");
    ASSERT_TRUE(t.connect("127.0.0.1", site.port));
    ASSERT_TRUE(t.send_hello());
    auto welcome = t.wait_frame(kWait);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->type, 2);
    EXPECT_EQ(welcome->body, std::string("Connectado ao HOST!!!") + '\0');  // length 28 with the header
    ASSERT_TRUE(site.wait_event("4 113 Terminal 010.000.000.015-0 Inicio de Conexao.", kWait)) << site.events();
    EXPECT_TRUE(site.logged("_010.000.000.015End Kelvo -> 010.000.000.015\r\n"));
    EXPECT_TRUE(site.logged("_010.000.000.015Indice 0 Conectado a Base de Dados,  SID = "));
    EXPECT_TRUE(site.wait_logged("_010.000.000.015InicTerm\r\n", kWait));
    EXPECT_TRUE(t.connected());

    // The status lists on demand (SIGUSR1, as F5).
    site.tarvo.signal(SIGUSR1);
    EXPECT_TRUE(site.wait_logged("TCP/IP\t1 / 10\r\n", kWait)) << site.message_file();
    EXPECT_TRUE(site.logged("KELVOSM10.0.0.15\tCONECTADO    \r\n"));
}

// The server's side of a terminal session has TCP keepalive on, probing
// after 20 s of silence: a session whose terminal vanished without a word
// (a half-open connection) is found within a minute. The kernel's own view
// of the server's end, as ss shows it, carries the keepalive timer.
TEST_F(Link, ATerminalSessionIsProbedByTcpKeepalive) {
    run();
    Terminal& t = terminal("10.0.0.16", "127.0.0.2");
    log_on(t, "010.000.000.016");
    const std::string cmd = "ss -Htno state established '( sport = :" + std::to_string(site.port) + " )'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    ASSERT_NE(out.find("127.0.0.2:"), std::string::npos) << out;
    const size_t timer = out.find("timer:(keepalive,");
    ASSERT_NE(timer, std::string::npos) << out;
    // The first probe is due within the 20 s of silence.
    EXPECT_LE(std::atoi(out.c_str() + timer + 17), 20) << out;
}

TEST_F(Link, SurplusTerminalsAreRefusedWithEvent191) {
    run("NKELVOS=2\n");
    Terminal& a = terminal("10.0.0.1", "127.0.0.2");
    Terminal& b = terminal("10.0.0.2", "127.0.0.3");
    Terminal& c = terminal("10.0.0.3", "127.0.0.4");
    log_on(a, "010.000.000.001");
    log_on(b, "010.000.000.002");
    ASSERT_TRUE(c.start_connect("127.0.0.1", site.port));
    ASSERT_TRUE(c.wait_welcome(kWait));
    EXPECT_TRUE(c.wait_closed(kWait));
    EXPECT_TRUE(site.wait_event("1 191 Atingiu qtde. maxima de kelvos  .", kWait)) << site.events();
    EXPECT_TRUE(a.connected());
    EXPECT_TRUE(b.connected());
}

TEST_F(Link, DuplicatePeerClosesBothAndTheLowestSlotIsReused) {
    run();
    Terminal& t0 = terminal("10.0.0.1", "127.0.0.2");
    Terminal& t1 = terminal("10.0.0.2", "127.0.0.3");
    Terminal& t2 = terminal("10.0.0.3", "127.0.0.4");
    log_on(t0, "010.000.000.001");
    log_on(t1, "010.000.000.002");
    log_on(t2, "010.000.000.003");

    // Slot 1 goes; its thread ends and logs off; the next terminal gets slot 1.
    t1.close();
    ASSERT_TRUE(site.wait_event("4 165 Terminal 010.000.000.002-1 Fim de Conexao do terminal.", kWait))
        << site.events();
    ASSERT_TRUE(site.wait_logged("Vai Desconectar  i = 1 ?????", kWait));
    Terminal& again = terminal("10.0.0.9", "127.0.0.5");
    log_on(again, "010.000.000.009");
    EXPECT_TRUE(site.logged("_010.000.000.009Indice 1 Conectado a Base de Dados"));

    // A second connection from t0's peer address drops both.
    Terminal& dup = terminal("10.0.0.1", "127.0.0.2");
    ASSERT_TRUE(dup.start_connect("127.0.0.1", site.port));
    EXPECT_TRUE(dup.wait_welcome(kWait));
    EXPECT_TRUE(dup.wait_closed(kWait));
    EXPECT_TRUE(t0.wait_closed(kWait));
    EXPECT_TRUE(site.wait_event("4 190 Dupla Conexão!!! Ip 127.000.000.002, ind_ant = 0, ind_novo = 3 .", kWait))
        << site.events();
    EXPECT_TRUE(site.logged("CONEXAO    RECUSADA   !!!!!!!"));
    // The next attempt is accepted (slot 0 again, once its thread has ended).
    ASSERT_TRUE(site.wait_logged("Vai Desconectar  i = 0 ?????", kWait));
    log_on(dup, "010.000.000.001");
    EXPECT_TRUE(t2.connected());
}

// A hello decides which terminal a connection is: it must announce the
// connection's own source address, unless IPNAT names the source.
TEST_F(Link, AHelloMustAnnounceItsOwnAddressUnlessIPNATNamesTheSource) {
    site.nat_sources = "127.0.0.4/30";  // 127.0.0.4 to 127.0.0.7
    run();
    // Its own address, from a source outside IPNAT: accepted.
    Terminal& own = terminal("127.0.0.3", "127.0.0.3");
    log_on(own, "127.000.000.003");
    // Another address from a source inside IPNAT: accepted.
    Terminal& translated = terminal("10.0.0.15", "127.0.0.5");
    log_on(translated, "010.000.000.015");

    struct Refused {
        const char* address;  // announced
        const char* source;
        const char* peer;     // the source as the server writes it
        const char* shown;    // the announced address as the server writes it
    };
    const Refused cases[] = {
        {"127.0.0.3", "127.0.0.2", "127.000.000.002", "127.000.000.003"},  // a connected terminal's address
        {"10.0.0.16", "127.0.0.9", "127.000.000.009", "010.000.000.016"},  // outside IPNAT
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.source);
        Terminal& t = terminal(c.address, c.source);
        ASSERT_TRUE(t.connect("127.0.0.1", site.port));
        ASSERT_TRUE(t.send_hello());
        EXPECT_TRUE(t.wait_closed(kWait));
        EXPECT_FALSE(t.wait_frame(0ms)) << "no welcome";
        EXPECT_TRUE(site.wait_event(std::string("2 192 Endereco anunciado recusado!!! Ip ") + c.peer + " anunciou " +
                                        c.shown + " .",
                                    kWait))
            << site.events();
        EXPECT_TRUE(site.logged(std::string("Ip ") + c.peer + " anunciou o endereco " + c.shown +
                                ": conexao recusada (origem fora de IPNAT)"));
        // A refused source is a failing peer: its next connection waits.
        EXPECT_TRUE(site.wait_logged(std::string("Ip ") + c.source +
                                         ": 1 conexoes com falha seguidas, a proxima sera atendida apos 1000 ms",
                                     kWait))
            << site.message_file();
    }
    // The terminal whose address was announced keeps its session; no
    // session started for a refused hello.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(own.connected());
    EXPECT_TRUE(translated.connected());
    EXPECT_EQ(site.count_events(" 113 Terminal "), 2u) << site.events();
    EXPECT_FALSE(site.has_event("165 Terminal 127.000.000.003")) << site.events();
}

TEST_F(Link, FramesAreAssembledRoutedAndCheckedForTheLink) {
    run();
    Terminal& t = terminal("10.0.0.15", "127.0.0.2");
    ASSERT_TRUE(t.connect("127.0.0.1", site.port));
    // A data frame before the hello: not connected to the database yet.
    ASSERT_TRUE(t.send_data("V123"));
    ASSERT_TRUE(site.wait_event("1 210 Recebeu mensagem em situacao de nao conctado ao BD .", kWait))
        << site.events();
    ASSERT_TRUE(t.send_hello());
    // The simulator answers the start-up dialogue by itself: let it end, so
    // its answer does not fall between the pieces below.
    ASSERT_TRUE(site.wait_logged("_010.000.000.015fim ok de inicializacao nt= 0", kWait));

    // One frame in three pieces arrives whole.
    std::string frame = tarvo::sim::encode_frame(7, "V" + std::string(40, 'x'));
    ASSERT_TRUE(t.send_in_pieces(frame, {3, 20}, 150ms)) << t.last_error() << site.message_file();
    ASSERT_TRUE(site.wait_logged("_010.000.000.015Recebeu TCP/IP V, O, I, E ou T\r\n", kWait));
    EXPECT_TRUE(site.wait_logged("_010.000.000.015Mensagem consulta Term 010.000.000.015 - 0", kWait));
    // Routes by action character.
    ASSERT_TRUE(t.send_data("W1"));
    EXPECT_TRUE(site.wait_logged("_010.000.000.015Recebeu TCP/IP  W\r\n", kWait));
    EXPECT_TRUE(site.wait_logged("_010.000.000.015Mensagem dados kelvo 010.000.000.015 = 0", kWait));
    ASSERT_TRUE(t.send_data("Q1"));
    EXPECT_TRUE(site.wait_logged("_010.000.000.015Recebeu TCP/IP  RespComando\r\n", kWait));
    // An invalid type is logged and dropped.
    ASSERT_TRUE(t.send_frame(6, "ABCDEF"));
    EXPECT_TRUE(site.wait_logged("Mensagem Inválida!!! 6 bytes Acao = A\r\n", kWait));
    EXPECT_TRUE(t.connected());
}

struct Malformed {
    const char* name;
    std::string bytes;
    bool closes;
};

class MalformedFrames : public Link, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedFrames, NeverStopTheServerNorOtherTerminals) {
    run();
    Terminal& good = terminal("10.0.0.1", "127.0.0.2");
    Terminal& bad = terminal("10.0.0.2", "127.0.0.3");
    log_on(good, "010.000.000.001");
    log_on(bad, "010.000.000.002");
    ASSERT_TRUE(site.wait_logged("_010.000.000.002InicTerm", kWait));
    const std::string routed = "_010.000.000.002Recebeu TCP/IP";
    const size_t routed_before = site.count_logged(routed);
    ASSERT_TRUE(bad.send_raw(GetParam().bytes));
    if (GetParam().closes) {
        EXPECT_TRUE(bad.wait_closed(kWait));
        EXPECT_TRUE(site.wait_logged("_010.000.000.002Quadro descartado", kWait)) << site.message_file();
    } else {
        // Dropped whole and silently; the connection stays and the
        // terminal's next frame is read as ever.
        ASSERT_TRUE(bad.send_data("W8"));
        EXPECT_TRUE(site.wait_logged("_010.000.000.002Recebeu TCP/IP  W", kWait)) << site.message_file();
        EXPECT_EQ(site.count_logged(routed), routed_before + 1) << site.message_file();
        EXPECT_FALSE(site.logged("_010.000.000.002Quadro descartado"));
        EXPECT_FALSE(site.logged("Mensagem Inválida"));
        EXPECT_TRUE(bad.connected());
    }
    // The other terminal is served meanwhile, and the server lives on.
    ASSERT_TRUE(good.send_data("W7"));
    EXPECT_TRUE(site.wait_logged("_010.000.000.001Recebeu TCP/IP  W", kWait));
    EXPECT_TRUE(good.connected());
    EXPECT_TRUE(site.tarvo.running()) << "exit " << site.tarvo.exit_code;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedFrames,
    // Not 0xCC: each 6 bytes are dropped as a header, so the stream stays in step.
    ::testing::Values(Malformed{"BadSignature", std::string("\xAA\x00\x0C\x00\x07\x00W9XYZ!", 12), false},
                      Malformed{"LengthThree", tarvo::sim::frame_header(7, 3), true},
                      Malformed{"Length60000", tarvo::sim::frame_header(7, 60000) + std::string(100, 'x'), true},
                      Malformed{"LinkBodyOf2000", tarvo::sim::encode_frame(7, "V" + std::string(1999, 'y')), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Link, APartialFrameIsGivenUpAfterItsTimeLimit) {
    run();
    Terminal& t = terminal("10.0.0.1", "127.0.0.2");
    log_on(t, "010.000.000.001");
    std::string frame = tarvo::sim::encode_frame(7, "V" + std::string(50, 'z'));
    ASSERT_TRUE(t.send_raw(frame.substr(0, 20)));
    EXPECT_FALSE(t.wait_closed(5s));
    EXPECT_TRUE(t.wait_closed(15s));
    EXPECT_TRUE(site.logged("_010.000.000.001Quadro descartado, incompleto, bytes 20"));
}

TEST_F(Link, AdmissionGatesLetOneLogonThroughAtATime) {
    run("NSEMAF=1\nTEMPOSEMAF=5\n");
    std::vector<Terminal*> ts;
    for (int k = 0; k < 3; ++k)
        ts.push_back(&terminal("10.0.1." + std::to_string(k + 1), "127.0.0." + std::to_string(k + 2)));
    for (Terminal* t : ts) {
        ASSERT_TRUE(t->connect("127.0.0.1", site.port));
        ASSERT_TRUE(t->send_hello());
    }
    ASSERT_TRUE(site.wait_logged("Conexao nao liberada", kWait)) << site.message_file();
    // Turned-away terminals come back until each has logged on.
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (site.count_events("4 113 Terminal 010.000.001.") < 3 && std::chrono::steady_clock::now() < deadline) {
        for (Terminal* t : ts) {
            if (!t->closed()) continue;
            if (t->connect("127.0.0.1", site.port)) t->send_hello();
        }
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(site.count_events("4 113 Terminal 010.000.001."), 3u) << site.events();
    EXPECT_GE(site.count_logged("Conexao nao liberada"), 2u);
}

TEST_F(Link, AClosedTerminalEndsItsThreadAndLogsOff) {
    run("NKELVOS=10\nNCONBD=10\n");
    Terminal& t = terminal("10.0.0.15", "127.0.0.2");
    log_on(t, "010.000.000.015");
    // This server's sessions: other entries' servers use other databases of the cluster.
    auto backends = [] {
        return pg_query("select count(*) from pg_stat_activity where usename = 'YDJNLA32' "
                        "and datname = current_database()");
    };
    EXPECT_EQ(backends(), "1");
    t.close();
    ASSERT_TRUE(site.wait_event("4 165 Terminal 010.000.000.015-0 Fim de Conexao do terminal.", kWait))
        << site.events();
    EXPECT_TRUE(site.wait_logged("Vai Desconectar  i = 0 ?????", kWait));
    EXPECT_TRUE(wait_until([&] { return backends() == "0"; }, kWait)) << backends();
}

}  // namespace

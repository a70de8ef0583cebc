// Fingerprint identification: the real server, tarvo-recog as the
// recognition server and simulated terminals presenting samples.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::ActionOptions;
using tarvo::sim::BadgeOptions;
using tarvo::sim::EventTime;
using tarvo::sim::Fleet;
using tarvo::sim::Terminal;

namespace {

// Bounds every wait for a frame, a log line or the initialization message, so a hung server fails
// the test instead of blocking it.
constexpr auto kWait = 20s;
// Wednesday 16/12/2026 10:00.
constexpr EventTime kWednesday{10, 0, 16, 12, 26};
// The fingerprint terminal: technology "6" (kind 4), the gate's plant and sector.
const char* kFingerAddress = "10.0.0.19";
// The samples file written by Recognizer::start enrolls this under matricula 1001, so presenting
// it should produce Ana's reply.
const std::string kAnaSample = "ANA-FINGER-SAMPLE";
// Never written to the samples file, so the recognition server has nothing to match it with.
const std::string kStrangerSample = "NOBODY-KNOWS-THIS";
// Ana's decision at the gate (as for her badge): valid | group OK, her message.
const std::string kAnaReply = std::string("Y\x30\x00\x99\x02", 5) + "BEM-VINDA, ANA" + std::string(18, ' ') +
                              std::string("\x00\x00", 2);
// The reply expected when a sample is not matched or the recognizer's answer is rejected. Tests
// compare it as hex so that a mismatch prints readable bytes.
const std::string kNotIdentified("Y\x32\x08\x00\x00\x00\x00", 7);
// The reply expected when the sample could not be delivered, as when the server is down or its
// address does not parse.
const std::string kNotSent("Y\x32\x00\x00\x00\x00\x80", 7);

// tarvo-recog on a port of its own, with Ana's sample enrolled.
struct Recognizer {
    // Holds the samples file and the log. count() reads the log to detect startup and to count
    // connections and requests.
    ScratchDir dir;
    Child child;
    // Chosen once per Recognizer, so a restart after stop() listens on the same port that the
    // site's PORTADIG names.
    uint16_t port = free_port();

    // Rewrites the samples file on each call, then counts "listening" lines before launching so
    // that a line from an earlier run in the same log is not taken as this start being ready.
    // Extra options go after the fixed arguments. Returns false if the process fails to start or
    // no new "listening" line appears within 10 seconds.
    bool start(const std::vector<std::string>& options = {}) {
        // Each enrolled line is a matricula followed by the sample in hex; the "#" line is a
        // comment for the recognizer.
        write_file(dir.file("samples.txt"), "# enrolled\n1001 " + hex(kAnaSample) + "\n");
        std::vector<std::string> args = {"--samples", dir.file("samples.txt"), "--port", std::to_string(port),
                                         "--log", dir.file("recog.log")};
        args.insert(args.end(), options.begin(), options.end());
        size_t before = count("listening");
        return child.start(TARVO_RECOG_BIN, args, dir.path, {}) &&
               wait_until([&] { return count("listening") > before; }, 10s);
    }
    // Kills the process outright, then waits up to 10 seconds for it to exit, so that start() can
    // bring it up again on the same port.
    void stop() {
        child.signal(SIGKILL);
        child.wait(10s);
    }
    std::string log() const { return read_file(dir.file("recog.log")); }
    // Rereads the log file on every call, so each count covers everything written to it so far.
    size_t count(const std::string& text) const { return Site::count(log(), text); }
};

class Recognition : public ::testing::Test {
protected:
    // Runs once for the whole suite. It registers the fingerprint terminal and puts it in sector
    // 1. The ON CONFLICT clauses let the setup run again against a database that already has these
    // rows.
    static void SetUpTestSuite() {
        ASSERT_TRUE(pg_admin(R"SQL(
INSERT INTO terminal (end_ip, config, name) VALUES
    ('010.000.000.019', '10006001000000000000', 'Catraca com digital')
ON CONFLICT (end_ip) DO UPDATE SET config = excluded.config;
INSERT INTO terminal_setor (end_ip, setor) VALUES ('010.000.000.019', 1) ON CONFLICT DO NOTHING;
)SQL"));
    }

    // Points the site's recognition client at this fixture's Recognizer port. The extra parameter
    // lets a test add more newline-separated Param.txt lines.
    bool start(const std::string& extra = "") {
        return site.start_running("TEMPOSEMAF=0\nIP4DIG=127.0.0.1\nPORTADIG=" + std::to_string(recog.port) + "\n" +
                                  extra);
    }
    // Counts the initialization line before connecting, so waiting for before + 1 detects this
    // terminal's initialization and not an earlier one. Returns nullptr on any failure, and each
    // test's ASSERT_TRUE turns that into a failure.
    Terminal* connect(const std::string& address, const std::string& source) {
        Terminal* t = &fleet.add(address, source);
        size_t before = site.count_logged("fim ok de inicializacao");
        if (!t->connect("127.0.0.1", site.port) || !t->send_hello() ||
            !site.wait_logged("fim ok de inicializacao", kWait, before + 1))
            return nullptr;
        return t;
    }

    // Presents a badge (matricula) or a sample (matricula 0) and returns the
    // "Y" body; the terminal then reports what the reply says.
    std::string present(Terminal* t, uint64_t matricula, const std::string& sample, EventTime when = kWednesday) {
        BadgeOptions badge;
        badge.matricula = matricula;
        badge.time = when;
        // With an empty sample the badge carries no fingerprint item; the gate terminal in the
        // silent-server test presents this way.
        if (!sample.empty()) badge.items = tarvo::sim::fingerprint_item(sample);
        if (!t->send_data(tarvo::sim::badge_body(badge))) return "send failed";
        auto y = t->wait_frame(kWait, tarvo::sim::with_action('Y'));
        if (!y) return "no reply";
        auto reply = tarvo::sim::decode_reply(*y);
        // The terminal answers with the action the reply calls for and waits for 'Z'. The exchange
        // is then complete before the next presentation. A failing step returns a short text, so
        // the caller's hex comparison fails and shows which step broke.
        ActionOptions w = tarvo::sim::action_for(*reply, badge);
        if (!t->send_data(tarvo::sim::action_body(w)) || !t->wait_frame(kWait, tarvo::sim::with_action('Z')))
            return "no Z";
        // Returns the 'Y' body received before the action exchange.
        return y->body;
    }
    // Matricula 0 plus a sample makes the terminal identify by finger alone. It is always
    // presented on the fixture's terminal.
    std::string finger(const std::string& sample, EventTime when = kWednesday) {
        return present(terminal, 0, sample, when);
    }

    // The passage records of the fingerprint terminal at DDMMYYHHMM.
    static std::string passages(const std::string& when) {
        // The first 12 characters of registro are the matricula, and characters 13 to 22 hold the
        // day, month, year, hour and minute. Each presentation in a test uses its own minute so
        // that its row can be picked out.
        return pg_query("SELECT substr(registro, 1, 12) FROM passagem WHERE end_ip = '010.000.000.019' AND "
                        "substr(registro, 13, 10) = '" + when + "' ORDER BY id");
    }

    // Stops the site first and expects a clean stop; the recognizer is killed after that.
    void TearDown() override {
        EXPECT_TRUE(site.stop()) << site.message_file();
        recog.stop();
    }

    Recognizer recog;
    Site site;
    Fleet fleet;
    // Each test sets this from connect(), and finger() presents on it.
    Terminal* terminal = nullptr;
};

TEST_F(Recognition, IdentifiedAndNotIdentifiedOnOneKeptConnection) {
    ASSERT_TRUE(recog.start());
    ASSERT_TRUE(start()) << site.message_file();
    ASSERT_TRUE(terminal = connect(kFingerAddress, "127.0.0.2"));

    // Ana's finger: her exact decision, and her matricula in the passage.
    EXPECT_EQ(hex(finger(kAnaSample, EventTime{10, 1, 16, 12, 26})), hex(kAnaReply)) << site.message_file();
    // The identified matricula is stored zero-padded to twelve digits.
    EXPECT_EQ(passages("1612261001"), "000000001001");
    // A finger nobody enrolled: not identified (status 2 bit 3), no lookup.
    EXPECT_EQ(hex(finger(kStrangerSample, EventTime{10, 2, 16, 12, 26})), hex(kNotIdentified));
    // No one was identified, so the passage stores an all-zero matricula.
    EXPECT_EQ(passages("1612261002"), "000000000000");
    // Ana again on the same connection.
    EXPECT_EQ(hex(finger(kAnaSample, EventTime{10, 3, 16, 12, 26})), hex(kAnaReply));

    // One "opened" across three queries shows that the site kept its connection to the recognizer
    // between queries. Three kind-4 requests show that every presentation reached it.
    EXPECT_EQ(recog.count("opened"), 1u) << recog.log();
    EXPECT_EQ(recog.count("request kind 4 "), 3u) << recog.log();
    EXPECT_EQ(site.count_logged("CONECTADO ao servidor RECONHECIMENTO DIGITAL"), 1u);
    EXPECT_TRUE(site.logged("Enviou Conferencia Digital 20 bytes :"));
}

TEST_F(Recognition, ServerGoneBetweenQueriesAndServerDown) {
    ASSERT_TRUE(recog.start());
    ASSERT_TRUE(start()) << site.message_file();
    ASSERT_TRUE(terminal = connect(kFingerAddress, "127.0.0.2"));
    EXPECT_EQ(hex(finger(kAnaSample)), hex(kAnaReply));

    // Restarted between two queries: the kept connection is found closed
    // and the query goes over a fresh one.
    recog.stop();
    // The recognizer comes back on the same port, so the site only has to reconnect, not be
    // reconfigured.
    ASSERT_TRUE(recog.start());
    EXPECT_EQ(hex(finger(kAnaSample)), hex(kAnaReply)) << site.message_file();
    // The second opening is the fresh connection made after the kept one was found closed.
    EXPECT_EQ(recog.count("opened"), 2u) << recog.log();
    EXPECT_TRUE(site.logged("encerrada pelo servidor: reconecta"));

    // Down: two connection attempts, the sample never reached it (80h).
    recog.stop();
    // Counted before the query, because earlier refusals may already be in the site's log.
    size_t refused = site.count_logged("nao conectado ao servidor RECONHECIMENTO DIGITAL. ERRO = 111");
    EXPECT_EQ(hex(finger(kAnaSample)), hex(kNotSent)) << site.message_file();
    // A single query produced two refused connection attempts.
    EXPECT_EQ(site.count_logged("nao conectado ao servidor RECONHECIMENTO DIGITAL. ERRO = 111"), refused + 2);
    EXPECT_TRUE(site.has_event("Erro na Conexao com Reconhecimento Digital")) << site.events();

    // Back again: the next query connects anew.
    ASSERT_TRUE(recog.start());
    EXPECT_EQ(hex(finger(kAnaSample)), hex(kAnaReply)) << site.message_file();
}

// Answers that cannot be trusted: not identified, a line naming the terminal
// and the server, and a fresh connection for the next query.
TEST_F(Recognition, BadAnswersAreNotIdentifications) {
    struct Case {
        std::vector<std::string> options;
        const char* logged;
    };
    const Case cases[] = {
        {{"--size", "3"}, "Resposta de tamanho errado do servidor RECONHECIMENTO DIGITAL 127.0.0.1:"},
        {{"--size", "40"}, "Resposta de tamanho errado do servidor RECONHECIMENTO DIGITAL 127.0.0.1:"},
        {{"--wrong-check"}, "Resposta de outra consulta do servidor RECONHECIMENTO DIGITAL 127.0.0.1:"},
    };
    // The recognizer is not started here. Each loop pass starts it with that case's options.
    ASSERT_TRUE(start()) << site.message_file();
    ASSERT_TRUE(terminal = connect(kFingerAddress, "127.0.0.2"));
    for (const Case& c : cases) {
        // Labels any failure inside this pass with the case's first option.
        SCOPED_TRACE(c.options[0]);
        recog.stop();
        ASSERT_TRUE(recog.start(c.options));
        size_t lines = site.count_logged(c.logged);
        // Counted before the two queries, so the checks below concern only this case.
        size_t opened = recog.count("opened");
        EXPECT_EQ(hex(finger(kAnaSample)), hex(kNotIdentified)) << site.message_file();
        EXPECT_EQ(hex(finger(kAnaSample)), hex(kNotIdentified));
        EXPECT_EQ(site.count_logged(c.logged), lines + 2);
        // The logged line is prefixed with the terminal's zero-padded address.
        EXPECT_TRUE(site.logged("_010.000.000.019" + std::string(c.logged)));
        // Each query opened its own connection.
        EXPECT_EQ(recog.count("opened"), opened + 2) << recog.log();
    }
}

TEST_F(Recognition, SilentServerCostsOnlyThatQueryItsTimeOut) {
    ASSERT_TRUE(recog.start({"--silent"}));
    ASSERT_TRUE(start()) << site.message_file();
    ASSERT_TRUE(terminal = connect(kFingerAddress, "127.0.0.2"));
    // A second terminal without fingerprints. Badge 1001 there must get Ana's reply while the
    // finger query is stuck.
    Terminal* gate = connect("10.0.0.15", "127.0.0.3");
    ASSERT_TRUE(gate);

    auto begin = std::chrono::steady_clock::now();
    std::string finger_reply;
    std::atomic<bool> answered{false};
    // The finger query runs on its own thread because it blocks until the site abandons it.
    // finger_reply is read only after join().
    std::thread waiting([&] {
        finger_reply = finger(kAnaSample);
        answered = true;
    });
    // Badges at the other terminal meanwhile: served while the query waits,
    // not after it.
    int badges = 0;
    while (!answered) {
        EXPECT_EQ(hex(present(gate, 1001, "")), hex(kAnaReply));
        // A badge counts only if the query was still pending when the badge's exchange finished.
        // At least two such badges show that the gate was served during the wait.
        if (!answered) ++badges;
    }
    waiting.join();
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(badges, 2);
    EXPECT_EQ(hex(finger_reply), hex(kNotIdentified)) << site.message_file();
    // The lower bound shows that the query waited for a time-out instead of failing fast.
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 90s) << "the query was not abandoned at its time-out";
    EXPECT_TRUE(site.logged("sem resposta: consulta abandonada, conexao fechada"));
}

TEST_F(Recognition, AddressThatDoesNotParse) {
    // An octet above 255 makes the address unparseable. No recognizer is started, and the expected
    // reply is the not-sent one.
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\nIP4DIG=300.1.2.3\nPORTADIG=2014\n")) << site.message_file();
    ASSERT_TRUE(terminal = connect(kFingerAddress, "127.0.0.2"));
    EXPECT_EQ(hex(finger(kAnaSample)), hex(kNotSent));
    EXPECT_TRUE(site.logged("_010.000.000.019Endereco do servidor RECONHECIMENTO DIGITAL invalido em Param.txt: "
                            "IP4DIG=300.1.2.3 PORTADIG=2014"))
        << site.message_file();
}

TEST_F(Recognition, KelvoSimPresentsAFingerAndReportsTheReply) {
    ASSERT_TRUE(recog.start());
    ASSERT_TRUE(start()) << site.message_file();
    int status = -1;
    // Runs the simulator as a separate process against the site; 2>&1 puts its stderr into the
    // captured output as well.
    std::string out = run_capture(std::string(KELVO_SIM_BIN) + " --server 127.0.0.1:" + std::to_string(site.port) +
                                      " --first-address 10.0.0.19 --finger-hex " + hex(kAnaSample) +
                                      " --hold 4 2>&1",
                                  &status);
    EXPECT_NE(out.find("10.0.0.19: finger: identified, Y 30 00 99 02"), std::string::npos) << out;
    // Exactly one identification of the zero-padded matricula: the simulator presented the finger
    // once.
    EXPECT_EQ(recog.count("identified 000000001001"), 1u) << recog.log();
}

}  // namespace

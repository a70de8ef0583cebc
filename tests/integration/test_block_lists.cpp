// Block lists: the exact "Y" bytes for blocked, exempted and ordinary badges
// with BLOQST=1, the same people with BLOQST=0, information blocks that
// cannot be used, and checks that keep failing.
#include <gtest/gtest.h>

#include <memory>

#include "sim/kelvo_sim.h"
#include "support/passage_steps.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::BadgeOptions;
using tarvo::sim::EventTime;
using tarvo::sim::Fleet;
using tarvo::sim::Terminal;

namespace {

constexpr auto kWait = 20s;
// Wednesday 16/12/2026 10:00.
constexpr EventTime kWednesday{10, 0, 16, 12, 26};

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

std::string message32(const std::string& text) { return text + std::string(32 - text.size(), ' '); }

// A running server and terminals at configured addresses.
struct Server {
    Site site;
    Fleet fleet;

    bool start(const std::string& bloqst) { return site.start_running("TEMPOSEMAF=0\nBLOQST=" + bloqst + "\n"); }
    // Connects a terminal and waits for the end of its start-up dialogue
    // (the n-th of this server).
    Terminal* connect(const std::string& address, const std::string& source, size_t n) {
        Terminal& t = fleet.add(address, source);
        if (!t.connect("127.0.0.1", site.port) || !t.send_hello()) return nullptr;
        return site.wait_logged("fim ok de inicializacao", kWait, n) ? &t : nullptr;
    }
    // Presents the badge and returns the "Y" body; the terminal then reports
    // a refusal so the server is ready for the next badge.
    static std::string decide(Terminal& terminal, uint64_t matricula) {
        BadgeOptions badge;
        badge.matricula = matricula;
        badge.time = kWednesday;
        return badge_then_refuse(terminal, badge, kWait);
    }
};

// The reply the full decision gives a registered person allowed at the gate
// (valid, group check off), with status 2 as given.
std::string allowed(int status2) { return bytes({'Y', 0x30, status2, 0x99, 0x00, 0x00, 0x00}); }
// The block-list reply: status 1, the block bits, 01h, 00h, 90h.
std::string block_reply(int status1, int bits) { return bytes({'Y', status1, bits, 0x01, 0x00, 0x90}); }

struct BlockCase {
    const char* name;
    uint64_t matricula;
    std::string with_blocks;  // BLOQST=1
    std::string without;      // BLOQST=0
};

// The demo: SAD = matricula positions 5-6, type = 7-8; SAD 77 and type 55
// are blocked; Helena is exempted from the SAD block.
const BlockCase kCases[] = {
    // Registered, SAD blocked: status 2 bit 1 in the full reply; the type
    // check is skipped.
    {"FabioBlockedBySad", 77001011, allowed(0x02), allowed(0x00)},
    // Registered, type blocked: status 2 bit 2.
    {"GabrielaBlockedByType", 551012, allowed(0x04), allowed(0x00)},
    // SAD blocked but exempted: the normal decision.
    {"HelenaExempted", 77001013, allowed(0x00), allowed(0x00)},
    // Exempted from the SAD block, type blocked: the chain goes on to the type.
    {"ExemptFromSadButTypeBlocked", 77551014, allowed(0x04), allowed(0x00)},
    // Not blocked: the normal decisions.
    {"AnaNotBlocked", 1001,
     std::string("Y\x30\x00\x99\x02", 5) + message32("BEM-VINDA, ANA") + std::string("\x00\x00", 2),
     std::string("Y\x30\x00\x99\x02", 5) + message32("BEM-VINDA, ANA") + std::string("\x00\x00", 2)},
    {"BrunoNotBlocked", 1002, bytes({'Y', 0x34, 0x00, 0x99, 0x00, 0x00, 0x00}),
     bytes({'Y', 0x34, 0x00, 0x99, 0x00, 0x00, 0x00})},
    // Not registered, on the accepted list: the block-list reply, 30h + 8 + 2.
    {"EvaOnTheList", 1005, block_reply(0x3A, 0x00), bytes({'Y', 0x38, 0x00, 0x99, 0x00, 0x00, 0x00})},
    // Not registered, not on the list: the block-list reply, 30h + 2.
    {"UnknownNotBlocked", 9999, block_reply(0x32, 0x00), bytes({'Y', 0x32, 0x00, 0x99, 0x00, 0x00, 0x00})},
    // Not registered with a blocked SAD or type: the bit in the short reply.
    {"UnknownBlockedBySad", 77009999, block_reply(0x32, 0x02), bytes({'Y', 0x32, 0x00, 0x99, 0x00, 0x00, 0x00})},
    {"UnknownBlockedByType", 559999, block_reply(0x32, 0x04), bytes({'Y', 0x32, 0x00, 0x99, 0x00, 0x00, 0x00})},
    // SAD digits 01 refuse a situation above 1 with the error reply; with
    // other SAD digits situation 6 is reported as it is (and without blocks).
    {"SadDigitsOneRefuseSituationSix", 1002005, bytes({'Y', 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}),
     bytes({'Y', 0x36, 0x00, 0x99, 0x00, 0x00, 0x00})},
    {"OtherSadDigitsKeepSituationSix", 2002005, bytes({'Y', 0x36, 0x00, 0x99, 0x00, 0x00, 0x00}),
     bytes({'Y', 0x36, 0x00, 0x99, 0x00, 0x00, 0x00})},
    // SAD digits 05: a substitute's badge. Situation 4 looks the substitute
    // up (situation 7, let through); any other valid person is refused.
    {"SadDigitsFiveLookTheSubstituteUp", 5001022, allowed(0x00), allowed(0x00)},
    {"SadDigitsFiveRefuseOthers", 5001023, bytes({'Y', 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}), allowed(0x00)},
};

class BlockLists : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(pg_admin(R"SQL(
INSERT INTO pessoa (matricula, nome, validade, situacao) VALUES
    ('000077551014', 'Both blocked, SAD exempt', '2030-12-31 23:59', '0'),
    ('000001002005', 'SAD 01, situation 6', '2030-12-31 23:59', '6'),
    ('000002002005', 'SAD 02, situation 6', '2030-12-31 23:59', '6'),
    ('000000002022', 'Substitute, situation 7', '2030-12-31 23:59', '7'),
    ('000005001023', 'SAD 05, situation 0', '2030-12-31 23:59', '0')
ON CONFLICT (matricula) DO NOTHING;
INSERT INTO pessoa (matricula, nome, validade, situacao, substituto) VALUES
    ('000005001022', 'SAD 05, replaced', '2030-12-31 23:59', '4', '000000002022')
ON CONFLICT (matricula) DO NOTHING;
INSERT INTO sad_excecao (matricula, nome) VALUES ('000077551014', 'Both blocked') ON CONFLICT DO NOTHING;
)SQL"));
    }
};

TEST_F(BlockLists, EachPersonGetsTheExactReplyWithAndWithoutBlocks) {
    for (const char* bloqst : {"1", "0"}) {
        Server s;
        ASSERT_TRUE(s.start(bloqst)) << s.site.message_file();
        Terminal* t = s.connect("10.0.0.15", "127.0.0.2", 1);
        ASSERT_TRUE(t) << s.site.message_file();
        for (const BlockCase& c : kCases) {
            const std::string& want = bloqst[0] == '1' ? c.with_blocks : c.without;
            EXPECT_EQ(hex(Server::decide(*t, c.matricula)), hex(want))
                << c.name << " BLOQST=" << bloqst << "\n" << s.site.message_file();
        }
        // A registration notice of a badge not registered, with a blocked
        // SAD, is acknowledged and recorded as without blocks: the terminal
        // has already acted and waits for "J", not for a "Y".
        tarvo::sim::NoticeOptions notice;
        notice.matricula = 77009999;
        notice.time = kWednesday;
        ASSERT_TRUE(t->send_data(tarvo::sim::notice_body(notice)));
        EXPECT_TRUE(t->wait_frame(kWait, tarvo::sim::with_action('J'))) << "BLOQST=" << bloqst << s.site.message_file();
        EXPECT_FALSE(t->wait_frame(1s, tarvo::sim::with_action('Y'))) << "BLOQST=" << bloqst;
        if (bloqst[0] == '1') {
            EXPECT_TRUE(s.site.logged("Depois de consulta a sad nt=0  000077001011  res=1")) << s.site.message_file();
            // The substitute was looked up and its own badge checked.
            EXPECT_TRUE(s.site.logged("Consulta da matricula 000000002022 = 1")) << s.site.message_file();
            EXPECT_TRUE(s.site.logged("Depois de consulta a sad nt=0  000000002022  res=-2")) << s.site.message_file();
        } else {
            EXPECT_FALSE(s.site.logged("em comsulta lista sads"));
        }
        EXPECT_TRUE(s.site.stop()) << s.site.message_file();
    }
}

TEST_F(BlockLists, ABlockThatCannotBeReadSwitchesTheModeOffForTheWholeProcess) {
    Server s;
    ASSERT_TRUE(s.start("1")) << s.site.message_file();
    Terminal* gate = s.connect("10.0.0.15", "127.0.0.2", 1);
    ASSERT_TRUE(gate) << s.site.message_file();
    EXPECT_EQ(hex(Server::decide(*gate, 77001011)), hex(allowed(0x02)));

    // A second terminal starts while the TIPO block is missing.
    ASSERT_TRUE(pg_admin("DELETE FROM info_bloq WHERE name = 'TIPO';"));
    Terminal* other = s.connect("10.0.0.16", "127.0.0.3", 2);
    EXPECT_TRUE(pg_admin("INSERT INTO info_bloq (name, contents) VALUES ('TIPO', '0000007200');"));
    ASSERT_TRUE(other) << s.site.message_file();
    EXPECT_TRUE(s.site.logged("Listas de bloqueio desligadas: bloco TIPO nao lido")) << s.site.message_file();
    EXPECT_TRUE(s.site.has_event("Listas de bloqueio desligadas: bloco TIPO nao lido")) << s.site.events();

    // The first terminal's queries now take the normal decision, and the
    // blocks are not read again by a terminal that starts later.
    EXPECT_EQ(hex(Server::decide(*gate, 77001011)), hex(allowed(0x00)));
    EXPECT_EQ(hex(Server::decide(*gate, 1005)), hex(bytes({'Y', 0x38, 0x00, 0x99, 0x00, 0x00, 0x00})));
    gate->close();
    ASSERT_TRUE(s.site.wait_logged("Vai Desconectar  i = 0", kWait)) << s.site.message_file();
    ASSERT_TRUE(gate->connect("127.0.0.1", s.site.port) && gate->send_hello());
    ASSERT_TRUE(s.site.wait_logged("fim ok de inicializacao", kWait, 3)) << s.site.message_file();
    EXPECT_EQ(hex(Server::decide(*gate, 551012)), hex(allowed(0x00)));
    // Only the first decision, taken while the mode was on, ran the checks.
    EXPECT_EQ(s.site.count_logged("em comsulta lista sads"), 1u) << s.site.message_file();
    EXPECT_EQ(s.site.count_logged("Listas de bloqueio desligadas"), 1u);
    EXPECT_TRUE(s.site.stop()) << s.site.message_file();
}

TEST_F(BlockLists, UnusableBlocksLeaveTheNormalDecision) {
    struct Case {
        const char* name;
        const char* breaks;
        const char* repairs;
        const char* logged;
        bool decides;  // a database error leaves the terminal's context to the repair pass
    };
    const Case cases[] = {
        // The SAD group would end past the badge's 12 characters.
        {"SadOutsideTheBadge", "UPDATE info_bloq SET contents = '0000012200' WHERE name = 'SAD';",
         "UPDATE info_bloq SET contents = '0000005200' WHERE name = 'SAD';",
         "Listas de bloqueio desligadas: bloco SAD invalido", true},
        // A type group wider than 3.
        {"TypeTooWide", "UPDATE info_bloq SET contents = '0000007400' WHERE name = 'TIPO';",
         "UPDATE info_bloq SET contents = '0000007200' WHERE name = 'TIPO';",
         "Listas de bloqueio desligadas: bloco TIPO invalido", true},
        // The read answers a failure.
        {"ReadAnswersAFailure",
         "ALTER FUNCTION sqlle_info_bloq(text) RENAME TO sqlle_info_bloq_real;"
         "CREATE FUNCTION sqlle_info_bloq(OUT retorno integer, IN cnomebloq text, OUT registro text)"
         " LANGUAGE plpgsql AS $$ BEGIN retorno := -3; END; $$;",
         "DROP FUNCTION sqlle_info_bloq(text);"
         "ALTER FUNCTION sqlle_info_bloq_real(text) RENAME TO sqlle_info_bloq;",
         "Listas de bloqueio desligadas: bloco SAD nao lido", true},
        // The database fails the read.
        {"ReadFails",
         "ALTER FUNCTION sqlle_info_bloq(text) RENAME TO sqlle_info_bloq_real;"
         "CREATE FUNCTION sqlle_info_bloq(OUT retorno integer, IN cnomebloq text, OUT registro text)"
         " LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'info_bloq fora do ar'; END; $$;",
         "DROP FUNCTION sqlle_info_bloq(text);"
         "ALTER FUNCTION sqlle_info_bloq_real(text) RENAME TO sqlle_info_bloq;",
         "Listas de bloqueio desligadas: bloco SAD nao lido", false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(pg_admin(c.breaks)) << c.name;
        Server s;
        bool started = s.start("1");
        Terminal* t = started ? s.connect("10.0.0.15", "127.0.0.2", 1) : nullptr;
        EXPECT_TRUE(pg_admin(c.repairs)) << c.name;
        ASSERT_TRUE(t) << c.name << "\n" << s.site.message_file();
        EXPECT_TRUE(s.site.logged(c.logged)) << c.name << "\n" << s.site.message_file();
        EXPECT_TRUE(s.site.has_event(c.logged)) << c.name << "\n" << s.site.events();
        if (c.decides) {
            EXPECT_EQ(hex(Server::decide(*t, 77001011)), hex(allowed(0x00))) << c.name << s.site.message_file();
            EXPECT_EQ(hex(Server::decide(*t, 9999)), hex(bytes({'Y', 0x32, 0x00, 0x99, 0x00, 0x00, 0x00})))
                << c.name;
        }
        if (std::string(c.name) == "ReadFails") {
            EXPECT_TRUE(s.site.logged("Erro na funcao sqlle_info_bloq \r\n")) << s.site.message_file();
            EXPECT_TRUE(s.site.logged("info_bloq fora do ar")) << s.site.message_file();
        }
        EXPECT_TRUE(s.site.stop()) << c.name << "\n" << s.site.message_file();
    }
}

TEST_F(BlockLists, ACheckThatKeepsFailingEndsTheTerminal) {
    struct Case {
        const char* name;
        const char* function;   // replaced by one that answers a failure code
        const char* signature;  // its IN and OUT parameters
        uint64_t matricula;
        const char* logged;
        const char* notice;     // the notice written, or nullptr
    };
    const Case cases[] = {
        // The SAD check: five tries, then status 82h.
        {"SadCheck", "sqlcon_sad_bloq", "OUT retorno integer, IN cnumsad text, IN ctamsad text, OUT mensagem text",
         77001011, "cod warm=82h", nullptr},
        // The type exception check of a blocked type.
        {"TypeException", "sqllst_exc_tipo", "OUT retorno integer, IN cmatric text, OUT mensagem text", 551012,
         "cod warm=82h", nullptr},
        // The accepted list of a person not registered: notice 29.
        {"AcceptedList", "sqlcon_lista_negra", "OUT retorno integer, IN cmatric text, OUT mensagem text", 9999,
         "Ocorreu warm start no kelvo", "29"},
    };
    for (const Case& c : cases) {
        const std::string f = c.function;
        const std::string in_types = f == "sqlcon_sad_bloq" ? "(text, text)" : "(text)";
        ASSERT_TRUE(pg_admin("ALTER FUNCTION " + f + in_types + " RENAME TO " + f + "_real;" + "CREATE FUNCTION " +
                             f + "(" + c.signature + ") LANGUAGE plpgsql AS $$ BEGIN retorno := -5; END; $$;"))
            << c.name;
        const std::string notices =
            "SELECT count(*) FROM cp_bn WHERE end_ip = '010.000.000.015' AND cod = '" +
            std::string(c.notice ? c.notice : "29") + "'";
        const int before = std::stoi(pg_query(notices));
        Server s;
        bool started = s.start("1");
        Terminal* t = started ? s.connect("10.0.0.15", "127.0.0.2", 1) : nullptr;
        if (t) {
            BadgeOptions b;
            b.matricula = c.matricula;
            b.time = kWednesday;
            EXPECT_TRUE(t->send_data(tarvo::sim::badge_body(b)));
            EXPECT_TRUE(t->wait_closed(kWait)) << c.name << "\n" << s.site.message_file();
            EXPECT_FALSE(t->wait_frame(1s, tarvo::sim::with_action('Y'))) << c.name;
            EXPECT_TRUE(s.site.logged(c.logged)) << c.name << "\n" << s.site.message_file();
        }
        EXPECT_TRUE(pg_admin("DROP FUNCTION " + f + in_types + "; ALTER FUNCTION " + f + "_real" + in_types +
                             " RENAME TO " + f + ";"))
            << c.name;
        ASSERT_TRUE(t) << c.name << "\n" << s.site.message_file();
        if (f == "sqlcon_sad_bloq") {
            EXPECT_EQ(s.site.count_logged("Depois de consulta a sad nt=0  000077001011  res=-5"), 5u)
                << s.site.message_file();
        }
        EXPECT_EQ(std::stoi(pg_query(notices)), before + (c.notice ? 1 : 0)) << c.name;
        EXPECT_TRUE(s.site.stop()) << c.name << "\n" << s.site.message_file();
    }
}

}  // namespace

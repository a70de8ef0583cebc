// Benefit terminals: a person passes while credits last, each passage uses
// one credit once, and passages no credit paid are recorded as debtors.
#include <gtest/gtest.h>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::ActionOptions;
using tarvo::sim::BadgeOptions;
using tarvo::sim::CardPassageOptions;
using tarvo::sim::Direction;
using tarvo::sim::EventTime;
using tarvo::sim::Fleet;
using tarvo::sim::OfflineOptions;
using tarvo::sim::Terminal;

namespace {

// Every wait for a server frame or log line allows up to 20 seconds, so a missing reply fails the
// test only after this delay.
constexpr auto kWait = 20s;
const std::string kAddress = "010.000.000.016";  // the demo benefit terminal, list "Almoco"

// Zero-pads the number on the left to the 12-character matricula used in every table and record,
// e.g. 6101 gives "000000006101"; callers pass numbers of at most 12 digits.
std::string mat(uint64_t n) {
    std::string s = std::to_string(n);
    return std::string(12 - s.size(), '0') + s;
}

// Gives the person `credits` in the demo list (none: not in the list) and
// clears every use, debtor and passage of the person.
void reset_person(uint64_t n, std::optional<int> credits) {
    // Wipes all four tables for this matricula so each test starts with no leftover uses, debts or
    // passages from earlier runs against the same database.
    const std::string m = mat(n);
    std::string sql = "DELETE FROM credlog WHERE matricula = '" + m + "'; DELETE FROM devedor WHERE matricula = '" + m +
                      "'; DELETE FROM passagem WHERE matricula = '" + m +
                      "'; DELETE FROM beneficio_credito WHERE matricula = '" + m + "';";
    // A credit row is inserted only when credits are given, so std::nullopt leaves the person out
    // of list "1" entirely, which the refusal and debtor tests rely on.
    if (credits)
        sql += "INSERT INTO beneficio_credito (indice, matricula, creditos, posicao) VALUES ('1', '" + m + "', " +
               std::to_string(*credits) + ", 'LINHA 1');";
    // ASSERT inside a void helper only returns from the helper, so callers continue even if the
    // reset failed; the later expectations then fail instead.
    ASSERT_TRUE(pg_admin(sql));
}

// Returns the credit count as text, and is expected to be "" when the person has no row in list
// "1".
std::string credits(uint64_t n) {
    return pg_query("SELECT creditos FROM beneficio_credito WHERE indice = '1' AND matricula = '" + mat(n) + "'");
}
// Joins the data_ref of every credit use (tipo 1) in insertion order, e.g. one use at 11:05 on
// 17/12/26 from an online query gives "20261217110599".
std::string uses(uint64_t n) {
    return pg_query("SELECT string_agg(data_ref, ',' ORDER BY id) FROM credlog WHERE tipo = 1 AND matricula = '" +
                    mat(n) + "'");
}
// Debtor records joined by commas in id order; "" means no debt was recorded.
std::string debtors(uint64_t n) {
    return pg_query("SELECT string_agg(registro, ',' ORDER BY id) FROM devedor WHERE matricula = '" + mat(n) + "'");
}
// Passage records joined by commas in id order, so the expected strings list passages in the order
// they were sent.
std::string passages(uint64_t n) {
    return pg_query("SELECT string_agg(registro, ',' ORDER BY id) FROM passagem WHERE matricula = '" + mat(n) + "'");
}

// The benefit passage record: matricula, date, time, seconds, event code,
// direction, terminal, extra byte, online flag, list name, spaces, "00".
std::string benefit_record(uint64_t n, const std::string& ddmmyyhhmm, const std::string& code, char direction,
                           bool online, const std::string& extra = "00", const std::string& seconds = "99",
                           const std::string& list15 = "Almoco         ") {
    // Field widths add up to 12+10+2+2+1+15+2+1+15+22+2 = 84 characters, the length checked by the
    // refusal test. Offline passages put "42" in the seconds position, matching the tag_fa 0x42
    // that offline() sends; online ones use "99".
    return mat(n) + ddmmyyhhmm + seconds + code + direction + kAddress + extra + (online ? "1" : "0") + list15 +
           std::string(22, ' ') + "00";
}

// A reference function replaced for one test and put back when it ends.
class ReplacedFunction {
public:
    // signature: "name(in types)"; definition: the CREATE OR REPLACE of the stand-in.
    ReplacedFunction(const std::string& signature, const std::string& definition)
        : original_(pg_query("SELECT pg_get_functiondef('" + signature + "'::regprocedure)")) {
        // The replacement is attempted only if the current definition was read, so restore()
        // always has something to put back; replaced() is false if either step failed.
        replaced_ = !original_.empty() && pg_admin(definition);
    }
    // Restoring in the destructor puts the real function back even when an ASSERT leaves the test
    // early.
    ~ReplacedFunction() { restore(); }
    bool replaced() const { return replaced_; }
    // Safe to call more than once: the flag is cleared after the first restore, so the destructor
    // does nothing after an explicit call.
    void restore() {
        if (replaced_) {
            EXPECT_TRUE(pg_admin(original_));
        }
        replaced_ = false;
    }

private:
    std::string original_;
    bool replaced_ = false;
};

class Benefits : public ::testing::Test {
protected:
    // Can be called with a second Site: the terminal is created once in the fleet and only
    // reconnected to the new server's port.
    bool start(Site& s) {
        if (!s.start_running("TEMPOSEMAF=0\n")) return false;
        if (!terminal) terminal = &fleet.add("10.0.0.16", "127.0.0.2");
        // Counting first and waiting for one more occurrence keeps an earlier "fim ok" line in the
        // same log from satisfying the wait.
        size_t before = s.count_logged("fim ok de inicializacao");
        return terminal->connect("127.0.0.1", s.port) && terminal->send_hello() &&
               s.wait_logged("fim ok de inicializacao", kWait, before + 1);
    }

    // "V": the reply body, or "" when none came.
    std::string query(uint64_t n, EventTime t, Direction d = Direction::entry) {
        BadgeOptions b;
        b.matricula = n;
        b.time = t;
        b.direction = d;
        // A failed send or a missing "Y" both yield "", which never equals a reply() string, so
        // such tests fail on the comparison rather than hang.
        if (!terminal->send_data(tarvo::sim::badge_body(b))) return "";
        // The returned body starts with the action byte 'Y', as reply() builds it.
        auto y = terminal->wait_frame(kWait, tarvo::sim::with_action('Y'));
        return y ? y->body : "";
    }
    // "W" after the reply: whether "Z" came.
    bool act(EventTime t, uint8_t event_class = tarvo::sim::kClassGranted, Direction d = Direction::entry) {
        ActionOptions a;
        a.time = t;
        a.event_class = event_class;
        a.direction = d;
        return terminal->send_data(tarvo::sim::action_body(a)) &&
               terminal->wait_frame(kWait, tarvo::sim::with_action('Z')).has_value();
    }
    bool offline(uint64_t n, EventTime t, std::chrono::milliseconds wait = kWait) {
        OfflineOptions o;
        o.matricula = n;
        o.time = t;
        // This tag appears as "42" in the seconds position of the offline passage, use and debtor
        // records expected below.
        o.tag_fa = 0x42;
        return terminal->send_data(tarvo::sim::offline_body(o)) &&
               terminal->wait_frame(wait, tarvo::sim::with_action('Z')).has_value();
    }
    // A passage read from a card ("K", the benefit mark at byte 17): whether "Z" came.
    bool card(uint64_t n, EventTime t, Direction d, unsigned second) {
        CardPassageOptions k;
        k.matricula = n;
        k.time = t;
        k.direction = d;
        k.second = second;
        // Appears as "0A" in the extra position of the card passage records, and the card's second
        // replaces "99".
        k.extra = 0x0A;
        k.meal_band = 0x99;
        return terminal->send_data(tarvo::sim::card_passage_body(k)) &&
               terminal->wait_frame(kWait, tarvo::sim::with_action('Z')).has_value();
    }

    // A test that stops its server itself sets ended so the server is not stopped a second time
    // here.
    void TearDown() override {
        if (!ended) {
            EXPECT_TRUE(site.stop()) << site.message_file();
        }
    }

    Site site;
    Fleet fleet;
    Terminal* terminal = nullptr;
    bool ended = false;
};

// Builds the expected 6-byte "Y" body; only the status byte changes between tests.
std::string reply(uint8_t status) {
    return std::string{'Y', static_cast<char>(status), '\x80', '\x00', '\x00', '\x90'};
}

TEST_F(Benefits, APersonWithCreditsPassesAndHasOneLess) {
    reset_person(6101, 2);
    ASSERT_TRUE(start(site)) << site.message_file();
    // EventTime fields run hour, minute, day, month, year: {11, 5, 17, 12, 26} is 11:05 on
    // 17/12/26, which gives "1712261105" in the passage record.
    EXPECT_EQ(query(6101, EventTime{11, 5, 17, 12, 26}), reply(0x30)) << site.message_file();
    ASSERT_TRUE(act(EventTime{11, 5, 17, 12, 26})) << site.message_file();
    // Two credits at reset, one granted entry: "1" left.
    EXPECT_EQ(credits(6101), "1");
    EXPECT_EQ(uses(6101), "20261217110599");
    EXPECT_EQ(passages(6101), benefit_record(6101, "1712261105", "01", '0', true));
    EXPECT_EQ(debtors(6101), "");
    EXPECT_TRUE(site.logged("Tabela Almoco"));
    EXPECT_TRUE(site.logged("Retorno de consulta BENEFICIO = 1"));

    // An exit is logged and costs nothing.
    EXPECT_EQ(query(6101, EventTime{11, 50, 17, 12, 26}, Direction::exit), reply(0x30));
    ASSERT_TRUE(act(EventTime{11, 50, 17, 12, 26}, tarvo::sim::kClassGranted, Direction::exit));
    EXPECT_EQ(credits(6101), "1");
    EXPECT_EQ(uses(6101), "20261217110599");
}

// One refusal case: the starting credits, the direction presented, the status expected in the
// reply and a log line that must appear.
struct Refusal {
    const char* name;
    std::optional<int> credits;   // none: not in the list
    Direction direction;
    uint8_t status;
    const char* logged;
};

// Runs the same test body once per Refusal value given to INSTANTIATE_TEST_SUITE_P.
class BenefitRefusals : public Benefits, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BenefitRefusals, AreAnsweredWithTheirStatusAndChargeNothing) {
    const Refusal& c = GetParam();
    reset_person(6102, c.credits);
    ASSERT_TRUE(start(site)) << site.message_file();
    EXPECT_EQ(query(6102, EventTime{12, 0, 17, 12, 26}, c.direction), reply(c.status)) << site.message_file();
    EXPECT_TRUE(site.logged(c.logged)) << site.message_file();
    // The terminal refuses the person: the refusal is logged, nothing is charged.
    ASSERT_TRUE(act(EventTime{12, 0, 17, 12, 26}, tarvo::sim::kClassRefused, c.direction)) << site.message_file();
    // The credit row is left unchanged: "0" for the exhausted cases, "" for the person not in the
    // list.
    EXPECT_EQ(credits(6102), c.credits ? std::to_string(*c.credits) : "");
    EXPECT_EQ(uses(6102), "");
    EXPECT_EQ(debtors(6102), "");
    // Exactly one benefit record of 84 characters is written for the refused passage.
    EXPECT_EQ(passages(6102).size(), 84u);
}

// The third argument names each instance after Refusal::name, e.g.
// Reply/BenefitRefusals.AreAnsweredWithTheirStatusAndChargeNothing/NotInTheList.
INSTANTIATE_TEST_SUITE_P(
    Reply, BenefitRefusals,
    ::testing::Values(Refusal{"NoCreditsOnEntry", 0, Direction::entry, 0x34, "CREDITO ESGOTADO !"},
                      Refusal{"NoCreditsOnExit", 0, Direction::exit, 0x30,
                              "SAIDA DE BENEFICIO COM CREDITO ESGOTADO  !"},
                      Refusal{"NotInTheList", std::nullopt, Direction::entry, 0x32,
                              "Retorno de consulta BENEFICIO = -2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Benefits, TheMinimumTimeBetweenUsesIsFlaggedInTheReply) {
    reset_person(6103, 3);
    ASSERT_TRUE(start(site)) << site.message_file();
    ASSERT_EQ(query(6103, EventTime{11, 0, 18, 12, 26}), reply(0x30)) << site.message_file();
    ASSERT_TRUE(act(EventTime{11, 0, 18, 12, 26}));
    // The demo asks for 30 minutes between two uses.
    EXPECT_EQ(query(6103, EventTime{11, 20, 18, 12, 26}), reply(0x38)) << site.message_file();
    // Reported as refused, so the 11:20 attempt costs no credit.
    ASSERT_TRUE(act(EventTime{11, 20, 18, 12, 26}, tarvo::sim::kClassRefused));
    // 31 minutes after the first use, so the reply is the normal one again and the second credit
    // is taken.
    EXPECT_EQ(query(6103, EventTime{11, 31, 18, 12, 26}), reply(0x30)) << site.message_file();
    ASSERT_TRUE(act(EventTime{11, 31, 18, 12, 26}));
    EXPECT_EQ(credits(6103), "1");
    // Three credits minus two uses leaves "1"; the refused 11:20 attempt left no use.
    EXPECT_EQ(uses(6103), "20261218110099,20261218113199");
}

TEST_F(Benefits, PassagesNoCreditPaidAreRecordedAsDebtors) {
    reset_person(6104, 0);
    reset_person(6105, std::nullopt);
    ASSERT_TRUE(start(site)) << site.message_file();
    // Online: refused for exhausted credit, but the terminal let the person in.
    ASSERT_EQ(query(6104, EventTime{13, 10, 17, 12, 26}), reply(0x34));
    ASSERT_TRUE(act(EventTime{13, 10, 17, 12, 26})) << site.message_file();
    EXPECT_TRUE(site.logged("DevedorBenefOn"));
    // Offline: exhausted ("1") and not in the list ("2").
    ASSERT_TRUE(offline(6104, EventTime{13, 40, 17, 12, 26})) << site.message_file();
    ASSERT_TRUE(offline(6105, EventTime{13, 41, 17, 12, 26})) << site.message_file();
    // Two debts, each with its own time and seconds field ("99" online, "42" offline) and reason
    // "1" at the end; each record is matricula, time, seconds, address, list name and reason.
    EXPECT_EQ(debtors(6104), mat(6104) + "1712261310" "99" + kAddress + "Almoco         " "1," + mat(6104) +
                                 "1712261340" "42" + kAddress + "Almoco         " "1");
    EXPECT_EQ(debtors(6105), mat(6105) + "1712261341" "42" + kAddress + "Almoco         " "2");
    EXPECT_EQ(credits(6104), "0");
    EXPECT_EQ(uses(6104), "");
    // Both passages are logged although no credit was paid: the online one with its online flag,
    // the offline one with the "42" tag.
    EXPECT_EQ(passages(6104), benefit_record(6104, "1712261310", "01", '0', true) + "," +
                                  benefit_record(6104, "1712261340", "01", '0', false, "00", "42"));
}

// The first offline send takes one credit; the repeats are recognised by the same matricula and
// time and leave credits, uses and passages unchanged.
TEST_F(Benefits, OfflinePassagesAreChargedOnceHoweverOftenTheyAreSent) {
    reset_person(6106, 2);
    ASSERT_TRUE(start(site)) << site.message_file();
    ASSERT_TRUE(offline(6106, EventTime{7, 30, 19, 12, 26})) << site.message_file();
    EXPECT_EQ(credits(6106), "1");
    EXPECT_EQ(uses(6106), "20261219073042");
    EXPECT_EQ(passages(6106), benefit_record(6106, "1912260730", "01", '0', false, "00", "42"));
    // The acknowledgement did not reach the terminal: it sends the passage again.
    ASSERT_TRUE(offline(6106, EventTime{7, 30, 19, 12, 26})) << site.message_file();
    ASSERT_TRUE(offline(6106, EventTime{7, 30, 19, 12, 26})) << site.message_file();
    EXPECT_TRUE(site.logged("Credito ja usado nesta passagem"));
    EXPECT_EQ(credits(6106), "1");
    EXPECT_EQ(uses(6106), "20261219073042");
    EXPECT_EQ(passages(6106), benefit_record(6106, "1912260730", "01", '0', false, "00", "42"));
    EXPECT_EQ(debtors(6106), "");
    // An online passage whose "Z" was lost comes back stored offline: no second charge.
    ASSERT_EQ(query(6106, EventTime{12, 15, 19, 12, 26}), reply(0x30));
    ASSERT_TRUE(act(EventTime{12, 15, 19, 12, 26}));
    EXPECT_EQ(credits(6106), "0");
    // Sent by hand without setting tag_fa, at the exact time of the online passage just charged.
    OfflineOptions again;
    again.matricula = 6106;
    again.time = EventTime{12, 15, 19, 12, 26};
    ASSERT_TRUE(terminal->send_data(tarvo::sim::offline_body(again)));
    ASSERT_TRUE(terminal->wait_frame(kWait, tarvo::sim::with_action('Z'))) << site.message_file();
    EXPECT_EQ(credits(6106), "0");
    // The use still carries the online "99" seconds, so the offline resend added no second use.
    EXPECT_EQ(uses(6106), "20261219073042,20261219121599");
    EXPECT_EQ(debtors(6106), "");
}

// The credit update answering every time with body (PL/pgSQL statements).
std::string credit_update_doing(const std::string& body) {
    return "CREATE OR REPLACE FUNCTION sqlat_tab_benef2(OUT retorno integer, IN cindice text, IN cregistro text,"
           " IN cposic text) LANGUAGE plpgsql AS $$ BEGIN " + body + " END $$;";
}

TEST_F(Benefits, ACreditUpdateTheDatabaseFailsIsNotAcknowledgedAndChargedOnceLater) {
    reset_person(6107, 2);
    // The credit log entry is written, then the credit update fails.
    ReplacedFunction failing("sqlat_tab_benef2(text, text, text)", credit_update_doing("RAISE EXCEPTION 'disk full';"));
    ASSERT_TRUE(failing.replaced());
    ASSERT_TRUE(start(site)) << site.message_file();
    // A 5-second wait is enough to see that no "Z" is sent, since the server does not acknowledge
    // a failed update.
    EXPECT_FALSE(offline(6107, EventTime{8, 0, 20, 12, 26}, 5s)) << site.message_file();
    EXPECT_TRUE(site.logged("Erro em sqlat_tab_BENEF2"));
    EXPECT_EQ(credits(6107), "2");
    // The use written before the failure is gone, so the log entry and the credit update fail or
    // succeed together.
    EXPECT_EQ(uses(6107), "");   // rolled back with the failed update
    EXPECT_EQ(passages(6107), "");
    // The first server is stopped and the function restored before a second server starts, so the
    // kept passage meets the real update.
    EXPECT_TRUE(site.stop()) << site.message_file();
    ended = true;
    failing.restore();

    // The database is back (here with a server started again): the terminal
    // sends the passage it kept, twice.
    Site again;
    ASSERT_TRUE(start(again)) << again.message_file();
    // Sent twice, yet charged once: credits go from 2 to 1 and only one use and one passage exist.
    EXPECT_TRUE(offline(6107, EventTime{8, 0, 20, 12, 26})) << again.message_file();
    EXPECT_TRUE(offline(6107, EventTime{8, 0, 20, 12, 26})) << again.message_file();
    EXPECT_EQ(credits(6107), "1");
    EXPECT_EQ(uses(6107), "20261220080042");
    EXPECT_EQ(passages(6107), benefit_record(6107, "2012260800", "01", '0', false, "00", "42"));
    EXPECT_TRUE(again.stop()) << again.message_file();
}

TEST_F(Benefits, ACreditUpdateThatStaysBusyLogsThePassageWithoutTheCredit) {
    reset_person(6110, 2);
    ReplacedFunction busy("sqlat_tab_benef2(text, text, text)", credit_update_doing("retorno := -3;"));
    ASSERT_TRUE(busy.replaced());
    ASSERT_TRUE(start(site)) << site.message_file();
    ASSERT_EQ(query(6110, EventTime{12, 5, 23, 12, 26}), reply(0x30)) << site.message_file();
    ASSERT_TRUE(act(EventTime{12, 5, 23, 12, 26})) << site.message_file();
    ASSERT_TRUE(offline(6110, EventTime{12, 50, 23, 12, 26})) << site.message_file();
    // The person has passed both times; no credit was taken, and no debt.
    EXPECT_EQ(passages(6110), benefit_record(6110, "2312261205", "01", '0', true) + "," +
                                  benefit_record(6110, "2312261250", "01", '0', false, "00", "42"));
    EXPECT_EQ(credits(6110), "2");
    EXPECT_EQ(uses(6110), "");
    EXPECT_EQ(debtors(6110), "");
    // One log line per passage: the online one and the offline one.
    EXPECT_EQ(site.count_logged("Credito nao descontado: lista ocupada"), 2u);
}

TEST_F(Benefits, AConsultThatKeepsFailingEndsInResultCode3) {
    reset_person(6109, 2);
    // The consult answers -4 on every call.
    ReplacedFunction busy("sqlcons_benef2(text, text)",
                          "CREATE OR REPLACE FUNCTION sqlcons_benef2(OUT retorno integer, IN cindice text,"
                          " IN cmatric text, OUT ccreditos text, OUT mensagem text, OUT cposic text)"
                          " LANGUAGE plpgsql AS $$ BEGIN retorno := -4; ccreditos := '00'; cposic := ''; END $$;");
    ASSERT_TRUE(busy.replaced());
    ASSERT_TRUE(start(site)) << site.message_file();
    // Offline: a debtor record "3", then the passage.
    ASSERT_TRUE(offline(6109, EventTime{9, 10, 22, 12, 26})) << site.message_file();
    // The debtor reason is "3" and the list name is still "Almoco".
    EXPECT_EQ(debtors(6109), mat(6109) + "2212260910" "42" + kAddress + "Almoco         " "3");
    // Online: the terminal is answered with result code 3 and reports its refusal.
    EXPECT_EQ(query(6109, EventTime{9, 40, 22, 12, 26}), reply(0x33)) << site.message_file();
    ASSERT_TRUE(act(EventTime{9, 40, 22, 12, 26}, tarvo::sim::kClassRefused)) << site.message_file();
    // The refused online passage is logged with event code "24" instead of "01".
    EXPECT_EQ(passages(6109), benefit_record(6109, "2212260910", "01", '0', false, "00", "42") + "," +
                                  benefit_record(6109, "2212260940", "24", '0', true));
    EXPECT_EQ(credits(6109), "2");
    EXPECT_EQ(uses(6109), "");
}

TEST_F(Benefits, ACardExitIsLoggedAndACardEntryCharged) {
    reset_person(6108, 2);
    ASSERT_TRUE(start(site)) << site.message_file();
    ASSERT_TRUE(card(6108, EventTime{12, 40, 22, 12, 26}, Direction::exit, 15)) << site.message_file();
    // The exit is recorded with direction '1' and costs nothing.
    EXPECT_EQ(passages(6108), benefit_record(6108, "2212261240", "01", '1', false, "0A", "15"));
    EXPECT_EQ(credits(6108), "2");
    EXPECT_EQ(uses(6108), "");
    ASSERT_TRUE(card(6108, EventTime{12, 45, 22, 12, 26}, Direction::entry, 30)) << site.message_file();
    EXPECT_EQ(passages(6108), benefit_record(6108, "2212261240", "01", '1', false, "0A", "15") + "," +
                                  benefit_record(6108, "2212261245", "01", '0', false, "0A", "30"));
    // Only the card entry took a credit, and its use keeps the card's second "30".
    EXPECT_EQ(credits(6108), "1");
    EXPECT_EQ(uses(6108), "20261222124530");
    EXPECT_EQ(debtors(6108), "");
}

TEST_F(Benefits, ANegativeListAnswerMeansNoList) {
    reset_person(6111, 2);
    // With -1 the terminal has no benefit list.
    ReplacedFunction none("sqlver_lista_b_tcp(text)",
                          "CREATE OR REPLACE FUNCTION sqlver_lista_b_tcp(OUT retorno integer, IN cend_ip text,"
                          " OUT clst text, OUT cind text) LANGUAGE plpgsql AS $$ BEGIN retorno := -1; END $$;");
    ASSERT_TRUE(none.replaced());
    ASSERT_TRUE(start(site)) << site.message_file();
    // Logged without any credit handling, and acknowledged.
    ASSERT_TRUE(offline(6111, EventTime{10, 0, 22, 12, 26})) << site.message_file();
    // Passage logged with a blank 15-character list name, and no credit, use or debt.
    EXPECT_EQ(passages(6111), benefit_record(6111, "2212261000", "01", '0', false, "00", "42", std::string(15, ' ')));
    EXPECT_EQ(credits(6111), "2");
    EXPECT_EQ(uses(6111), "");
    EXPECT_EQ(debtors(6111), "");
    // Online the terminal's list is the default one.
    EXPECT_EQ(query(6111, EventTime{10, 5, 22, 12, 26}), reply(0x32)) << site.message_file();
    // The online path falls back to the default "Beneficio" table and treats -1 as no list rather
    // than as an error.
    EXPECT_TRUE(site.logged("Tabela Beneficio"));
    EXPECT_FALSE(site.logged("Erro em sqlver_lista_b_tcp"));
}

// Restaurant terminals (type "2") counting meal credits per period: a meal
// without a credit is a debtor passage without a list name.
TEST_F(Benefits, RestaurantMealsWithoutACreditAreRecordedAsDebtors) {
    // People inserted with ON CONFLICT DO NOTHING keep their rows from earlier runs; only their
    // debts are cleared, so the debtor expectations start empty.
    ASSERT_TRUE(pg_admin(R"SQL(
INSERT INTO terminal (end_ip, config, name) VALUES ('010.000.000.019', '20000001000000000000', 'Restaurante')
ON CONFLICT (end_ip) DO UPDATE SET config = excluded.config;
INSERT INTO pessoa (matricula, nome, validade, classe_janela, situacao, modo_refeicao) VALUES
    ('000000006201', 'No meal left', '2030-12-31 23:59', '0', '0', '1'),
    ('000000006202', 'Two meals',    '2030-12-31 23:59', '0', '0', '1')
ON CONFLICT (matricula) DO NOTHING;
INSERT INTO pessoa_refeicao (matricula, janela, refeicoes, inicio, fim) VALUES
    ('000000006201', 1, 0, '11:00', '14:00'), ('000000006202', 1, 2, '11:00', '14:00')
ON CONFLICT DO NOTHING;
DELETE FROM devedor WHERE matricula IN ('000000006201', '000000006202');
)SQL"));
    Site& s = site;
    ASSERT_TRUE(s.start_running("TEMPOSEMAF=0\n")) << s.message_file();
    // Not done through start(): this test needs a second terminal address, then points terminal at
    // it so query(), act() and offline() use it.
    Terminal& t = fleet.add("10.0.0.19", "127.0.0.2");
    ASSERT_TRUE(t.connect("127.0.0.1", s.port) && t.send_hello());
    ASSERT_TRUE(s.wait_logged("fim ok de inicializacao", kWait)) << s.message_file();
    terminal = &t;
    for (uint64_t n : {6201, 6202}) {
        // The reply refuses the first (meal rule); the terminal lets both in.
        ASSERT_FALSE(query(n, EventTime{12, 0, 21, 12, 26}).empty()) << s.message_file();
        ASSERT_TRUE(act(EventTime{12, 0, 21, 12, 26})) << s.message_file();
    }
    const std::string addr = "010.000.000.019";
    // Restaurant debts carry a blank list name and reason "3" for 6201, who had no meals left in
    // the 11:00-14:00 window.
    EXPECT_EQ(debtors(6201), mat(6201) + "2112261200" "99" + addr + std::string(15, ' ') + "3");
    EXPECT_EQ(debtors(6202), "");
    // Offline: no credit in the period ("3"), outside every period ("4").
    ASSERT_TRUE(offline(6201, EventTime{12, 30, 21, 12, 26})) << s.message_file();
    ASSERT_TRUE(offline(6202, EventTime{18, 0, 21, 12, 26})) << s.message_file();
    EXPECT_EQ(debtors(6201), mat(6201) + "2112261200" "99" + addr + std::string(15, ' ') + "3," + mat(6201) +
                                 "2112261230" "42" + addr + std::string(15, ' ') + "3");
    // 18:00 is outside 6202's only 11:00-14:00 window, hence reason "4" although two meals remain.
    EXPECT_EQ(debtors(6202), mat(6202) + "2112261800" "42" + addr + std::string(15, ' ') + "4");
}

}  // namespace

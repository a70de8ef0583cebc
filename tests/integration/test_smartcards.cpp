// Smartcards against the real binary, the simulator and the reference
// database: card registrations "K" that move the card data forward or not,
// the card update (66) and identifier (67) commands written to the
// simulator's card, the card reports "L", and bad input.
#include <gtest/gtest.h>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::CardPassageOptions;
using tarvo::sim::CardReportOptions;
using tarvo::sim::CardStore;
using tarvo::sim::Direction;
using tarvo::sim::EventTime;
using tarvo::sim::Fleet;
using tarvo::sim::Frame;
using tarvo::sim::Terminal;

namespace {

constexpr auto kWait = 20s;
// The terminal's address in the zero-padded form stored in every end_ip column, while run()
// connects using the dotted form.
const std::string kAddress = "010.000.000.030";
// Identifier of the demo card; reset() queues a pending update for it.
const std::string kCard = "20010000000001";

struct Smartcards : ::testing::Test {
    Site site;
    Fleet fleet;
    Terminal* t = nullptr;
    // Simulates the card on the terminal. run() routes 'u', 'v' and 'o' frames to it, and tests
    // read openings, blocks, closings, fields, serials and identifiers back from it.
    CardStore cards;

    // The demo card data and pending change as the demo loads them.
    static bool reset() {
        // Clears reports, both command tables and this terminal's passages. It removes work-day
        // state for 7001 and 7002 and the test-only people 7003 and 7004. It then re-queues one
        // update for the demo card and restores 7001's card row with atualizado_em NULL, which
        // card_row() shows as 'f'. Running it before and after each test keeps tests independent
        // of their order.
        return pg_admin(
            "DELETE FROM smart_relato; DELETE FROM cp_nb; DELETE FROM cp_bn;"
            "DELETE FROM passagem WHERE end_ip = '" + kAddress + "';"
            "DELETE FROM pessoa_estado WHERE matricula IN ('000000007001', '000000007002');"
            "DELETE FROM smart_atu; DELETE FROM pessoa WHERE matricula IN ('000000007003', '000000007004');"
            "INSERT INTO smart_atu (ident, nserial, matricula, campos, valores) VALUES"
            " ('" + kCard + "', 5002001, '000000007001', '13[24[;', 'CARLA[300[');"
            "UPDATE smart_cartao SET contador = '05', controle = '0101260800', end_ip = '" + kAddress + "',"
            " valor20 = '00', valor18 = '00', faixa = 0, refeicao = '0101260800', status = '1', grupo = '001',"
            " jornada = true, atualizado_em = NULL WHERE matricula = '000000007001';");
    }
    void SetUp() override { ASSERT_TRUE(reset()); }
    // The site is stopped before reset(), so rows it is still writing cannot survive into the next
    // test.
    void TearDown() override {
        EXPECT_TRUE(site.stop()) << site.message_file();
        EXPECT_TRUE(reset());
    }

    // Handlers are registered before connecting, so card frames sent right after the welcome are
    // already answered. The wait on the initialization line keeps tests from sending data too
    // early.
    void run(const std::string& extra = "") {
        ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n" + extra)) << site.message_file();
        t = &fleet.add("10.0.0.30", "127.0.0.2");
        for (char a : {'u', 'v', 'o'})
            t->on_action(a, [this](Terminal& x, const Frame& f) { return cards.answer(x, f); });
        ASSERT_TRUE(t->connect("127.0.0.1", site.port));
        ASSERT_TRUE(t->send_hello());
        ASSERT_TRUE(t->wait_welcome(kWait));
        ASSERT_TRUE(site.wait_logged("fim ok de inicializacao nt= 0", kWait)) << site.message_file();
    }
    // Tests pass a short limit, such as 2 seconds, where they expect no frame at all.
    std::optional<Frame> reply(char action, std::chrono::milliseconds limit = kWait) {
        return t->wait_frame(limit, tarvo::sim::with_action(action));
    }
    // Fixed values make the expected rows traceable. In the first test, counter 12, value20 56,
    // value18 34 and status 2 appear in card_row() as "12|...|56|34|...|2". Second 30 appears in
    // ha_entrada and in the passage record, and extra 0x3C appears there as "3C".
    static CardPassageOptions passage(uint64_t matricula, EventTime time, Direction d = Direction::entry) {
        CardPassageOptions o;
        o.matricula = matricula;
        o.time = time;
        o.direction = d;
        o.second = 30;
        o.counter = 12;
        o.extra = 0x3C;
        o.value18 = 34;
        o.status = 2;
        o.value20 = 56;
        return o;
    }
    // Joins the columns with '|' so that one string comparison checks them all. The last field
    // tells whether atualizado_em was set.
    std::string card_row() {
        return pg_query("SELECT contador || '|' || controle || '|' || end_ip || '|' || valor20 || '|' || valor18 ||"
                        " '|' || faixa || '|' || refeicao || '|' || status || '|' || grupo ||"
                        " '|' || CASE WHEN atualizado_em IS NULL THEN 'f' ELSE 't' END FROM smart_cartao WHERE matricula = '000000007001';");
    }
    std::string passages() {
        return pg_query("SELECT registro FROM passagem WHERE end_ip = '" + kAddress + "' ORDER BY id;");
    }
    // Queues a command for the terminal with sel '0' and returns the new row id as text.
    std::string command(const std::string& code, const std::string& param) {
        return pg_query("INSERT INTO cp_nb (end_ip, cod, sel, param) VALUES ('" + kAddress + "', '" + code +
                        "', '0', '" + param + "') RETURNING id;");
    }
    // Polls the command's st until it equals st or kWait passes. Tests expect "0" for a completed
    // command and "3" for a rejected one.
    bool wait_command(const std::string& id, const std::string& st) {
        return wait_until([&] { return pg_query("SELECT st FROM cp_nb WHERE id = " + id + ";") == st; }, kWait);
    }
    // The demo card's pending-update state: "2" once written, "0" once reported done, "X" once
    // reported expired.
    std::string pending() { return pg_query("SELECT st FROM smart_atu WHERE ident = '" + kCard + "';"); }
};

// ---- card registrations ----

TEST_F(Smartcards, ANewerCardPassageMovesTheCardDataForward) {
    run();
    CardPassageOptions o = passage(7001, EventTime{9, 15, 2, 1, 26});
    // The meal band becomes faixa 2 in the card row.
    o.meal_band = 2;
    ASSERT_TRUE(t->send_data(tarvo::sim::card_passage_body(o)));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_TRUE(site.logged("Data passagem 0201260915, data controle 0101260800"));
    EXPECT_TRUE(site.logged("data passagem >= data controle"));
    EXPECT_TRUE(site.logged("data nova = 0201260915"));
    EXPECT_TRUE(site.logged("Atualiza Smartcard"));
    // Control and meal date-times, counter, values, band, status and group.
    EXPECT_EQ(card_row(), "12|0201260915|" + kAddress + "|56|34|2|0201260915|2|001|t");
    // Work-day control at this terminal and for Carla: the start moved.
    EXPECT_EQ(pg_query("SELECT ha_entrada FROM pessoa_estado WHERE matricula = '000000007001';"),
              "2026-01-02 09:15:30");
    // The passage with its seconds, event 01, entry, byte 10 and online "1".
    EXPECT_EQ(passages(), "000000007001020126091530010" + kAddress + "3C1" + std::string(37, ' ') + "00");
}

TEST_F(Smartcards, AnOlderCardPassageChangesNothingButIsLogged) {
    // Set before the site starts so that the exit's lack of effect on ha_saida can be checked.
    ASSERT_TRUE(pg_admin("INSERT INTO pessoa_estado (matricula, ha_entrada, ha_saida) VALUES"
                         " ('000000007001', '2026-01-01 08:00', '2026-01-01 17:00');"));
    run();
    // 31/12/25 before 01/01/26; an exit before the work day's end.
    ASSERT_TRUE(t->send_data(tarvo::sim::card_passage_body(passage(7001, EventTime{7, 0, 31, 12, 25}, Direction::exit))));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_TRUE(site.logged("data passagem < data controle"));
    EXPECT_FALSE(site.logged("Atualiza Smartcard"));
    EXPECT_EQ(card_row(), "05|0101260800|" + kAddress + "|00|00|0|0101260800|1|001|f");
    EXPECT_EQ(pg_query("SELECT ha_saida FROM pessoa_estado WHERE matricula = '000000007001';"), "2026-01-01 17:00:00");
    // Only the first 27 characters are compared. They end in 1 here and in 0 for the entry passage
    // in the test above, where only the direction differs.
    EXPECT_EQ(passages().substr(0, 27), "000000007001311225070030011");
}

TEST_F(Smartcards, YearsUpToFiftyAreThisCentury) {
    // A control year of 51, so the two-digit-year rule decides which date is later.
    ASSERT_TRUE(pg_admin("UPDATE smart_cartao SET controle = '0101510000' WHERE matricula = '000000007001';"));
    run();
    // 31/12/49 is 2049, later than 01/01/51 (1951).
    ASSERT_TRUE(t->send_data(tarvo::sim::card_passage_body(passage(7001, EventTime{23, 59, 31, 12, 49}))));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_TRUE(site.logged("data passagem >= data controle"));
    // The control takes the passage's stamp as day, month, year, hour and minute digits.
    EXPECT_EQ(pg_query("SELECT controle FROM smart_cartao WHERE matricula = '000000007001';"), "3112492359");
}

TEST_F(Smartcards, BadCardRegistrationsStoreNothingAndTheConnectionGoesOn) {
    run();
    // A person without card data: logged, the passage recorded, no card row made.
    ASSERT_TRUE(t->send_data(tarvo::sim::card_passage_body(passage(7002, EventTime{9, 0, 2, 1, 26}))));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_TRUE(site.logged("Sem dados de cartao para a matricula 000000007002: terminal " + kAddress));
    EXPECT_EQ(pg_query("SELECT count(*) FROM smart_cartao WHERE matricula = '000000007002';"), "0");
    EXPECT_EQ(passages().substr(0, 12), "000000007002");
    // A date that is no date: nothing stored, acknowledged so that the terminal drops it.
    CardPassageOptions bad = passage(7001, EventTime{9, 0, 2, 1, 26});
    bad.raw_date = true;
    bad.date_bytes = {0x32, 0x13, 0x26};
    ASSERT_TRUE(t->send_data(tarvo::sim::card_passage_body(bad)));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_TRUE(site.logged("Registro K com data invalida (3213260900): terminal " + kAddress +
                            ", matricula 000000007001; nada gravado"));
    // Too short for its fields: logged, no answer.
    ASSERT_TRUE(t->send_data(tarvo::sim::card_passage_body(passage(7001, EventTime{9, 0, 2, 1, 26})).substr(0, 15)));
    ASSERT_TRUE(site.wait_logged("Mensagem K curta demais (15 bytes)", kWait)) << site.message_file();
    // No acknowledgement for a message this short, so 2 seconds is enough to show it never comes.
    EXPECT_FALSE(reply('Z', 2s));
    EXPECT_EQ(card_row(), "05|0101260800|" + kAddress + "|00|00|0|0101260800|1|001|f");
    // Only the first passage, for 7002, was stored; the bad-date and short registrations added
    // none.
    EXPECT_EQ(pg_query("SELECT count(*) FROM passagem WHERE end_ip = '" + kAddress + "';"), "1");
    // Still connected and served.
    ASSERT_TRUE(t->send_data(tarvo::sim::card_passage_body(passage(7001, EventTime{9, 1, 2, 1, 26}))));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    // A valid passage after the bad ones is processed normally and moves the control.
    EXPECT_EQ(pg_query("SELECT controle FROM smart_cartao WHERE matricula = '000000007001';"), "0201260901");
}

TEST_F(Smartcards, ALookupFirstRegistrationChangesOnlyTheCardStatus) {
    // Status 4 is set beforehand so that its change to 3 is visible in the card row.
    ASSERT_TRUE(pg_admin("UPDATE smart_cartao SET status = '4' WHERE matricula = '000000007001';"));
    run();
    // Not an access event (class 17), byte 19 = 1: the person is looked up
    // first and only the held status 4 becomes 3.
    CardPassageOptions o = passage(7001, EventTime{9, 0, 2, 1, 26});
    o.event_class = 17;
    o.status = 1;
    o.meal_band = 2;
    ASSERT_TRUE(t->send_data(tarvo::sim::card_passage_body(o)));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_TRUE(site.logged("Atualiza Smartcard"));
    EXPECT_EQ(card_row(), "05|0101260800|" + kAddress + "|00|00|0|0101260800|3|001|t");
    EXPECT_EQ(passages().substr(24, 2), "15");
}

TEST_F(Smartcards, ASubstituteIsLookedUpOnceEvenWhenTheyNameEachOther) {
    // Each person names the other as substitute, and only 7004 has a card row.
    ASSERT_TRUE(pg_admin("INSERT INTO pessoa (matricula, nome, validade, situacao, substituto) VALUES"
                         " ('000000007003', 'Eloi', '2030-12-31 23:59', '4', '000000007004'),"
                         " ('000000007004', 'Fabi', '2030-12-31 23:59', '4', '000000007003');"
                         "INSERT INTO smart_cartao (matricula) VALUES ('000000007004');"));
    run();
    ASSERT_TRUE(t->send_data(tarvo::sim::card_passage_body(passage(7003, EventTime{9, 0, 2, 1, 26}))));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    // The substitute's card moved; the passage carries the matricula as read.
    EXPECT_EQ(pg_query("SELECT controle FROM smart_cartao WHERE matricula = '000000007004';"), "0201260900");
    // Two lookups: 7003, then its substitute 7004, and no further lookup back to 7003.
    EXPECT_EQ(site.count_logged("Consulta da matricula"), 2u);
    EXPECT_EQ(passages().substr(0, 12), "000000007003");
}

// ---- card commands and reports ----

TEST_F(Smartcards, AnUpdateIsWrittenToTheCardAndDoneOnlyWhenTheTerminalReportsIt) {
    run();
    std::string id = command("66", kCard);
    ASSERT_TRUE(wait_command(id, "0")) << site.message_file();
    // A single opening, block and closing: the whole update went to the card in one block.
    EXPECT_EQ(cards.openings(), 1u);
    EXPECT_EQ(cards.blocks(), 1u);
    EXPECT_EQ(cards.closings(), 1u);
    // The pending value "CARLA" is written to field 13 padded with a space.
    EXPECT_EQ(cards.field(kCard, 13), "CARLA ");
    EXPECT_EQ(cards.field(kCard, 24), std::string("\x01\x2C", 2));
    EXPECT_EQ(cards.serial(kCard), 5002001u);
    EXPECT_TRUE(site.logged("CAMPOS = 13[24[;"));
    EXPECT_TRUE(site.logged("QTde.bytes = 30"));
    // Written, not yet confirmed by the card.
    EXPECT_EQ(pending(), "2");
    // A report for the same card and serial, with expiry 0 and 480 free, marks the update done and
    // stores an "atualizado" report.
    CardReportOptions r;
    r.identifier = kCard;
    r.serial = 5002001;
    r.time = EventTime{10, 30, 15, 3, 26};
    r.expiry = 0;
    r.free = 480;
    ASSERT_TRUE(t->send_data(tarvo::sim::card_report_body(r)));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_EQ(pending(), "0");
    EXPECT_EQ(pg_query("SELECT tipo || '|' || registro || '|' || livre FROM smart_relato;"),
              "atualizado|" + kCard + "0005002001150326" + "1030" + kAddress + "0000|480");
}

TEST_F(Smartcards, UpdatesThatCannotBeWrittenFailWithoutTouchingTheCard) {
    // Field 24 gets a value containing a letter, which the field table cannot encode.
    ASSERT_TRUE(pg_admin("INSERT INTO smart_atu (ident, nserial, campos, valores) VALUES"
                         " ('30010000000001', 7, '24[;', '3x0[');"));
    run();
    // Nothing pending for the card.
    std::string none = command("66", "99990000000001");
    // No pending update exists for this identifier, so the command ends with st 3.
    ASSERT_TRUE(wait_command(none, "3")) << site.message_file();
    EXPECT_TRUE(site.logged("Leitura de ATUALI incorreta"));
    // A value the field table cannot encode.
    std::string bad = command("66", "30010000000001");
    ASSERT_TRUE(wait_command(bad, "3")) << site.message_file();
    EXPECT_TRUE(site.logged("Campo 24 nao codificavel: cartao 30010000000001, terminal " + kAddress));
    // Neither failure opened the card.
    EXPECT_EQ(cards.openings(), 0u);
    // Each failed 66 command left a row with st 9 in cp_bn.
    EXPECT_EQ(pg_query("SELECT st FROM cp_bn WHERE cod = '66' ORDER BY id;"), "9\n9");
    // The connection goes on: the demo update still goes through.
    std::string good = command("66", kCard);
    ASSERT_TRUE(wait_command(good, "0")) << site.message_file();
    EXPECT_EQ(cards.field(kCard, 13), "CARLA ");
}

TEST_F(Smartcards, AnUpdateWithoutFieldsStillSendsOneEmptyBlock) {
    // An update whose field list is only ";" and whose value list is empty.
    ASSERT_TRUE(pg_admin("INSERT INTO smart_atu (ident, nserial, campos, valores) VALUES"
                         " ('40010000000001', 9, ';', '');"));
    run();
    std::string id = command("66", "40010000000001");
    ASSERT_TRUE(wait_command(id, "0")) << site.message_file();
    EXPECT_EQ(cards.openings(), 1u);
    EXPECT_EQ(cards.blocks(), 1u);
    EXPECT_EQ(cards.closings(), 1u);
    // 22 bytes against 30 for the demo update, so fields 13 and 24 there added 8 bytes.
    EXPECT_TRUE(site.logged("QTde.bytes = 22"));
    EXPECT_EQ(cards.serial("40010000000001"), 9u);
}

TEST_F(Smartcards, TheIdentifierCommandSwapsItsFirstDigitPairs) {
    run();
    // The trailing space is accepted. Among the pairs 12, 34, 56 and 78, the card receives 56, 34,
    // 12, 78, which swaps the first pair with the third.
    std::string id = command("67", "12345678901234 ");
    ASSERT_TRUE(wait_command(id, "0")) << site.message_file();
    EXPECT_EQ(cards.identifiers(), std::vector<std::string>{"56341278901234"});
    // Four digits are too few for an identifier, so the command ends with st 3.
    std::string bad = command("67", "1234");
    ASSERT_TRUE(wait_command(bad, "3")) << site.message_file();
    EXPECT_TRUE(site.logged("Identificador de cartao invalido: 1234, terminal " + kAddress));
}

TEST_F(Smartcards, CardReportsOfEachKind) {
    // PENDNOVA=0 makes a plain report count as a cleaning.
    run("PENDNOVA=0\n");
    // The update is marked as written so that the cleaning's effect on it can be seen.
    ASSERT_TRUE(pg_admin("UPDATE smart_atu SET st = '2';"));
    CardReportOptions r;
    r.identifier = kCard;
    r.serial = 5002001;
    r.time = EventTime{10, 30, 15, 3, 26};
    // 17 bytes, PENDNOVA 0: a cleaning.
    ASSERT_TRUE(t->send_data(tarvo::sim::card_report_body(r)));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_EQ(pending(), "0");
    // The expiry byte: expired.
    ASSERT_TRUE(pg_admin("UPDATE smart_atu SET st = '1';"));
    // With the expiry byte present, the report is an expiry and the pending state becomes "X".
    r.expiry = 1;
    ASSERT_TRUE(t->send_data(tarvo::sim::card_report_body(r)));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_EQ(pending(), "X");
    EXPECT_EQ(pg_query("SELECT tipo || '|' || ident || '|' || nserial || '|' || data || hora || '|' ||"
                       " coalesce(livre::text, '-') FROM smart_relato ORDER BY id;"),
              "limpeza|" + kCard + "|5002001|1503261030|-\nexpirado|" + kCard + "|5002001|1503261030|-");
    // Bad reports: nothing stored, the connection goes on.
    r.expiry.reset();
    r.time = EventTime{10, 30, 31, 2, 26};
    ASSERT_TRUE(t->send_data(tarvo::sim::card_report_body(r)));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_TRUE(site.logged("Relatorio L com data invalida (310226 1030): terminal " + kAddress + ", cartao " + kCard +
                            "; nada gravado"));
    // Cut to 10 bytes. It is logged without an acknowledgement, as the 2-second wait checks.
    ASSERT_TRUE(t->send_data(tarvo::sim::card_report_body(r).substr(0, 10)));
    ASSERT_TRUE(site.wait_logged("Mensagem L curta demais (10 bytes): terminal " + kAddress + "; nada gravado", kWait));
    EXPECT_FALSE(reply('Z', 2s));
    EXPECT_EQ(pg_query("SELECT count(*) FROM smart_relato;"), "2");
    r.time = EventTime{11, 0, 15, 3, 26};
    ASSERT_TRUE(t->send_data(tarvo::sim::card_report_body(r)));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    // A valid report sent after the bad ones is stored, bringing the total to three.
    EXPECT_EQ(pg_query("SELECT count(*) FROM smart_relato;"), "3");
}

}  // namespace

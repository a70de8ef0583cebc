// Pending lists against the real binary, the simulator and the reference
// database: the three list commands end to end, the terminal's own list
// messages "7", "8", "G" and "H" with their exact replies, and bad input.
#include <gtest/gtest.h>

#include <iterator>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::Fleet;
using tarvo::sim::Frame;
using tarvo::sim::ListFrame;
using tarvo::sim::ListStore;
using tarvo::sim::Terminal;

namespace {

// The limit for frame, state and log waits unless a call passes its own.
constexpr auto kWait = 20s;
const std::string kAddress = "010.000.000.015";

// Each int becomes one char, so zero bytes and values above 0x7F can be written out; only the low
// 8 bits of each value are kept.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

// Each test starts its own server in run(), and TearDown stops it.
struct Pending : ::testing::Test {
    Site site;
    Fleet fleet;
    Terminal* t = nullptr;
    ListStore lists;
    tarvo::sim::Responder list_responder;   // instead of the list store when set

    // Nothing of one test is left waiting for the next (or for other suites
    // on the same database).
    static bool clean() {
        return pg_admin("DELETE FROM pend_item; DELETE FROM pend_on002on; DELETE FROM pend_on002off;"
                        "DELETE FROM pend_on002lpz; DELETE FROM pend_on002cnt; DELETE FROM pend_atu;"
                        "DELETE FROM cp_nb; DELETE FROM cp_bn;");
    }
    void SetUp() override { ASSERT_TRUE(clean()); }
    // The server is stopped first, so it is no longer running while the tables are emptied.
    void TearDown() override {
        EXPECT_TRUE(site.stop()) << site.message_file();
        EXPECT_TRUE(clean());
    }

    // The 'l' handler is registered before connecting, so a list sent right after logon is already
    // answered. The test body only starts once the welcome and the start-up log line have both
    // arrived.
    void run(const std::string& extra = "") {
        ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n" + extra)) << site.message_file();
        t = &fleet.add("10.0.0.15", "127.0.0.2");
        t->on_action('l', list_responder ? list_responder
                                         : [this](Terminal& x, const Frame& f) { return lists.answer(x, f); });
        ASSERT_TRUE(t->connect("127.0.0.1", site.port));
        ASSERT_TRUE(t->send_hello());
        ASSERT_TRUE(t->wait_welcome(kWait));
        ASSERT_TRUE(site.wait_logged("fim ok de inicializacao nt= 0", kWait)) << site.message_file();
    }
    // Queues list items (VALUES rows after the address) and marks the list waiting.
    void queue(const std::string& columns, const std::string& rows, const std::string& mark) {
        ASSERT_TRUE(pg_admin("BEGIN; INSERT INTO pend_item (end_ip, " + columns + ") VALUES " + rows + ";" + mark +
                             "; COMMIT;"));
    }
    // Concatenates each item's st in id order, so two items with state 2 read "22".
    std::string states(const std::string& lista) {
        return pg_query("SELECT string_agg(st, '' ORDER BY id) FROM pend_item WHERE lista = '" + lista + "';");
    }
    bool wait_states(const std::string& lista, const std::string& expected) {
        return wait_until([&] { return states(lista) == expected; }, kWait);
    }
    bool wait_lists(size_t n) {
        return wait_until([&] { return lists.count() >= n; }, kWait);
    }
    std::optional<Frame> reply(char action, std::chrono::milliseconds limit = kWait) {
        return t->wait_frame(limit, tarvo::sim::with_action(action));
    }
};

// ---- the list commands ----

TEST_F(Pending, OnlineListItemsAreDoneOnlyAfterTheTerminalsAnswer) {
    // The store does not answer, so the items stay out at the terminal until the test answers
    // itself.
    lists.silent = true;
    queue("lista, nserial, ident, hor_exp",
          "('" + kAddress + "', '1', 4001001, '15032610300001', 7), ('" + kAddress +
              "', '1', 4294967295, '00000000000099', 7)",
          "INSERT INTO pend_on002on VALUES ('" + kAddress + "', '1')");
    run();
    ASSERT_TRUE(wait_lists(1)) << site.message_file();
    ListFrame l = lists.received()[0];
    EXPECT_EQ(l.selector, 1);
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_EQ(l.entries[0], (tarvo::sim::ListEntry{4001001, "15032610300001", 7, ""}));
    EXPECT_EQ(l.entries[1], (tarvo::sim::ListEntry{4294967295u, "00000000000099", 7, ""}));
    // The serials are logged as 10-digit numbers run together: 4001001 becomes 0004001001,
    // followed by 4294967295.
    EXPECT_TRUE(site.logged("Lista NS = 00040010014294967295"));
    // Sent, not answered: still out at the terminal.
    std::this_thread::sleep_for(2s);
    // The two-second sleep gives a wrongly early completion time to show; both items must still
    // read 2.
    EXPECT_EQ(states("1"), "22");
    ASSERT_TRUE(t->send_data(tarvo::sim::list_answer(1, '0', 480)));
    EXPECT_TRUE(wait_states("1", "00")) << site.message_file();
    EXPECT_TRUE(site.wait_logged("GravaRespPendencia", kWait));
    EXPECT_EQ(pg_query("SELECT status FROM pend_on002on;"), "0");
    // The answer's '0' and 480 are recorded as carga and carga_livre.
    EXPECT_EQ(pg_query("SELECT carga || '/' || carga_livre FROM pend_on002cnt;"), "0/480");
}

TEST_F(Pending, OfflineListValuesGoThroughTheFieldTable) {
    queue("lista, nserial, ident, campo, info",
          "('" + kAddress + "', '0', 12, '11111111111111', 24, '300'), ('" + kAddress +
              "', '0', 13, '22222222222222', 53, '07301200')",
          "INSERT INTO pend_on002off VALUES ('" + kAddress + "', '1')");
    run();
    ASSERT_TRUE(wait_lists(1)) << site.message_file();
    ListFrame l = lists.received()[0];
    EXPECT_EQ(l.selector, 0);
    ASSERT_EQ(l.entries.size(), 2u);
    // The value 300 is sent as 0x01 0x2C (1 * 256 + 44), padded with zeros to five bytes.
    EXPECT_EQ(l.entries[0], (tarvo::sim::ListEntry{12, "11111111111111", 24, bytes({0x01, 0x2C, 0, 0, 0})}));
    EXPECT_EQ(l.entries[1], (tarvo::sim::ListEntry{13, "22222222222222", 53, bytes({0xC2, 0x12, 0xD0, 0, 0})}));
    // The field numbers of the offered entries are logged, each followed by ';'.
    EXPECT_TRUE(site.logged("Lista Cp = 24;53;"));
    EXPECT_TRUE(wait_states("0", "00")) << site.message_file();
}

TEST_F(Pending, CleaningAnswerRecordsBothFreeCounts) {
    // These free counts go back in the store's answer and are expected as the second and third
    // recorded values.
    lists.free_entries = 5;
    lists.free_aux = 10;
    queue("lista, nserial, ident, atu", "('" + kAddress + "', '2', 99, '33333333333333', '1')",
          "INSERT INTO pend_on002lpz VALUES ('" + kAddress + "', '1')");
    run();
    ASSERT_TRUE(wait_lists(1)) << site.message_file();
    EXPECT_EQ(lists.received()[0].entries[0], (tarvo::sim::ListEntry{99, "33333333333333", 1, ""}));
    EXPECT_TRUE(wait_states("2", "0")) << site.message_file();
    EXPECT_TRUE(site.wait_logged("GravaRespLimpeza", kWait));
    EXPECT_EQ(pg_query("SELECT carga || '/' || carga_livre || '/' || carga_livre_aux FROM pend_on002cnt;"), "0/5/10");
}

// The '3x0' in the first entry cannot be encoded for field 24, but the second entry is still sent.
TEST_F(Pending, AnUnencodableEntryIsSetAsideAndTheRestStillGoes) {
    queue("lista, nserial, ident, campo, info",
          "('" + kAddress + "', '0', 12, '11111111111111', 24, '3x0'), ('" + kAddress +
              "', '0', 13, '22222222222222', 1, '7')",
          "INSERT INTO pend_on002off VALUES ('" + kAddress + "', '1')");
    run();
    ASSERT_TRUE(site.wait_logged("Lista de pendencias 0 invalida, entrada 1: nao enviada (010.000.000.015)", kWait))
        << site.message_file();
    // Offered again without the bad entry.
    ASSERT_TRUE(wait_lists(1)) << site.message_file();
    ListFrame l = lists.received()[0];
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].serial, 13u);
    // The bad item is marked E and the sent one is marked done.
    EXPECT_TRUE(wait_states("0", "E0")) << site.message_file();
    EXPECT_TRUE(t->connected());
}

TEST_F(Pending, AnAnswerIsRecordedForTheListItNames) {
    // The terminal reports the table it loaded; the online list is offered
    // again until an answer names it.
    lists.silent = true;
    queue("lista, nserial, ident, hor_exp", "('" + kAddress + "', '1', 5, '44444444444444', 1)",
          "INSERT INTO pend_on002on VALUES ('" + kAddress + "', '1')");
    run();
    // coalesce turns a missing carga_livre_aux into -1, so a null is told apart from 0.
    const std::string counts = "SELECT carga || '/' || carga_livre || '/' || coalesce(carga_livre_aux, -1) "
                               "FROM pend_on002cnt;";
    struct Case {
        const char* name;
        std::string answer;
        std::string query;
        const char* recorded;
        bool invalid;
    } cases[] = {
        {"offline", tarvo::sim::list_answer(0, '0', 7), counts, "0/7/-1", false},
        {"cleaning", tarvo::sim::list_answer(2, '6', 9), counts, "6/9/0", false},
        {"on/off", tarvo::sim::list_answer(3, '5', 11),
         "SELECT flag || '/' || livre_on || '/' || livre_off FROM pend_on002cnt;", "5/11/0", false},
        {"no such list", tarvo::sim::list_answer(4, '0', 13), counts, "1/0/-1", true},
        {"online", tarvo::sim::list_answer(1, '0', 15), counts, "0/15/-1", false},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_lists(k + 1)) << site.message_file();
        EXPECT_EQ(lists.received()[k].selector, 1);
        // The counts are cleared before each answer, so the query sees only what this answer
        // recorded.
        ASSERT_TRUE(pg_admin("DELETE FROM pend_on002cnt;"));
        const size_t invalid = site.count_logged("Resposta de lista invalida (010.000.000.015)");
        ASSERT_TRUE(t->send_data(c.answer));
        EXPECT_TRUE(wait_until([&] { return pg_query(c.query) == c.recorded; }, kWait))
            << pg_query(c.query) << "\n" << site.message_file();
        // Only the answer naming list 4 logs the invalid-answer line; the others leave the count
        // as it was.
        EXPECT_EQ(site.count_logged("Resposta de lista invalida (010.000.000.015)"), invalid + (c.invalid ? 1 : 0));
    }
    EXPECT_TRUE(wait_states("1", "0")) << site.message_file();

    // A cleaning list answered as another table is the cleaning list's answer.
    queue("lista, nserial, ident, atu", "('" + kAddress + "', '2', 99, '33333333333333', '1')",
          "INSERT INTO pend_on002lpz VALUES ('" + kAddress + "', '1')");
    ASSERT_TRUE(wait_lists(std::size(cases) + 1)) << site.message_file();
    EXPECT_EQ(lists.received().back().selector, 2);
    // Answers with list 1 while the cleaning list is out, and with a fourth value, which ends up
    // as carga_livre_aux 3.
    ASSERT_TRUE(t->send_data(tarvo::sim::list_answer(1, '0', 5, 3)));
    EXPECT_TRUE(wait_states("2", "0")) << site.message_file();
    EXPECT_EQ(pg_query(counts), "0/5/3");
    EXPECT_TRUE(t->connected());
}

// ---- the terminal's list messages ----

TEST_F(Pending, FreeSpaceReportsAreRecordedWithoutAReply) {
    run();
    struct Case {
        std::string body;
        std::string counts;   // livre_on/livre_off, or "" when nothing is recorded
    } cases[] = {
        {tarvo::sim::free_space_body(120, 45), "120/45"},
        {tarvo::sim::free_space_body(7), "7/1"},          // exactly three bytes
        {"7\x01", ""},                                      // too short
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(pg_admin("DELETE FROM pend_on002cnt;"));
        // The count is taken before sending, so the wait needs one more EstRepouso than before and
        // the next case starts only after this one is handled.
        size_t before = site.count_logged("EstRepouso");
        ASSERT_TRUE(t->send_data(c.body));
        ASSERT_TRUE(site.wait_logged("EstRepouso", kWait, before + 1));
        EXPECT_EQ(pg_query("SELECT livre_on || '/' || livre_off FROM pend_on002cnt WHERE flag = '5';"), c.counts)
            << tarvo::sim::printable(c.body);
    }
    EXPECT_TRUE(site.logged("Mensagem 7 curta demais (2 bytes, 010.000.000.015)"));
    // No "7" reply comes within a second for any of the reports.
    EXPECT_FALSE(reply('7', 1s));
    EXPECT_TRUE(t->connected());
}

TEST_F(Pending, PersonMessageRequestsGetTheirExactReplies) {
    run();
    struct Case {
        std::string body;
        std::string answer;
    } cases[] = {
        {tarvo::sim::message_request_body(1001, true), "8" + bytes({1}) + "PROCURE O RH" + std::string(20, ' ')},
        {tarvo::sim::message_request_body(1002, true), "8" + bytes({0})},
        {tarvo::sim::message_request_body(1001, false), tarvo::sim::message_request_body(1001, false)},   // echoed
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(t->send_data(c.body));
        auto f = reply('8');
        ASSERT_TRUE(f) << site.message_file();
        // Comparing printable forms makes a failure show non-printing bytes readably.
        EXPECT_EQ(tarvo::sim::printable(f->body), tarvo::sim::printable(c.answer));
    }
}

TEST_F(Pending, UpdateRequestIsAnsweredAndConfirmed) {
    ASSERT_TRUE(pg_admin("INSERT INTO pend_atu (end_ip, nserial, ident, novo_ident, campos, valores) VALUES ('" +
                         kAddress + "', 4001001, '01010100000000', '15032610300001', '13[24[53[;', "
                         "'ANA[300[07301200[');"));
    run();
    // 4001001 is 0x003D0CE9, four bytes with the high byte first.
    const std::string serial = bytes({0x00, 0x3D, 0x0C, 0xE9});   // 4001001
    ASSERT_TRUE(t->send_data(tarvo::sim::update_request_body("00000000000000", 4001001)));
    auto f = reply('G');
    ASSERT_TRUE(f) << site.message_file();
    // The new ident "15032610300001" is sent as seven bytes, one per pair of digits, followed by
    // the serial, "ANA" padded to six characters, 300 as 0x01 0x2C, and the encoded 07301200.
    const std::string expected = "G" + bytes({0x15, 0x03, 0x26, 0x10, 0x30, 0x00, 0x01}) + serial +
                                 bytes({0, 0, 0x01, 0x08, 0, 0, 0, 0x01, 0}) + "ANA   " + bytes({0x01, 0x2C}) +
                                 bytes({0xC2, 0x12, 0xD0});
    EXPECT_EQ(tarvo::sim::printable(f->body), tarvo::sim::printable(expected));
    EXPECT_TRUE(site.logged("Atualizacao pendencia online ..Num Serial 0004001001"));
    // Pending until the terminal confirms it.
    EXPECT_EQ(pg_query("SELECT st FROM pend_atu;"), "1");
    ASSERT_TRUE(t->send_data(tarvo::sim::update_confirm_body(0, 500, 300)));
    ASSERT_TRUE(site.wait_logged("Atualizacao pendon001 ok", kWait)) << site.message_file();
    EXPECT_EQ(pg_query("SELECT st || resp || evento FROM pend_atu;"), "0016");
    // Nothing more pending for that record.
    ASSERT_TRUE(t->send_data(tarvo::sim::update_request_body("00000000000000", 4001001, 1)));
    f = reply('G');
    ASSERT_TRUE(f) << site.message_file();
    EXPECT_EQ(tarvo::sim::printable(f->body), tarvo::sim::printable("G" + serial + "SEMPENDENCIA"));
    EXPECT_TRUE(site.logged("Atualizacao SEM pendencia online ..Num Serial 0004001001"));
}

TEST_F(Pending, BadUpdateInputLeavesTheUpdatePending) {
    ASSERT_TRUE(pg_admin("INSERT INTO pend_atu (end_ip, nserial, ident, novo_ident, campos, valores) VALUES "
                         "('" + kAddress + "', 7, '01010100000000', '15032610300001', '24[;', '3x0['),"
                         "('" + kAddress + "', 8, '01010100000000', '15032610300002', '1[;', '5[');"));
    run();
    // Too short: no reply.
    ASSERT_TRUE(t->send_data("G123"));
    ASSERT_TRUE(site.wait_logged("Mensagem G curta demais (4 bytes, 010.000.000.015)", kWait));
    EXPECT_FALSE(reply('G', 2s));
    // A value the field table cannot encode: the no-update reply.
    ASSERT_TRUE(t->send_data(tarvo::sim::update_request_body("00000000000000", 7)));
    auto f = reply('G');
    ASSERT_TRUE(f) << site.message_file();
    // The no-update reply still names serial 7 in four bytes.
    EXPECT_EQ(tarvo::sim::printable(f->body), tarvo::sim::printable("G" + bytes({0, 0, 0, 7}) + "SEMPENDENCIA"));
    EXPECT_TRUE(site.logged("Atualizacao pendente nao codificavel (campo 24"));
    // A confirmation too short for its counts records nothing.
    ASSERT_TRUE(t->send_data(tarvo::sim::update_request_body("00000000000000", 8)));
    f = reply('G');
    ASSERT_TRUE(f) << site.message_file();
    // A 22-byte reply shows that serial 8's update really went out, so the short "H" below meets a
    // pending update.
    ASSERT_EQ(f->body.size(), 22u);
    ASSERT_TRUE(t->send_data("H" + bytes({0})));
    ASSERT_TRUE(site.wait_logged("Resposta H sem atualizacao pendente ou curta demais (2 bytes, 010.000.000.015)",
                                 kWait))
        << site.message_file();
    // Ordered by nserial, both rows 7 and 8 are still at st 1.
    EXPECT_EQ(pg_query("SELECT string_agg(st, '' ORDER BY nserial) FROM pend_atu;"), "11");
    EXPECT_TRUE(t->connected());
}

}  // namespace

// Commands queued in the database reach a simulated terminal, are answered
// (or not), and their outcome is written back: the start-up dialogue first.
#include <gtest/gtest.h>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::Fleet;
using tarvo::sim::Frame;
using tarvo::sim::Terminal;
using tarvo::sim::TerminalOptions;

namespace {

// Drives a running server through a simulated terminal and the database queues. Tests put rows
// into cp_nb, read back each row's st, and read the newest cp_bn notice for a code. Each test
// calls run() first: it clears both tables, starts the server, connects the terminal and waits for
// the welcome. Most tests then call started_up() before queuing, so commands are sent only after
// the start-up dialogue has ended. Successful commands end with st "0" and a notice starting "8|";
// failed ones with st "3" and "9|".
constexpr auto kWait = 20s;
const std::string kAddress = "010.000.000.015";

struct Commands : ::testing::Test {
    Site site;
    Fleet fleet;
    Terminal* t = nullptr;

    // A failed stop still fails the test, and the message file is printed to explain why.
    void TearDown() override { EXPECT_TRUE(site.stop()) << site.message_file(); }

    // startup becomes the simulated terminal's start-up answer. With std::nullopt no answer is
    // set, and the test sends its own answers.
    void run(const std::string& extra = "", std::optional<std::string> startup = std::string(".")) {
        // Both queues are emptied so that rows from earlier tests are not picked up, and so that
        // notice(), which takes the highest id per code, sees only this test's rows.
        ASSERT_TRUE(pg_admin("DELETE FROM cp_nb; DELETE FROM cp_bn;"));
        ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n" + extra)) << site.message_file();
        TerminalOptions o;
        o.address = "10.0.0.15";
        o.source = "127.0.0.2";
        o.startup_answer = startup;
        t = &fleet.add(o);
        // The server has started by this point (start_running succeeded), so site.port is ready to
        // accept the terminal.
        ASSERT_TRUE(t->connect("127.0.0.1", site.port));
        ASSERT_TRUE(t->send_hello());
        ASSERT_TRUE(t->wait_welcome(kWait));
    }
    void started_up() {
        // The "nt= 0" text comes from the log line that ends the start-up dialogue; queuing before
        // it appears would race the dialogue.
        ASSERT_TRUE(site.wait_logged("fim ok de inicializacao nt= 0", kWait)) << site.message_file();
    }
    // Queues a command and returns its row id.
    std::string queue(const std::string& code, const std::string& param = "", char sel = '0') {
        // code and param go between quotes exactly as given, so they must contain no quote
        // character. RETURNING id makes the query's result the new row id.
        return pg_query("INSERT INTO cp_nb (end_ip, cod, sel, param) VALUES ('" + kAddress + "', '" + code +
                        "', '" + sel + "', '" + param + "') RETURNING id;");
    }
    std::string status(const std::string& id) { return pg_query("SELECT st FROM cp_nb WHERE id = " + id + ";"); }
    bool wait_status(const std::string& id, const std::string& st, std::chrono::milliseconds limit = kWait) {
        // Polls status(id) until it equals st or limit passes; the default limit is kWait, 20 s.
        return wait_until([&] { return status(id) == st; }, limit);
    }
    // The notice of the command: "status|data".
    std::string notice(const std::string& code) {
        // Returns the newest notice for the code, for example "9|NAO IMPLEMENTADO" followed by
        // padding. Tests compare the first two characters to tell "8|" from "9|".
        return pg_query("SELECT st || '|' || dados FROM cp_bn WHERE cod = '" + code + "' ORDER BY id DESC LIMIT 1;");
    }
    std::optional<Frame> command_frame(std::chrono::milliseconds limit = kWait) {
        // Only frames matched by of_type(2) count, so other frames the terminal receives are
        // skipped.
        return t->wait_frame(limit, tarvo::sim::of_type(2));
    }
};

TEST_F(Commands, StartUpDialogueSetsTheCommandTimeOut) {
    run();
    started_up();
    // The log line is matched exactly, including the address prefix and the CRLF ending.
    EXPECT_TRUE(site.logged("_010.000.000.015fim ok de inicializacao nt= 0, total kelvos = 1\r\n"));
    // A repeated hello on the same connection starts no second dialogue.
    ASSERT_TRUE(t->send_hello());
    ASSERT_TRUE(t->wait_welcome(kWait));
    // Waits a second so a second dialogue, if one were started, would have time to log InicTerm
    // before the count.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(site.count_logged("InicTerm\r\n"), 1u);
}

TEST_F(Commands, CapabilityBitZeroWaitsTempoportatForAnswers) {
    // TEMPOPORTAT=45 with start-up answer 0x0001. The 23 s silence below exceeds the 20 s answer
    // wait but stays under 45 s, so the late answer must still complete the command.
    run("TEMPOPORTAT=45\n", tarvo::sim::startup_answer(0x0001));
    started_up();
    std::string id = queue("01");
    auto f = command_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body, "a");
    // Longer than the 20 s answer wait of a terminal without the capability.
    std::this_thread::sleep_for(23s);
    ASSERT_TRUE(t->send_data("a"));
    EXPECT_TRUE(wait_status(id, "0")) << site.message_file();
}

TEST_F(Commands, FiveWrongStartUpAnswersEndTheTerminal) {
    // With no start-up answer set, the terminal stays silent, and the loop below supplies the
    // wrong answers.
    run("", std::nullopt);
    ASSERT_TRUE(t->wait_frame(kWait, tarvo::sim::with_action('.')));
    int sent = 0;
    // Sends up to 10 wrong answers 300 ms apart and stops as soon as the connection closes. The
    // server must close after at least 5.
    while (!t->closed() && sent < 10) {
        ASSERT_TRUE(t->send_data("x"));
        ++sent;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(t->wait_closed(kWait));
    EXPECT_GE(sent, 5);
    EXPECT_TRUE(site.wait_event("1 173 Terminal 010.000.000.015-0 Numero de tentativas de receber resposta para "
                                "inicializacao atingiu o maximo.",
                                kWait))
        << site.events();
    // Code 14 is expected to get a notice whose status begins "1|" once the terminal is ended.
    EXPECT_EQ(notice("14").substr(0, 2), "1|");
}

struct FrameCase {
    const char* name;
    const char* code;
    const char* param;
    std::string body;
};

// Reuses the Commands fixture and helpers, with FrameCase as the parameter.
class CommandFrames : public Commands, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(CommandFrames, AreBuiltAnsweredAndRecorded) {
    const FrameCase& c = GetParam();
    run();
    started_up();
    std::string id = queue(c.code, c.param);
    auto f = command_frame();
    ASSERT_TRUE(f) << site.message_file();
    EXPECT_EQ(f->body, c.body);
    // The reply is the frame's first byte followed by "OK"; for body "53" that is "5OK".
    ASSERT_TRUE(t->send_data(f->body.substr(0, 1) + "OK"));
    EXPECT_TRUE(wait_status(id, "0")) << site.message_file();
    EXPECT_EQ(notice(c.code).substr(0, 2), "8|");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, CommandFrames,
    ::testing::Values(FrameCase{"GenericLengthOne", "01", "", "a"},
                      FrameCase{"GenericLengthTwo", "06", "", "g0"},
                      FrameCase{"ParkingThree", "18", "3", "53"},
                      FrameCase{"ParkingOther", "18", "7", "5 "},
                      FrameCase{"ParameterByte", "58", "65", std::string("q\x41", 2)},
                      FrameCase{"ForcedUpdateDate", "49", "123456789012",
                                std::string("{\x01\x12\x34\x56\x78\x90\x12", 8)},
                      FrameCase{"Fixed24", "24", "", "%"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Commands, DateTimeCommandCarriesTheDatabaseClock) {
    run();
    started_up();
    std::string id = queue("19");
    auto f = command_frame();
    ASSERT_TRUE(f);
    // One action byte 'A', then seven BCD bytes.
    ASSERT_EQ(f->body.size(), 8u);
    EXPECT_EQ(f->body[0], 'A');
    // Hour, minute, second, day, month, year, weekday in BCD: the database
    // clock when the command was sent, with its date's weekday.
    auto bcd = [&](int k) {
        char two[3];
        // Printing a BCD byte as two hex digits gives its decimal reading: byte 0x23 gives "23".
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(f->body[k]));
        return std::string(two);
    };
    // Six fields in frame order (hour, minute, second, day, month, year), for example
    // "235901150324". These are compared with the database clock, allowing up to 300 s.
    const std::string sent = bcd(1) + bcd(2) + bcd(3) + bcd(4) + bcd(5) + bcd(6);
    const ClockReading r = pg_clock_reading(sent);
    EXPECT_TRUE(r.within(300)) << sent << " is " << r.gap_s << " s from the database clock";
    // The weekday byte must print as "0" followed by a single digit equal to the database's
    // weekday.
    EXPECT_EQ(bcd(7), "0" + std::to_string(r.weekday));
    ASSERT_TRUE(t->send_data("A"));
    EXPECT_TRUE(wait_status(id, "0")) << site.message_file();
}

TEST_F(Commands, AnswersThatFailOrNeverComeAreRecordedAsFailed) {
    run();
    started_up();
    // "NAO IMPLEMENTADO" is kept as text.
    std::string id = queue("02");
    ASSERT_TRUE(command_frame());
    ASSERT_TRUE(t->send_data("NAO IMPLEMENTADO"));
    EXPECT_TRUE(wait_status(id, "3")) << site.message_file();
    // The notice data is 30 characters wide. The 16-character text is padded with 14 spaces.
    EXPECT_EQ(notice("02"), "9|NAO IMPLEMENTADO" + std::string(14, ' '));

    // A stray answer is ignored; the right one completes the command.
    id = queue("03");
    ASSERT_TRUE(command_frame());
    // The answer "zz" matches nothing pending and must leave the command open. "c1" then completes
    // code 03.
    ASSERT_TRUE(t->send_data("zz"));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(t->send_data("c1"));
    EXPECT_TRUE(wait_status(id, "0")) << site.message_file();

    // Silence: the answer wait expires into the abort and the failure notice.
    id = queue("04");
    ASSERT_TRUE(command_frame());
    // Waits 30 s, longer than kWait, because the 20 s answer wait has to run out before the abort
    // is logged.
    EXPECT_TRUE(site.wait_logged("AbortaComando...", 30s)) << site.message_file();
    EXPECT_TRUE(wait_status(id, "3")) << site.message_file();
    EXPECT_EQ(notice("04").substr(0, 2), "9|");
}

TEST_F(Commands, CodesWithoutAFrameAreReportedAtOnce) {
    run();
    started_up();
    struct Case {
        const char* code;
        const char* st;
        const char* notice_st;
    } cases[] = {{"00", "3", "9|"}, {"99", "3", "9|"}, {"29", "3", "9|"}, {"25", "0", "8|"}, {"26", "0", "8|"},
                 {"20", "3", "9|"}};
    for (const auto& c : cases) {
        std::string id = queue(c.code);
        EXPECT_TRUE(wait_status(id, c.st)) << c.code << site.message_file();
        EXPECT_EQ(notice(c.code).substr(0, 2), c.notice_st) << c.code;
    }
    // After all the codes, no command frame may arrive within a second.
    EXPECT_FALSE(t->wait_frame(1s, tarvo::sim::of_type(2)));
}

TEST_F(Commands, ADisconnectDuringACommandRecordsItFailed) {
    run();
    started_up();
    std::string id = queue("05");
    ASSERT_TRUE(command_frame());
    t->close();
    EXPECT_TRUE(wait_status(id, "3")) << site.message_file();
    // A disconnect yields a failure notice whose 30-character data is all '5'.
    EXPECT_EQ(notice("05"), "9|" + std::string(30, '5'));
    EXPECT_TRUE(site.logged("FINALIZA Comando..."));
}

TEST_F(Commands, ARecordingRefusedByTheDatabaseIsTakenAsRecorded) {
    run();
    started_up();
    // Renaming the function makes recording the answer fail. The name is restored before the
    // checks below, so later tests find it.
    ASSERT_TRUE(pg_admin("ALTER FUNCTION sqlgrava_cp_novell_appl(text, text, text) RENAME TO grava_off;"));
    std::string id = queue("10");
    ASSERT_TRUE(command_frame());
    ASSERT_TRUE(t->send_data("e"));
    EXPECT_TRUE(site.wait_logged("Erro na funcao sqlgrava_cp_novell_tcp \r\n", kWait)) << site.message_file();
    EXPECT_TRUE(site.wait_logged("LiberaEstruturaComandos", kWait));
    EXPECT_TRUE(site.wait_logged("Aguarda...", kWait));
    ASSERT_TRUE(pg_admin("ALTER FUNCTION grava_off(text, text, text) RENAME TO sqlgrava_cp_novell_appl;"));
    // Despite the failed recording, the row ends with st "6" and the notice reports success.
    EXPECT_EQ(status(id), "6");
    EXPECT_EQ(notice("10").substr(0, 2), "8|");
}

TEST_F(Commands, ANoticeRefusedPastItsLimitEndsTheTerminal) {
    run();
    started_up();
    // The notice function is replaced by one that always returns -1. pg_reload_procedures at the
    // end puts the real procedures back.
    ASSERT_TRUE(pg_admin("CREATE OR REPLACE FUNCTION sqlavisa_cpbb_novell_tcp(OUT nretsem integer, IN pt_aviso text) "
                         "LANGUAGE sql AS $$ SELECT -1 $$;"));
    queue("01");
    auto f = command_frame();
    // The reply is sent only if a frame came. The expected event and close do not depend on the
    // answer arriving.
    if (f) t->send_data("a");
    EXPECT_TRUE(site.wait_event("1 124 Terminal 010.000.000.015-0 - ERR -1 Numero de erros na tentativa de gravar "
                                "resposta a comando atingiu maximo.",
                                kWait))
        << site.events();
    EXPECT_TRUE(t->wait_closed(kWait));
    ASSERT_TRUE(pg_reload_procedures());
}

}  // namespace

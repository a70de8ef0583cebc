// The database pool and the wrapper mechanism against the test cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <thread>

#include "access/access_query.h"
#include "session/command_db.h"
#include "core/log.h"
#include "core/params.h"
#include "link/slots.h"
#include "oratcp/db.h"
#include "services/block_lists.h"
#include "support/harness.h"

using namespace tarvo;
using namespace tarvo::test;

namespace {

// 10 terminals (20 slots) over 4 shared contexts: terminals 0, 4, 8 ... share context 1.
class Pool : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cwd_.enter(dir_.path));
        reset_settings();
        g_settings.eventos = 0;
        g_settings.acesso = pg_uri();
        g_settings.usuario_password = "PELKAR";
        g_settings.causu_password = "VINDOR";
        g_settings.nkelvos = 10;
        g_settings.nconbd = 4;
        derive_settings(g_settings);
        init_terminal_tables(g_settings.table_size);
        ASSERT_EQ(create_message_file(), 0);
        ASSERT_TRUE(create_context_mutexes());
        ASSERT_EQ(allocate_contexts(), 0);
        db_fail_count = 0;
    }
    void TearDown() override {
        release_contexts();
        close_message_file();
        ASSERT_TRUE(cwd_.leave());
    }
    std::string log() { return read_file(dir_.file(message_file_name())); }

    ScratchDir dir_;
    WorkingDirectory cwd_;  // in dir_ from SetUp to TearDown
};

TEST_F(Pool, TerminalsSharingAHomeContextShareOneLogon) {
    ASSERT_EQ(g_settings.context_count, 4);
    ASSERT_FALSE(g_settings.dedicated_contexts);
    EXPECT_EQ(home_context(0), 1);
    EXPECT_EQ(home_context(4), 1);
    EXPECT_EQ(home_context(3), 4);  // (3 + 1) mod 4 = 0 reads as 4

    int sid = logon_terminal(0);
    EXPECT_GT(sid, 1) << log();  // the backend's process id
    EXPECT_EQ(db_context(1).state.load(), CTX_FREE);
    EXPECT_EQ(db_context(1).sid.load(), sid);
    EXPECT_EQ(logon_terminal(4), 1);  // already logged on: only counted
    EXPECT_EQ(db_context(1).usage, 2);

    logoff_terminal(0);
    EXPECT_EQ(db_context(1).state.load(), CTX_FREE);  // terminal 4 still uses it
    std::string block;
    EXPECT_EQ(ler_info_bloq(4, "SAD", block), 1);
    logoff_terminal(4);
    EXPECT_EQ(db_context(1).state.load(), CTX_LOGGED_OFF);
    EXPECT_EQ(db_context(1).conn, nullptr);
}

TEST_F(Pool, WrapperReadsOutputsAndNullIndicators) {
    ASSERT_GT(logon_terminal(0), 0);
    std::string block;
    short ind = 0;
    EXPECT_EQ(ler_info_bloq(0, "SAD", block, &ind), 1);
    EXPECT_EQ(ind, 0);
    EXPECT_FALSE(block.empty());
    EXPECT_LE(block.size(), 10u);
    EXPECT_EQ(ler_info_bloq(0, "NO SUCH BLOCK", block, &ind), 0);
    EXPECT_EQ(ind, -1);
    EXPECT_TRUE(block.empty());
    EXPECT_EQ(db_context(1).state.load(), CTX_FREE);  // given back good
}

TEST_F(Pool, NoFreeContextIsLoggedAndRefusedAfterAShortWait) {
    ASSERT_GT(logon_terminal(0), 0);
    ASSERT_EQ(take_context(0), 1);  // context 1 lent; the others are logged off
    std::string block;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ler_info_bloq(0, "SAD", block), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_NE(log().find("\r\n_sem contexto livre em ler_info_bloq, nt = 0\r\n"), std::string::npos)
        << log();
    EXPECT_EQ(db_fail_count.load(), 0);  // not a database failure

    // Given back while the call waits: the call takes it and succeeds.
    size_t before = log().size();
    std::thread giver([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        give_back_context(1, CTX_FREE);
    });
    EXPECT_EQ(ler_info_bloq(0, "SAD", block), 1) << log();
    giver.join();
    EXPECT_EQ(log().find("sem contexto livre", before), std::string::npos) << log();
    EXPECT_EQ(db_context(1).state.load(), CTX_FREE);
}

TEST_F(Pool, TakeContextSearchesOtherFreeContexts) {
    ASSERT_GT(logon_terminal(0), 0);  // context 1
    ASSERT_GT(logon_terminal(1), 0);  // context 2
    ASSERT_EQ(take_context(0), 1);
    EXPECT_EQ(take_context(4), 2);    // home 1 is lent: searched upwards from 2
    give_back_context(1, CTX_FREE);
    give_back_context(2, CTX_FREE);
}

TEST_F(Pool, TwoFailuresInARowRefuseEveryCallUntilASuccess) {
    ASSERT_GT(logon_terminal(0), 0);
    DbCall missing{"sqlno_such_function", true, nullptr, 0};
    EXPECT_EQ(run_wrapper(0, "no_such", 2, missing), -1);
    EXPECT_EQ(db_fail_count.load(), 1);
    EXPECT_EQ(db_context(1).state.load(), CTX_FAILED);
    std::string text = log();
    EXPECT_NE(text.find("Erro na funcao sqlno_such_function \r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("function sqlno_such_function() does not exist"), std::string::npos) << text;

    check_contexts();  // the liveness test works: free again
    EXPECT_EQ(db_context(1).state.load(), CTX_FREE);
    EXPECT_EQ(run_wrapper(0, "no_such", 2, missing), -1);
    EXPECT_EQ(db_fail_count.load(), 2);
    check_contexts();
    ASSERT_EQ(db_context(1).state.load(), CTX_FREE);

    // Refused without a context being taken or the database being asked.
    size_t before = log().size();
    std::string block;
    EXPECT_EQ(ler_info_bloq(0, "SAD", block), -1);
    EXPECT_EQ(db_context(1).state.load(), CTX_FREE);
    EXPECT_EQ(log().size(), before);
    EXPECT_EQ(logon_terminal(1), -1);  // logons too

    db_fail_count = 0;
    EXPECT_EQ(ler_info_bloq(0, "SAD", block), 1);
}

TEST_F(Pool, CheckContextsLogsALostConnectionOnAgain) {
    int sid = logon_terminal(0);
    ASSERT_GT(sid, 1);
    ASSERT_TRUE(pg_admin("SELECT pg_terminate_backend(" + std::to_string(sid) + ");"));
    std::string block;
    EXPECT_EQ(ler_info_bloq(0, "SAD", block), -1);
    EXPECT_EQ(db_context(1).state.load(), CTX_FAILED);
    check_contexts();  // test fails, usage 1: a new logon
    EXPECT_EQ(db_context(1).state.load(), CTX_FREE) << log();
    EXPECT_NE(db_context(1).sid.load(), sid);
    db_fail_count = 0;
    EXPECT_EQ(ler_info_bloq(0, "SAD", block), 1);
}

TEST_F(Pool, StartupConnectionsAndTheDatabaseClock) {
    ASSERT_EQ(open_startup_connection(STARTUP_COLLECTOR), 1);
    ASSERT_EQ(open_startup_connection(STARTUP_COMMANDS), 1);
    EXPECT_TRUE(test_startup_connection(STARTUP_COMMANDS));
    EXPECT_TRUE(test_context(0));
    // The database clock read now, within a window (a slow machine may
    // read on either side of a minute, hour or day), with its date's weekday.
    auto expect_now = [](const std::string& hhmissddmmyy, int weekday) {
        const ClockReading r = pg_clock_reading(hhmissddmmyy);
        EXPECT_TRUE(r.within(300)) << hhmissddmmyy << " is " << r.gap_s << " s from the database clock";
        EXPECT_EQ(weekday, r.weekday) << hhmissddmmyy;
    };
    char hex[15] = {};
    ASSERT_EQ(db_clock_hex(0, hex), 0);
    // Time, date, weekday: HHMISS DDMMYY 0D.
    EXPECT_EQ(hex[12], '0');
    expect_now(std::string(hex, 12), hex[13] - '0');
    char last[14];
    last_db_clock(last);
    EXPECT_EQ(std::string(last, 14), std::string(hex, 14));

    // get_dh from a terminal, and from the kept copy when no context is free.
    ASSERT_GT(logon_terminal(0), 0);
    // Date, time, weekday in BCD.
    uint8_t bcd[7] = {};
    ASSERT_EQ(get_dh(0, bcd), 0);
    char digits[13];
    std::snprintf(digits, sizeof digits, "%02X%02X%02X%02X%02X%02X", bcd[3], bcd[4], bcd[5], bcd[0], bcd[1], bcd[2]);
    expect_now(digits, bcd[6]);
    char thex[13] = {};
    ASSERT_EQ(terminal_clock_hex(0, thex), 0);
    const ClockReading terminal_clock = pg_clock_reading(std::string(thex, 12));
    EXPECT_TRUE(terminal_clock.within(300)) << std::string(thex, 12);
    remember_db_clock("23595931129907");
    ASSERT_EQ(take_context(0), 1);
    db_fail_count = 1;
    ASSERT_EQ(get_dh(0, bcd), 0);
    EXPECT_EQ(db_fail_count.load(), 0);
    const uint8_t expected[7] = {0x31, 0x12, 0x99, 0x23, 0x59, 0x59, 0x07};
    EXPECT_EQ(std::memcmp(bcd, expected, 7), 0);
    give_back_context(1, CTX_FREE);
    logoff_startup_connections();
}

TEST_F(Pool, PersonLookupFillsTheAccessRecordWithBinaryWindows) {
    ASSERT_GT(logon_terminal(0), 0);
    std::memcpy(g_slots[0].terminal_address, "010.000.000.015", 16);
    TerminalRecord& r = g_terminals[0];
    std::memcpy(r.msg.matricula, "000000001001", 13);
    ASSERT_EQ(cons_tab_acesso(0, 0), 1) << log();
    EXPECT_EQ(std::string(r.person, 12), "000000001001");
    // Allowed all day: the first weekly interval of Sunday is 00:00-23:59 in binary.
    EXPECT_EQ(r.person[31], 0);
    EXPECT_EQ(r.person[32], 0);
    EXPECT_EQ(r.person[33], 23);
    EXPECT_EQ(r.person[34], 59);
    EXPECT_EQ(std::strlen(r.regisha), 72u);
    EXPECT_EQ(std::string(r.regisha, 12), "000000001001");

    std::memcpy(r.msg.matricula, "000000009999", 13);
    EXPECT_EQ(cons_tab_acesso(0, 0), -2);
    EXPECT_EQ(std::string(r.person, 12), "000000001001");  // kept from the last person found
}

TEST_F(Pool, AFunctionReplacedWhileItsCallIsPreparedIsCalledAfresh) {
    ASSERT_TRUE(pg_admin("CREATE OR REPLACE FUNCTION tarvo_probe(OUT r integer, IN a text) "
                         "LANGUAGE sql AS $$ SELECT 1 $$; GRANT EXECUTE ON FUNCTION tarvo_probe(text) TO PUBLIC;"));
    ASSERT_GT(logon_terminal(0), 1) << log();
    DbArg args[] = {DbArg::in(std::string_view("x"))};
    DbCall call{"tarvo_probe", true, args, 1};
    EXPECT_EQ(run_wrapper(0, "tarvo_probe", 1, call), 1);
    EXPECT_EQ(run_wrapper(0, "tarvo_probe", 1, call), 1);  // the prepared statement
    // A site replaces the function with another result shape: one call may
    // fail on the old plan, the next one prepares it again.
    ASSERT_TRUE(pg_admin("DROP FUNCTION tarvo_probe(text); CREATE FUNCTION tarvo_probe(OUT r integer, "
                         "IN a text, OUT extra text) LANGUAGE sql AS $$ SELECT 2, 'y' $$;"
                         "GRANT EXECUTE ON FUNCTION tarvo_probe(text) TO PUBLIC;"));
    int first = run_wrapper(0, "tarvo_probe", 1, call);
    if (first != 2) check_contexts();  // a failed context is repaired as usual
    db_fail_count = 0;
    EXPECT_EQ(run_wrapper(0, "tarvo_probe", 1, call), 2) << log();
    logoff_terminal(0);
    ASSERT_TRUE(pg_admin("DROP FUNCTION tarvo_probe(text);"));
}

// Calls sent together give what each would have given as its own wrapper:
// results and outputs, the failure lines, the failure count (a call after
// the second failure in a row is refused) and the context's state.
TEST_F(Pool, PipelinedCallsGiveWhatTheirOwnWrappersGive) {
    ASSERT_TRUE(pg_admin(
        "CREATE OR REPLACE FUNCTION tarvo_try(OUT r integer, IN a text, OUT b text) LANGUAGE plpgsql AS $$ "
        "BEGIN IF a = 'fail' THEN RAISE EXCEPTION 'tarvo_try refused'; END IF; r := length(a); b := a || '!'; END $$;"
        "GRANT EXECUTE ON FUNCTION tarvo_try(text) TO PUBLIC;"));
    ASSERT_GT(logon_terminal(0), 1) << log();
    struct Case {
        const char* name;
        int fails_before;
        const char* first;
        const char* second;
        int want_first, want_second, want_count, want_lines;
        uint8_t want_state;
    };
    const Case cases[] = {
        {"both found", 0, "ok", "four", 2, 4, 0, 0, CTX_FREE},
        {"the first fails", 0, "fail", "four", -1, 4, 0, 1, CTX_FAILED},
        {"the second fails", 0, "ok", "fail", 2, -1, 1, 1, CTX_FAILED},
        {"both fail", 0, "fail", "fail", -1, -1, 2, 2, CTX_FAILED},
        {"the first's failure is the second in a row", 1, "fail", "four", -1, -1, 2, 1, CTX_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out[2];
        short ind[2] = {-1, -1};
        DbArg first[] = {DbArg::in(std::string_view(c.first)), DbArg::out(out[0], 10, &ind[0])};
        DbArg second[] = {DbArg::in(std::string_view(c.second)), DbArg::out(out[1], 10, &ind[1])};
        // Prepared by a call of its own first: only prepared statements go
        // into a pipeline.
        db_fail_count = 0;
        std::string primed;
        DbArg prime[] = {DbArg::in(std::string_view("ok")), DbArg::out(primed, 10)};
        ASSERT_EQ(run_wrapper(0, "try_first", 1, DbCall{"tarvo_try", true, prime, 2}), 2) << log();
        db_fail_count = c.fails_before;
        size_t before = log().size();

        WrappedCall calls[] = {{"try_first", DbCall{"tarvo_try", true, first, 2}},
                               {"try_second", DbCall{"tarvo_try", true, second, 2}, "Falhou a segunda nt=%d"}};
        run_wrappers_pipelined(0, 1, calls, 2);
        EXPECT_EQ(calls[0].ret, c.want_first);
        EXPECT_EQ(calls[1].ret, c.want_second);
        EXPECT_FALSE(calls[0].no_context || calls[1].no_context);
        EXPECT_EQ(db_fail_count.load(), c.want_count);
        EXPECT_EQ(db_context(1).state.load(), c.want_state);
        if (c.want_first > 0) {
            EXPECT_EQ(out[0], std::string(c.first) + "!");
        }
        if (c.want_second > 0) {
            EXPECT_EQ(out[1], std::string(c.second) + "!");
        }
        std::string added = log().substr(before);
        size_t lines = 0;
        for (size_t at = 0; (at = added.find("tarvo_try refused", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, static_cast<size_t>(c.want_lines)) << added;
        if (c.want_first == -1) {
            EXPECT_NE(added.find("Erro na funcao tarvo_try \r\n"), std::string::npos) << added;
        }
        if (c.want_lines == 2) {
            EXPECT_NE(added.find("Falhou a segunda nt=0\r\n"), std::string::npos) << added;
        }
        if (db_context(1).state.load() != CTX_FREE) check_contexts();
    }

    // The connection ended by the server: both fail, nothing hangs, the
    // context is closed and failed, and the repair makes it usable again.
    db_fail_count = 0;
    std::string out[2];
    DbArg a[] = {DbArg::in(std::string_view("abc")), DbArg::out(out[0], 10)};
    DbArg b[] = {DbArg::in(std::string_view("de")), DbArg::out(out[1], 10)};
    WrappedCall calls[] = {{"try_first", DbCall{"tarvo_try", true, a, 2}},
                           {"try_second", DbCall{"tarvo_try", true, b, 2}}};
    run_wrappers_pipelined(0, 1, calls, 2);
    ASSERT_EQ(calls[0].ret, 3);
    ASSERT_EQ(calls[1].ret, 2);
    ASSERT_TRUE(pg_admin("SELECT pg_terminate_backend(" + std::to_string(db_context(1).sid.load()) + ");"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run_wrappers_pipelined(0, 1, calls, 2);
    EXPECT_EQ(calls[0].ret, -1);
    EXPECT_EQ(calls[1].ret, -1);
    EXPECT_EQ(db_context(1).state.load(), CTX_FAILED);
    EXPECT_EQ(db_context(1).conn, nullptr);
    EXPECT_EQ(db_fail_count.load(), 2);
    db_fail_count = 0;  // the database answers again
    check_contexts();
    ASSERT_EQ(db_context(1).state.load(), CTX_FREE) << log();
    for (int round = 0; round < 2; ++round) {  // prepared again, then pipelined
        run_wrappers_pipelined(0, 1, calls, 2);
        EXPECT_EQ(calls[0].ret, 3);
        EXPECT_EQ(calls[1].ret, 2);
    }

    // No context for the first: it is refused as its wrapper would be, and
    // the second runs as its own wrapper.
    ASSERT_EQ(take_context(0), 1);
    size_t before = log().size();
    run_wrappers_pipelined(0, 1, calls, 2);
    EXPECT_EQ(calls[0].ret, -1);
    EXPECT_TRUE(calls[0].no_context);
    EXPECT_TRUE(calls[1].no_context);
    std::string added = log().substr(before);
    EXPECT_NE(added.find("sem contexto livre em try_first, nt = 0"), std::string::npos) << added;
    EXPECT_NE(added.find("sem contexto livre em try_second, nt = 0"), std::string::npos) << added;
    give_back_context(1, CTX_FREE);
    logoff_terminal(0);
    ASSERT_TRUE(pg_admin("DROP FUNCTION tarvo_try(text);"));
}

TEST(SqlState, CodesAreNegativeStableAndDistinct) {
    // The same code in every build and run: a site may act on a logged one.
    EXPECT_EQ(sqlstate_code("42883"), -6822436);
    EXPECT_EQ(sqlstate_code("00000"), -1);
    const char* const states[] = {"00000", "08001", "08006", "0800A", "42883", "42884",
                                  "42P01", "57P01", "57P02", "XX000", "ZZZZZ"};
    std::set<int> codes;
    for (const char* s : states) {
        EXPECT_LT(sqlstate_code(s), 0) << s;
        codes.insert(sqlstate_code(s));
    }
    EXPECT_EQ(codes.size(), std::size(states));
}

}  // namespace

// Passages reach the passage log exactly once: the online road ("V" "Y" "W"
// "Z"), registration notices ("I" "J") and offline registrations ("O" "Z"),
// with the person's access data brought up to date.
#include <gtest/gtest.h>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::ActionOptions;
using tarvo::sim::BadgeOptions;
using tarvo::sim::Direction;
using tarvo::sim::EventTime;
using tarvo::sim::Fleet;
using tarvo::sim::NoticeOptions;
using tarvo::sim::OfflineOptions;
using tarvo::sim::Terminal;

namespace {

// The limit for every frame wait and log wait in this file; a reply or log line that takes longer
// fails the step it belongs to.
constexpr auto kWait = 20s;

// The passage records of a terminal at a date-time (DDMMYYHHMM), as stored.
std::string passages(const std::string& address, const std::string& when) {
    // Joins registro, ntipo and origem with '|' so that one string comparison checks all three,
    // with rows in id order. Characters 13 to 22 of registro follow the 12-digit matricula and
    // hold DDMMYY then HHMM, so "1712261105" picks the passages of 17/12/26 at 11:05.
    return pg_query("SELECT registro || '|' || ntipo || '|' || origem FROM passagem WHERE end_ip = '" + address +
                    "' AND substr(registro, 13, 10) = '" + when + "' ORDER BY id");
}

// Counts newline-separated rows, with an empty result counting as zero rather than one; "a\nb" has
// one newline and gives 2.
size_t rows(const std::string& result) { return result.empty() ? 0 : Site::count(result, "\n") + 1; }

// The person's Registro as the next lookup returns it.
std::string registro(const std::string& matricula) {
    return pg_query("SELECT registro FROM sqlcon_acesso_seg('" + matricula + "', '1', '010.000.000.015', '0', '')");
}

// Each test starts its own server through start() and TearDown stops it. The terminal pointer
// refers to an object that belongs to fleet.
class Passages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(pg_admin(R"SQL(
INSERT INTO terminal (end_ip, config, name) VALUES
    ('010.000.000.018', '10000001100000000000', 'Offline without lookup')
ON CONFLICT (end_ip) DO UPDATE SET config = excluded.config;
INSERT INTO pessoa (matricula, nome, validade, classe_janela, grupo, ctl_grupo, restricao, ctl_nivel, nivel_area)
VALUES
    ('000000003001', 'Area level 02', '2030-12-31 23:59', '0', '001', false, false, true, '02'),
    ('000000003002', 'No group here', '2030-12-31 23:59', '0', '999', true, false, false, '99'),
    ('000000003003', 'Restricted',    '2030-12-31 23:59', '0', '001', false, true, false, '99'),
    ('000000003004', 'Offline person', '2030-12-31 23:59', '0', '001', false, false, false, '99')
ON CONFLICT (matricula) DO NOTHING;
)SQL"));
    }

    bool start(const std::string& address = "10.0.0.15", const std::string& extra = "") {
        // On failure, terminal stays null and no connection is tried.
        if (!site.start_running("TEMPOSEMAF=0\n" + extra)) return false;
        terminal = &fleet.add(address, "127.0.0.2");
        return connect();
    }
    bool connect() {
        // The count is taken before connecting, so the wait needs one more start-up line than
        // before and an earlier start-up's line cannot pass for this one.
        size_t before = site.count_logged("fim ok de inicializacao");
        return terminal->connect("127.0.0.1", site.port) && terminal->send_hello() &&
               site.wait_logged("fim ok de inicializacao", kWait, before + 1);
    }

    // "V" then "Y" then the given "W": the "Z" frame's presence.
    bool online(const BadgeOptions& badge, const ActionOptions& action) {
        // The badge is sent first and the "Y" reply is awaited before the action report goes out,
        // so the report always follows the server's answer. The first failing step returns false.
        if (!terminal->send_data(tarvo::sim::badge_body(badge))) return false;
        if (!terminal->wait_frame(kWait, tarvo::sim::with_action('Y'))) return false;
        if (!terminal->send_data(tarvo::sim::action_body(action))) return false;
        return terminal->wait_frame(kWait, tarvo::sim::with_action('Z')).has_value();
    }

    // Returns nullopt if the notice cannot be sent or no "J" arrives within kWait; otherwise
    // returns whatever decode_ack_j makes of the frame.
    std::optional<tarvo::sim::NoticeAck> notice(const NoticeOptions& n) {
        if (!terminal->send_data(tarvo::sim::notice_body(n))) return std::nullopt;
        auto j = terminal->wait_frame(kWait, tarvo::sim::with_action('J'));
        if (!j) return std::nullopt;
        return tarvo::sim::decode_ack_j(*j);
    }

    // An offline registration gets no "Y", so only the "Z" is awaited.
    bool offline(const OfflineOptions& o) {
        return terminal->send_data(tarvo::sim::offline_body(o)) &&
               terminal->wait_frame(kWait, tarvo::sim::with_action('Z')).has_value();
    }

    // The server is stopped after every test, including failed ones, so the next test can start
    // its own.
    void TearDown() override { EXPECT_TRUE(site.stop()) << site.message_file(); }

    Site site;
    Fleet fleet;
    Terminal* terminal = nullptr;
};

TEST_F(Passages, TheOnlineRoadLogsOnePassageAndUpdatesThePerson) {
    ASSERT_TRUE(start()) << site.message_file();
    BadgeOptions badge;
    badge.matricula = 1001;
    // Given as hour, minute, day, month and year, it is stored as DDMMYYHHMM: {11, 5, 17, 12, 26}
    // becomes "1712261105".
    badge.time = EventTime{11, 5, 17, 12, 26};
    ActionOptions granted;
    granted.time = badge.time;
    // Comes back as "01" at offset 23 of the person's Registro.
    granted.area_level = 0x01;
    ASSERT_TRUE(online(badge, granted)) << site.message_file();
    // Kind T: matricula, date, time, tag FA 99, event code 01 (granted),
    // entry, terminal, extra "00", online, no vehicle or field, lookup key 00.
    EXPECT_EQ(passages("010.000.000.015", "1712261105"),
              "000000001001" "171226" "1105" "99" "01" "0" "010.000.000.015" "00" "1" + std::string(15 + 22, ' ') +
                  "00|1|dam00");
    std::string person = registro("000000001001");
    // 262 is 247 + 15, the end of the address field, so the substr calls below stay inside the
    // string.
    ASSERT_GE(person.size(), 262u);
    EXPECT_EQ(person.substr(237, 10), "1712261105");
    EXPECT_EQ(person.substr(247, 15), "010.000.000.015");
    EXPECT_EQ(person.substr(23, 2), "01");

    // Exit at level 0 stays at level 0; a position field makes the record
    // kind "V" with nTipo 3.
    badge.direction = Direction::exit;
    badge.time = EventTime{11, 6, 17, 12, 26};
    // A copy of granted, so only direction, time, level, extra and position change for this second
    // passage.
    ActionOptions exit_at_zero = granted;
    exit_at_zero.direction = Direction::exit;
    exit_at_zero.time = badge.time;
    exit_at_zero.area_level = 0x00;
    exit_at_zero.extra = 0x5A;
    // The 17 characters are stored with dots inserted and the trailing byte as two hex digits, as
    // "AB.1234567.89CDEF.GH07". That fills 22 of the 37 blanks the first record had, leaving 15
    // blanks.
    exit_at_zero.position = std::string("AB123456789CDEFGH") + std::string(1, '\x07');
    ASSERT_TRUE(online(badge, exit_at_zero)) << site.message_file();
    EXPECT_EQ(passages("010.000.000.015", "1712261106"),
              "000000001001" "171226" "1106" "99" "01" "1" "010.000.000.015" "5A" "1" + std::string(15, ' ') +
                  "AB.1234567.89CDEF.GH07" "00|3|dam00");
    // The level falls back to "00" after the exit at level 0.
    EXPECT_EQ(registro("000000001001").substr(23, 2), "00");
}

TEST_F(Passages, AnActionReportSentAgainAfterALostAcknowledgementIsStoredOnce) {
    ASSERT_TRUE(start()) << site.message_file();
    BadgeOptions badge;
    badge.matricula = 1001;
    badge.time = EventTime{13, 0, 17, 12, 26};
    ActionOptions granted;
    granted.time = badge.time;
    granted.area_level = 0x01;
    // The "Z" is lost on its way: the terminal sends its report again, and
    // later, still without an acknowledgement, as an offline registration.
    ASSERT_TRUE(online(badge, granted)) << site.message_file();
    // Kept so the comparison at the end can show that neither the repeated report nor the offline
    // registration changed a row or added one.
    const std::string first = passages("010.000.000.015", "1712261300");
    ASSERT_EQ(rows(first), 1u);
    // The report is sent again without waiting for any reply.
    ASSERT_TRUE(terminal->send_data(tarvo::sim::action_body(granted)));
    OfflineOptions o;
    o.matricula = 1001;
    o.time = badge.time;
    o.extra = 0x01;
    ASSERT_TRUE(offline(o)) << site.message_file();
    EXPECT_EQ(passages("010.000.000.015", "1712261300"), first);
}

TEST_F(Passages, EventCodesOfTheActionReport) {
    ASSERT_TRUE(start()) << site.message_file();
    // An unknown class and sub-code: event code 30, and no access-table update.
    const std::string before = registro("000000001001").substr(237, 25);
    BadgeOptions badge;
    badge.matricula = 1001;
    badge.time = EventTime{12, 0, 17, 12, 26};
    ActionOptions unknown;
    unknown.time = badge.time;
    unknown.event_class = 0x7F;
    unknown.sub_code = 0x3F;
    ASSERT_TRUE(online(badge, unknown)) << site.message_file();
    // Offset 24 of the stored string is the event code: 12 matricula digits, 6 date digits, 4 time
    // digits and the two-character tag come first.
    EXPECT_EQ(passages("010.000.000.015", "1712261200").substr(24, 2), "30");
    EXPECT_EQ(registro("000000001001").substr(237, 25), before);
    // Tag A2h: a granted passage (01) is logged as 19; a refusal keeps its code.
    badge.items = std::string("\xA2\x00", 2);
    badge.time = EventTime{12, 1, 17, 12, 26};
    ActionOptions granted;
    granted.time = badge.time;
    ASSERT_TRUE(online(badge, granted)) << site.message_file();
    EXPECT_EQ(passages("010.000.000.015", "1712261201").substr(24, 2), "19");
    badge.time = EventTime{12, 2, 17, 12, 26};
    ActionOptions refused = granted;
    refused.time = badge.time;
    refused.event_class = tarvo::sim::kClassRefused;
    ASSERT_TRUE(online(badge, refused)) << site.message_file();
    // A refusal is only checked not to become 19; its own code is not pinned here.
    EXPECT_NE(passages("010.000.000.015", "1712261202").substr(24, 2), "19");
}

// A function_key of 0xFF means the notice asks for no function-key check, and an empty password
// means it asks for none. access_code is the code expected in the "J".
struct NoticeCase {
    const char* name;
    uint64_t matricula;
    uint8_t checks;
    Direction direction;
    uint8_t terminal_level;
    std::optional<unsigned> password;
    uint8_t function_key;
    int access_code;
};

// Each failing check gives its code; the first that applies wins.
const NoticeCase kNotices[] = {
    {"OnTheAcceptedList", 1005, 0, Direction::entry, 0, std::nullopt, 0xFF, 16},
    {"FoundWithoutChecks", 1001, 0, Direction::entry, 0, std::nullopt, 0xFF, 16},
    {"NotRegistered", 9999, 0, Direction::entry, 0, std::nullopt, 0xFF, 4},
    {"ValidityExpired", 1003, tarvo::sim::kCheckValidity, Direction::entry, 0, std::nullopt, 0xFF, 17},
    {"GroupFailed", 3002, tarvo::sim::kCheckGroups, Direction::entry, 0, std::nullopt, 0xFF, 3},
    {"AreaEntryError", 3001, tarvo::sim::kCheckAreaLevel, Direction::entry, 5, std::nullopt, 0xFF, 8},
    {"AreaExitError", 3001, tarvo::sim::kCheckAreaLevel, Direction::exit, 5, std::nullopt, 0xFF, 9},
    {"AreaEntryRight", 3001, tarvo::sim::kCheckAreaLevel, Direction::entry, 3, std::nullopt, 0xFF, 16},
    {"AreaLevel99NeverFails", 1002, tarvo::sim::kCheckAreaLevel, Direction::entry, 7, std::nullopt, 0xFF, 16},
    {"OutsideWindow", 1002, tarvo::sim::kCheckWindow, Direction::entry, 0, std::nullopt, 0xFF, 1},
    {"OnLeave", 1004, tarvo::sim::kCheckLeave, Direction::entry, 0, std::nullopt, 0xFF, 20},
    {"Restricted", 3003, tarvo::sim::kCheckRestriction, Direction::entry, 0, std::nullopt, 0xFF, 28},
    {"FunctionKeyNotPermitted", 1002, 0, Direction::entry, 0, std::nullopt, 9, 35},
    {"WrongPassword", 1001, 0, Direction::entry, 0, 654321u, 0xFF, 12},
    {"RightPassword", 1001, 0, Direction::entry, 0, 123456u, 0xFF, 16},
};

// A single server and connection serve all fifteen cases in turn.
TEST_F(Passages, RegistrationNoticesAreLoggedWithTheirAccessCode) {
    ASSERT_TRUE(start()) << site.message_file();
    // Each case gets its own minute, so passages() can tell its row apart from the others.
    unsigned minute = 0;
    for (const NoticeCase& c : kNotices) {
        NoticeOptions n;
        n.matricula = c.matricula;
        n.checks = c.checks;
        n.direction = c.direction;
        n.terminal_level = c.terminal_level;
        n.time = EventTime{14, minute++, 17, 12, 26};
        n.weekday = 5;
        if (c.password) {
            n.wants_password = true;
            n.password = *c.password;
        }
        if (c.function_key != 0xFF) {
            n.function_check = true;
            n.function_key = c.function_key;
        }
        auto j = notice(n);
        ASSERT_TRUE(j) << c.name << "\n" << site.message_file();
        EXPECT_EQ(j->access_code, c.access_code) << c.name;
        EXPECT_TRUE(j->complete) << c.name;
        char when[11];
        // After minute++ the case's minute is minute - 1, so the first case gives 400 and
        // "1712261400" (14:00), and the fifteenth gives "1712261414".
        std::snprintf(when, sizeof when, "1712261%03u", 400 + minute - 1);
        // Exactly one row per notice, whatever its access code.
        EXPECT_EQ(rows(passages("010.000.000.015", when)), 1u) << c.name << " " << when;
    }
    // The prepared message travels in "J": Ana's shows every day.
    NoticeOptions ana;
    ana.matricula = 1001;
    ana.time = EventTime{15, 0, 17, 12, 26};
    auto j = notice(ana);
    ASSERT_TRUE(j && j->message);
    // The message is padded with blanks to 32 characters: 14 of text and 18 blanks.
    EXPECT_EQ(*j->message, "BEM-VINDA, ANA" + std::string(18, ' '));
}

TEST_F(Passages, OfflineRegistrationsAreLoggedAndOnlyNewerOnesMoveThePerson) {
    ASSERT_TRUE(start()) << site.message_file();
    OfflineOptions o;
    o.matricula = 3004;
    // Stored as "1812260800", a later time than any earlier passage of person 3004 in this test.
    o.time = EventTime{8, 0, 18, 12, 26};
    // Built with an explicit length because it holds no terminating zero; the bytes are stored as
    // the hex digits "01020304".
    o.field = std::string("\x01\x02\x03\x04", 4);
    ASSERT_TRUE(offline(o)) << site.message_file();
    // "0" at 45 (offline) and the trailing 4-byte field at 46.
    EXPECT_EQ(passages("010.000.000.015", "1812260800"),
              "000000003004" "181226" "0800" "99" "01" "0" "010.000.000.015" "00" "0" "01020304" +
                  std::string(7 + 22, ' ') + "00|1|dam00");
    // The newer passage becomes the person's last passage.
    EXPECT_EQ(registro("000000003004").substr(237, 10), "1812260800");
    // An older passage is logged but leaves the last passage alone.
    o.time = EventTime{7, 0, 18, 12, 26};
    // The field is dropped, so this record carries only the position and becomes kind 3.
    o.field.reset();
    o.position = std::string("ZY123456789XWVUTS") + std::string(1, '\x11');
    ASSERT_TRUE(offline(o)) << site.message_file();
    std::string older = passages("010.000.000.015", "1812260700");
    // Index 44 is the online flag, after the 42 characters up to the address and the two extra
    // digits. The size check keeps the index inside the string.
    ASSERT_GT(older.size(), 44u);
    EXPECT_EQ(older[44], '0');
    EXPECT_NE(older.find("|3|dam00"), std::string::npos) << older;
    // Still 08:00: the older 07:00 passage does not replace the last passage.
    EXPECT_EQ(registro("000000003004").substr(237, 10), "1812260800");
    // Sent again (the "Z" was lost): stored once, acknowledged again.
    ASSERT_TRUE(offline(o)) << site.message_file();
    // The repeated registration is acknowledged by offline() but still leaves one row.
    EXPECT_EQ(rows(passages("010.000.000.015", "1812260700")), 1u);
}

TEST_F(Passages, OfflineWithoutLookupGoesToItsOwnTable) {
    ASSERT_TRUE(start("10.0.0.18")) << site.message_file();
    OfflineOptions o;
    o.matricula = 3004;
    o.time = EventTime{9, 0, 18, 12, 26};
    ASSERT_TRUE(offline(o)) << site.message_file();
    EXPECT_NE(passages("010.000.000.018", "1812260900").find("|1|dam03"), std::string::npos);
    EXPECT_FALSE(site.logged("Consulta da matricula 000000003004"));
}

TEST_F(Passages, WithoutAnActionReportTheTerminalIsEndedAndNothingIsLogged) {
    // The server is started directly rather than through start(), because the start-up answer must
    // be set before the terminal connects.
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n")) << site.message_file();
    // Capability bit 0: the reply waits the command time-out (TEMPOPORTAT, 30 s).
    terminal = &fleet.add("10.0.0.15", "127.0.0.2");
    terminal->set_startup_answer(tarvo::sim::startup_answer(1));
    ASSERT_TRUE(connect());
    // Counts the cp_bn rows with cod '14' for this terminal, so the test can check that ending the
    // terminal adds exactly one.
    const std::string notices = "SELECT count(*) FROM cp_bn WHERE end_ip = '010.000.000.015' AND cod = '14'";
    const int before = std::stoi(pg_query(notices));
    BadgeOptions badge;
    badge.matricula = 1001;
    badge.time = EventTime{16, 0, 17, 12, 26};
    ASSERT_TRUE(terminal->send_data(tarvo::sim::badge_body(badge)));
    ASSERT_TRUE(terminal->wait_frame(kWait, tarvo::sim::with_action('Y')));
    // 45 s leaves room over the 30 s command time-out that the "Y" is left waiting on.
    EXPECT_TRUE(terminal->wait_closed(45s)) << site.message_file();
    EXPECT_TRUE(site.logged("desativa processo nt="));
    EXPECT_EQ(std::stoi(pg_query(notices)), before + 1);
    // The badge got its "Y" but no action report followed, so nothing is stored for 16:00.
    EXPECT_EQ(passages("010.000.000.015", "1712261600"), "");
}

}  // namespace

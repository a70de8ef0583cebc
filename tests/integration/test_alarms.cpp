// Emergency alarms ("E") and input states ("F") from a simulated terminal
// reach their tables byte for byte; "F" is acknowledged with "Z" only once
// stored (or refused for good); the collector status is written once a
// minute for every connected terminal and for the server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::AlarmOptions;
using tarvo::sim::EventTime;
using tarvo::sim::Fleet;
using tarvo::sim::InputOptions;
using tarvo::sim::Terminal;

namespace {

constexpr auto kWait = 20s;

std::string alarms(const std::string& address) {
    return pg_query("SELECT registro FROM alarme WHERE end_ip = '" + address + "' ORDER BY id");
}
std::string inputs(const std::string& address) {
    return pg_query("SELECT registro FROM entrada_situacao WHERE end_ip = '" + address + "' ORDER BY id");
}
size_t rows(const std::string& result) { return result.empty() ? 0 : Site::count(result, "\n") + 1; }

class Alarms : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pg_admin("DELETE FROM alarme WHERE end_ip LIKE '010.066.%';"
                             "DELETE FROM entrada_situacao WHERE end_ip LIKE '010.066.%';"));
    }
    void TearDown() override {
        if (!ended) {
            EXPECT_TRUE(site.stop()) << site.message_file();
        }
        // Whatever a test replaced comes back.
        ASSERT_TRUE(pg_reload_procedures());
    }

    bool start(const std::string& extra = "") {
        if (!site.start_running("TEMPOSEMAF=0\n" + extra)) return false;
        terminal = &fleet.add("10.66.0.1", "127.0.0.2");
        return terminal->connect("127.0.0.1", site.port) && terminal->send_hello() &&
               site.wait_logged("fim ok de inicializacao", kWait);
    }

    // Sends "F" and returns whether "Z" came.
    bool input(const std::string& body, std::chrono::milliseconds wait = kWait) {
        return terminal->send_data(body) && terminal->wait_frame(wait, tarvo::sim::with_action('Z')).has_value();
    }

    Site site;
    Fleet fleet;
    Terminal* terminal = nullptr;
    bool ended = false;
};

TEST_F(Alarms, EachKindAndBothInputFormsAreStoredAsSent) {
    ASSERT_TRUE(start()) << site.message_file();
    const std::string addr = "010.066.000.001";
    std::string expected;
    struct Kind {
        uint8_t kind;
        const char* code;
    } kinds[] = {{1, "55"}, {2, "56"}, {3, "57"}, {4, "58"}, {0, "59"}, {99, "59"}};
    unsigned minute = 0;
    for (const Kind& k : kinds) {
        AlarmOptions a;
        a.kind = k.kind;
        a.digit = 0x3C;
        a.time = EventTime{10, minute, 5, 3, 26};
        // Back to back: an "E" has no answer, so the next message follows at
        // once, and every one of them must be kept.
        ASSERT_TRUE(terminal->send_data(tarvo::sim::alarm_body(a)));
        char line[64];
        std::snprintf(line, sizeof line, "%s%s1050326%02u%02uC    ", addr.c_str(), k.code, 10u, minute++);
        expected += (expected.empty() ? "" : "\n") + std::string(line);
    }
    ASSERT_TRUE(wait_until([&] { return rows(alarms(addr)) == 6; }, kWait)) << site.message_file();
    EXPECT_EQ(alarms(addr), expected);
    EXPECT_EQ(pg_query("SELECT string_agg(coalesce(tipo::text, '-') || to_char(data_hora, 'HH24MI'), ',' ORDER BY id)"
                       " FROM alarme WHERE end_ip = '" + addr + "'"),
              "11000,21001,31002,41003,-1004,-1005");
    // An "E" is never answered.
    EXPECT_FALSE(terminal->wait_frame(1s, tarvo::sim::with_action('Z')));

    // Short form: one bit per input.
    InputOptions s;
    s.states[0] = s.states[23] = 1;
    s.flags[1] = true;
    s.time = EventTime{10, 30, 5, 3, 26};
    s.second = 15;
    s.status = 0x10;
    ASSERT_TRUE(input(tarvo::sim::input_body(s))) << site.message_file();
    // Long form: three bits per input, an unknown tag and the extension C0h 13h.
    InputOptions l;
    l.long_form = true;
    l.states[0] = 7;
    l.states[1] = 5;
    l.states[23] = 2;
    l.flags[23] = true;
    l.time = EventTime{10, 31, 5, 3, 26};
    l.status = 0x01;
    l.items = std::string("\x01\xC0\x13\xFF", 4);
    const std::string long_body = tarvo::sim::input_body(l);
    ASSERT_TRUE(input(long_body)) << site.message_file();
    EXPECT_EQ(inputs(addr), addr + "050326103015" "0" "1" + std::string(22, '0') + "1" "1" "0000" "0" "01" +
                                std::string(22, '0') + "0" "0000" "\n" +
                                addr + "050326103100" "0" "75" + std::string(21, '0') + "2" "0" "1000" "0" +
                                std::string(23, '0') + "1" "1" "1100");
    // The unknown tag is logged with the body in hexadecimal.
    EXPECT_TRUE(site.logged("Entradas com etiqueta desconhecida na extensao, ignorada (" +
                            std::to_string(long_body.size()) + " bytes)"));
    EXPECT_TRUE(site.logged("  0000: " + hex(long_body)));
    EXPECT_TRUE(site.logged("SIT_ENTRADAS = 75" + std::string(21, '0') + "2"));
}

TEST_F(Alarms, BadBodiesAreLoggedAndNothingOfThemIsStored) {
    ASSERT_TRUE(start()) << site.message_file();
    const std::string addr = "010.066.000.001";
    // An "E" short of its fixed fields: logged, dropped, not answered.
    const std::string short_alarm("E\x01\x02\x03\x04\x05\x02\x00", 8);
    ASSERT_TRUE(terminal->send_data(short_alarm));
    EXPECT_TRUE(site.wait_logged("Alarme curto demais, descartado (8 bytes)", kWait)) << site.message_file();
    EXPECT_TRUE(site.logged("_" + addr + "  0000: " + hex(short_alarm)));
    // An "F" of 16 bytes (neither form): to the event log, answered, not stored.
    const std::string odd_input("F\x80\x00\x01\x00\x00\x00\x05\x03\x26\x10\x30\x00\x00\x00\x00", 16);
    ASSERT_TRUE(input(odd_input)) << site.message_file();
    EXPECT_TRUE(site.logged("Entradas curtas demais, nao gravadas (16 bytes)"));
    EXPECT_TRUE(site.wait_event("1 215 " + addr + "-" + hex(odd_input), kWait)) << site.events();
    // Dates that are not BCD are logged and kept as sent.
    AlarmOptions a;
    a.time = EventTime{10, 0, 5, 3, 26};
    std::string bad_date = tarvo::sim::alarm_body(a);
    bad_date[10] = '\x3A';
    ASSERT_TRUE(terminal->send_data(bad_date));
    ASSERT_TRUE(wait_until([&] { return rows(alarms(addr)) == 1; }, kWait)) << site.message_file();
    EXPECT_EQ(alarms(addr), addr + "551" "3A0326" "1000" "0    ");
    EXPECT_EQ(pg_query("SELECT data_hora IS NULL FROM alarme WHERE end_ip = '" + addr + "'"), "t");
    EXPECT_TRUE(site.logged("Alarme com data/hora fora de BCD, gravado como recebido (13 bytes)"));
    EXPECT_EQ(rows(inputs(addr)), 0u);
    // The terminal goes on: a good "F" is stored and answered.
    InputOptions s;
    s.time = EventTime{10, 40, 5, 3, 26};
    EXPECT_TRUE(input(tarvo::sim::input_body(s)));
    EXPECT_EQ(rows(inputs(addr)), 1u);
    EXPECT_TRUE(terminal->connected());
}

TEST_F(Alarms, WithAlarmeZeroNothingIsStoredAndInputsAreStillAnswered) {
    ASSERT_TRUE(start("ALARME=0\n")) << site.message_file();
    const std::string addr = "010.066.000.001";
    InputOptions s;
    s.time = EventTime{11, 0, 5, 3, 26};
    const std::string body = tarvo::sim::input_body(s);
    ASSERT_TRUE(input(body)) << site.message_file();
    EXPECT_TRUE(site.wait_event("1 215 " + addr + "-" + hex(body), kWait)) << site.events();
    AlarmOptions a;
    a.time = EventTime{11, 1, 5, 3, 26};
    const std::string alarm = tarvo::sim::alarm_body(a);
    ASSERT_TRUE(terminal->send_data(alarm));
    EXPECT_TRUE(site.wait_event("1 215 " + addr + "-" + hex(alarm), kWait)) << site.events();
    EXPECT_EQ(rows(alarms(addr)), 0u);
    EXPECT_EQ(rows(inputs(addr)), 0u);
    EXPECT_TRUE(terminal->connected());
}

TEST_F(Alarms, AnAlarmTheDatabaseDoesNotStoreEndsTheTerminalWhichKeepsIt) {
    // The database answers "not stored" to every alarm.
    ASSERT_TRUE(pg_admin("CREATE OR REPLACE FUNCTION sqlalarme_kelvo_tcp(OUT nretorno integer, IN pt_alm text,"
                         " INOUT mensagem text) LANGUAGE sql AS $$ SELECT -1, ''::text $$;"));
    ASSERT_TRUE(start()) << site.message_file();
    AlarmOptions a;
    a.time = EventTime{12, 0, 5, 3, 26};
    ASSERT_TRUE(terminal->send_data(tarvo::sim::alarm_body(a)));
    EXPECT_TRUE(terminal->wait_closed(kWait)) << site.message_file();
    EXPECT_TRUE(site.logged("cod warm=7Dh")) << site.message_file();
    EXPECT_TRUE(site.wait_event("Numero de erros na tentativa de gravar alarme (TABALARME) atingiu maximo.", kWait))
        << site.events();
    EXPECT_EQ(rows(alarms("010.066.000.001")), 0u);
}

TEST_F(Alarms, InputsTheDatabaseFailsToStoreAreNotAcknowledged) {
    ASSERT_TRUE(start()) << site.message_file();
    ASSERT_TRUE(pg_admin("CREATE OR REPLACE FUNCTION sqlentrada_kelvo(OUT nretorno integer, IN norigem integer,"
                         " IN pt_ent text) LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'disk full'; END $$;"));
    InputOptions s;
    s.time = EventTime{12, 10, 5, 3, 26};
    EXPECT_FALSE(input(tarvo::sim::input_body(s), 5s)) << site.message_file();
    EXPECT_TRUE(site.logged(" >>> ERRO sqlentrada_kelvo : = ORA-"));
    EXPECT_EQ(rows(inputs("010.066.000.001")), 0u);
    // Two database failures in a row: the process ends for its launcher to
    // start it again; the terminal sends its inputs again to the new one.
    EXPECT_TRUE(site.tarvo.wait(60s)) << site.message_file();
    ended = true;
    EXPECT_EQ(site.tarvo.exit_code, 0);
}

TEST(CollectorStatus, APassAMinuteWritesEveryConnectedTerminalAndTheServer) {
    ASSERT_TRUE(pg_admin("DELETE FROM situacao_coletor WHERE servidor = '010.077.000.001';"));
    Site site;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\nIPSCA=10.77.0.1\n")) << site.message_file();
    Fleet fleet;
    for (const char* address : {"10.77.0.11", "10.77.0.12"}) {
        size_t before = site.count_logged("fim ok de inicializacao");
        Terminal& t = fleet.add(address, address == std::string("10.77.0.11") ? "127.0.0.3" : "127.0.0.4");
        ASSERT_TRUE(t.connect("127.0.0.1", site.port) && t.send_hello());
        ASSERT_TRUE(site.wait_logged("fim ok de inicializacao", kWait, before + 1)) << site.message_file();
    }
    const std::string query =
        "SELECT end_ip || '|' || tipo || '|' || registro || '|' || passagens FROM situacao_coletor"
        " WHERE servidor = '010.077.000.001' ORDER BY end_ip";
    ASSERT_TRUE(wait_until([&] { return rows(pg_query(query)) == 3; }, 80s)) << site.message_file();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 55s);
    EXPECT_LE(took, 80s);
    const std::string got = pg_query(query);
    // The database clock of the pass, HHMISSDDMMYY, is the same in all three.
    const std::string clock = pg_query("SELECT substr(registro, 36, 12) FROM situacao_coletor"
                                       " WHERE end_ip = '010.077.000.001'");
    ASSERT_EQ(clock.size(), 12u) << got;
    const std::string srv = "010.077.000.001";
    EXPECT_EQ(got, "010.077.000.001|4|" + srv + "0000" + srv + "2" + clock + "100|1\n" +
                       "010.077.000.011|2|010.077.000.0110000" + srv + "1" + clock + "100|1\n" +
                       "010.077.000.012|2|010.077.000.0120000" + srv + "1" + clock + "100|1");
    EXPECT_EQ(pg_query("SELECT abs(extract(epoch FROM data_hora_bd - localtimestamp(0))) < 120"
                       " FROM situacao_coletor WHERE end_ip = '" + srv + "'"),
              "t");
    EXPECT_TRUE(site.stop()) << site.message_file();
}

// Two instances on one database, with the same IPSCA: each session carries
// its INSTANCIA as its application_name, and each instance keeps a server row
// of its own in the collector status.
TEST(Instances, TwoInstancesSharingTheDatabaseKeepAServerStatusRowEach) {
    ASSERT_TRUE(pg_admin("DELETE FROM situacao_coletor WHERE servidor = '010.078.000.001';"));
    const std::string tag = std::to_string(getpid());
    Site first, second;
    ASSERT_TRUE(first.start_running("IPSCA=10.78.0.1\nINSTANCIA=norte-" + tag + "\n")) << first.message_file();
    ASSERT_TRUE(second.start_running("IPSCA=10.78.0.1\nINSTANCIA=sul-" + tag + "\n")) << second.message_file();
    EXPECT_NE(pg_query("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'norte-" + tag + "'"), "0");
    EXPECT_NE(pg_query("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'sul-" + tag + "'"), "0");
    const std::string query = "SELECT instancia FROM situacao_coletor WHERE servidor = '010.078.000.001' AND tipo = '4'"
                              " ORDER BY instancia";
    EXPECT_TRUE(wait_until([&] { return rows(pg_query(query)) == 2; }, 80s)) << pg_query(query);
    EXPECT_EQ(pg_query(query), "norte-" + tag + "\nsul-" + tag);
    EXPECT_TRUE(first.stop()) << first.message_file();
    EXPECT_TRUE(second.stop()) << second.message_file();
}

}  // namespace

// The template wrappers against the test cluster's reference database: the
// load commands' template lookup, the "y" lookup, levels, and the automatic
// load list calls with the attempt counter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "biometrics/templates.h"
#include "core/log.h"
#include "core/params.h"
#include "link/slots.h"
#include "oratcp/db.h"
#include "support/harness.h"

using namespace tarvo;
using namespace tarvo::test;

namespace {

// The address lies in the 010.000.096.% range that clean() deletes, so rows written for it never
// outlast a test.
constexpr char kAddress[] = "010.000.096.001";

std::string hex_of(const uint8_t* b, size_t n) {
    // Upper-case digits match the hexadecimal text stored in the template columns.
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t k = 0; k < n; ++k) {
        s += d[b[k] >> 4];
        s += d[b[k] & 15];
    }
    return s;
}

// Each test runs with the test rows reset, a scratch directory as its working directory, fresh
// settings and tables, a message file and database context 0 logged on. TearDown undoes these
// steps in reverse order.
class Templates : public ::testing::Test {
protected:
    // clean() runs before and after each test, so rows left behind by an aborted run do not change
    // the next one.
    static bool clean() {
        return pg_admin(
            "DELETE FROM dig_carga WHERE end_ip LIKE '010.000.096.%'; DELETE FROM dig002 WHERE end_ip LIKE "
            "'010.000.096.%'; DELETE FROM dig_fim WHERE end_ip LIKE '010.000.096.%';"
            "DELETE FROM terminal WHERE end_ip LIKE '010.000.096.%';"
            "DELETE FROM pessoa WHERE matricula LIKE '00000000600%' OR matricula LIKE '00000007%';");
    }
    void SetUp() override {
        ASSERT_TRUE(clean());
        // The handkey template is 18 hex characters (9 bytes). The veri titular template is 696
        // characters (348 bytes), with level '7'.
        ASSERT_TRUE(pg_admin(
            "INSERT INTO pessoa (matricula, nome) VALUES ('000000006001', 'hk'), ('000000006002', 'veri t');"
            "INSERT INTO digital_handkey (matricula, modelo) VALUES ('000000006001', '0102030405060708F9');"
            "INSERT INTO digital_veri (matricula, slot, modelo, nivel) VALUES "
            "('000000006002', 'T', repeat('AB', 348), '7');"));
        // Entering the scratch directory first means the message file is created there, where
        // log() reads it.
        ASSERT_TRUE(cwd_.enter(dir_.path));
        reset_settings();
        g_settings.eventos = 0;
        g_settings.acesso = pg_uri();
        g_settings.usuario_password = "PELKAR";
        g_settings.causu_password = "VINDOR";
        g_settings.nkelvos = 10;
        g_settings.nconbd = 4;
        // derive_settings runs after the fields above are set and before the tables that use
        // table_size are built.
        derive_settings(g_settings);
        init_terminal_tables(g_settings.table_size);
        init_fingerprint_tables(g_table_slots);
        ASSERT_EQ(create_message_file(), 0);
        ASSERT_TRUE(create_context_mutexes());
        ASSERT_EQ(allocate_contexts(), 0);
        // The failure counter is cleared so that earlier tests cannot carry database failures into
        // this one.
        db_fail_count = 0;
        // A positive return means context 0 is logged on. Every call below uses that context.
        ASSERT_GT(logon_terminal(0), 0);
    }
    void TearDown() override {
        // Logging off comes before the contexts are released, the reverse of SetUp.
        logoff_terminal(0);
        release_contexts();
        close_message_file();
        ASSERT_TRUE(cwd_.leave());
        EXPECT_TRUE(clean());
    }
    std::string log() { return read_file(dir_.file(message_file_name())); }

    ScratchDir dir_;
    WorkingDirectory cwd_;  // in dir_ from SetUp to TearDown
};

TEST_F(Templates, LoadLookupGivesTheStoredBytesPerTechnology) {
    uint8_t set1[413], set2[413], set3[413];
    uint8_t duress = 9;
    char level = 0;

    // Handkey: the 9 bytes in both sets.
    std::memset(set1, 0, sizeof set1);
    // The handkey lookup returns 1 and copies the 9 stored bytes into both sets. It also resets
    // duress from 9 to 0.
    EXPECT_EQ(procura_template(0, "000000006001", &level, set1, set2, '1', set3, &duress), 1) << log();
    EXPECT_EQ(hex_of(set1, 9), "0102030405060708F9");
    EXPECT_EQ(hex_of(set2, 9), "0102030405060708F9");
    EXPECT_EQ(duress, 0);

    // Veri with only a titular template: 2, the alternate all FFh, the level.
    EXPECT_EQ(procura_template(0, "000000006002", &level, set1, set2, '2', set3, &duress), 2) << log();
    std::string ab;
    for (int k = 0; k < 348; ++k) ab += "AB";
    EXPECT_EQ(hex_of(set1, 348), ab);
    EXPECT_EQ(hex_of(set2, 348), std::string(696, 'F'));
    EXPECT_EQ(level, '7');

    // Nobody's templates, and an unknown technology.
    EXPECT_EQ(procura_template(0, "000000009999", &level, set1, set2, '2', set3, &duress), 0);
    // An unknown person gives 0. An unknown technology gives -1, even for a person who has
    // templates.
    EXPECT_EQ(procura_template(0, "000000006002", &level, set1, set2, '0', set3, &duress), -1);
}

TEST_F(Templates, TemplateTextThatIsNoTemplateIsRefusedAndLogged) {
    // A site's table without the reference checks: a piece that is not
    // upper-case hexadecimal, and one of the wrong length.
    ASSERT_TRUE(pg_admin("ALTER TABLE digital_veri DROP CONSTRAINT digital_veri_modelo_check;"
                         "UPDATE digital_veri SET modelo = 'Zz' || repeat('AB', 347) WHERE matricula = '000000006002';"));
    uint8_t set1[413], set2[413], set3[413], dst[826];
    std::memset(set1, 0x11, sizeof set1);
    uint8_t duress = 0;
    char level = 0;
    char message[32];
    // The "Zz" start is not upper-case hexadecimal, so the lookup fails before anything is written
    // to set1.
    EXPECT_LT(procura_template(0, "000000006002", &level, set1, set2, '2', set3, &duress), 0);
    EXPECT_EQ(set1[0], 0x11);  // nothing converted
    EXPECT_EQ(cons_template(0, "000000006002", 2, '2', dst, false, message), 0);  // the reply goes without templates
    ASSERT_TRUE(pg_admin("UPDATE digital_veri SET modelo = repeat('AB', 300) WHERE matricula = '000000006002';"));
    // 300 repeats of "AB" give 600 characters rather than 696, so the length check refuses it.
    EXPECT_LT(procura_template(0, "000000006002", &level, set1, set2, '2', set3, &duress), 0);
    // The row is deleted first because adding the constraint checks existing rows, and this row
    // would fail it.
    ASSERT_TRUE(pg_admin("DELETE FROM digital_veri WHERE matricula = '000000006002';"
                         "ALTER TABLE digital_veri ADD CONSTRAINT digital_veri_modelo_check "
                         "CHECK (modelo ~ '^[0-9A-F]*$' AND char_length(modelo) = 696);"));
    std::string l = log();
    // The logged length is the stored text's length: 696 for the bad-hex case and 600 for the
    // short one.
    EXPECT_NE(l.find("Template invalido no banco: matricula 000000006002, titular, tecnologia 2, 696 caracteres"),
              std::string::npos) << l;
    EXPECT_NE(l.find("Template invalido no banco: matricula 000000006002, titular, tecnologia 2, 600 caracteres"),
              std::string::npos) << l;
}

TEST_F(Templates, RequestLookupWithMessage) {
    // The 826 bytes hold two 413-byte sets, the titular at 0 and the alternate at 413.
    uint8_t dst[826];
    std::memset(dst, 0, sizeof dst);
    char message[33] = {};
    // Ana's demo templates and message: both templates, the alternate 413 on.
    EXPECT_EQ(cons_template(0, "000000001001", 2, '2', dst, true, message), 1) << log();
    EXPECT_EQ(std::string(message, 32), "BEM-VINDA, ANA" + std::string(18, ' '));
    std::string t = pg_query("SELECT modelo FROM digital_veri WHERE matricula = '000000001001' AND slot = 'T';");
    std::string a = pg_query("SELECT modelo FROM digital_veri WHERE matricula = '000000001001' AND slot = 'A';");
    // Both sets are compared with the database's own hex text, so the test follows whatever the
    // reference rows hold.
    EXPECT_EQ(hex_of(dst, 348), t);
    EXPECT_EQ(hex_of(dst + 413, 348), a);
    // No template asked: 3, nothing converted; a person without a message:
    // the message query's 0.
    std::memset(dst, 0, sizeof dst);
    // A template argument of -1 asks for no template, so the call returns 3 and leaves dst
    // untouched.
    EXPECT_EQ(cons_template(0, "000000001001", -1, '2', dst, false, message), 3);
    EXPECT_EQ(dst[0], 0);
    // Person 000000006002 has templates but no message, so the result is the message query's 0.
    EXPECT_EQ(cons_template(0, "000000006002", 2, '2', dst, true, message), 0);
}

TEST_F(Templates, Levels) {
    char level = '?';
    // Each call returns 0. The level depends on the person and the technology argument.
    EXPECT_EQ(ident_nivel_templ(0, "000000006001", &level, '1'), 0);
    EXPECT_EQ(level, '3');
    EXPECT_EQ(ident_nivel_templ(0, "000000006002", &level, '3'), 0);
    EXPECT_EQ(level, '7');
    EXPECT_EQ(ident_nivel_templ(0, "000000006002", &level, '6'), 0);
    EXPECT_EQ(level, '5');
    EXPECT_EQ(ident_nivel_templ(0, "000000006002", &level, '0'), 0);
    EXPECT_EQ(level, '0');
    level = '?';
    // The address is not one of the fixture's rows, so its level comes from the reference
    // database.
    EXPECT_EQ(sqlnivel_geomoksag(0, "010.000.000.021", &level), 0);
    EXPECT_EQ(level, '3');
}

TEST_F(Templates, AutomaticLoadListReadMarkedAndClosed) {
    g_settings.digauto = 3;
    ASSERT_TRUE(pg_admin("INSERT INTO terminal (end_ip, config) VALUES ('010.000.096.001', '10001000000000000000');"
                         "SELECT p_gerdigital3();"));
    AutoLoadList& list = auto_load_list(0);
    ASSERT_EQ(olha_list_digital(0, kAddress, list), 0) << log();
    ASSERT_EQ(list.count, 1);
    char entry[13];
    // entry() writes an empty string for an index past count.
    list.entry(0, entry);
    EXPECT_STREQ(entry, "000000006001");
    list.entry(1, entry);
    EXPECT_STREQ(entry, "");

    // Marking the entry sets its st to 2.
    EXPECT_EQ(sqlload_listadig(0, "000000006001", kAddress, true), 0);
    EXPECT_EQ(pg_query("SELECT st FROM dig_carga WHERE end_ip = '010.000.096.001';"), "2");
    EXPECT_EQ(sqlload_listadig(0, "000000009999", kAddress, false), -1);  // not on the list

    // From start-up the counter is 250: the first close reports the real
    // status. After a generation, with DIGAUTO 3, two closes report "1"
    // (still pending, the failed entry waits again) and the third the real one.
    EXPECT_EQ(sqlfim_Ldig(0, kAddress, true), 0);
    g_fingerprints[0].attempts = 0;
    // Closes with k = 0 and 1 pass false and k = 2 passes true. Together with the first close this
    // gives the status sequence "3113".
    for (int k = 0; k < 3; ++k) EXPECT_EQ(sqlfim_Ldig(0, kAddress, k == 2), 0);
    EXPECT_EQ(pg_query("SELECT string_agg(status, '' ORDER BY id) FROM dig_fim WHERE end_ip = '010.000.096.001';"),
              "3113");
    EXPECT_EQ(g_fingerprints[0].attempts.load(), 0);
    // After the failed-entry closes the list entry is pending again, with st 1.
    EXPECT_EQ(pg_query("SELECT st FROM dig_carga WHERE end_ip = '010.000.096.001';"), "1");

    EXPECT_EQ(sqlload_listadig(0, "000000006001", kAddress, false), 0);
    EXPECT_EQ(sqlfim_Ldig(0, kAddress, false), 0);
    EXPECT_EQ(pg_query("SELECT status FROM dig002 WHERE end_ip = '010.000.096.001';"), "0");
    // With the list done, olha_list_digital returns 1 and an empty list.
    EXPECT_EQ(olha_list_digital(0, kAddress, list), 1);
    EXPECT_EQ(list.count, 0);
}

TEST_F(Templates, LongListIsCutToWholeEntriesOfTheListArea) {
    ASSERT_TRUE(pg_admin(
        "INSERT INTO terminal (end_ip, config) VALUES ('010.000.096.002', '10001000000000000000');"
        "INSERT INTO pessoa (matricula) SELECT '00000007' || lpad(g::text, 4, '0') FROM generate_series(1, 130) g;"
        "INSERT INTO dig_carga (end_ip, matricula) SELECT '010.000.096.002', '00000007' || lpad(g::text, 4, '0') "
        "FROM generate_series(1, 130) g;"));
    AutoLoadList& list = auto_load_list(1);
    ASSERT_EQ(olha_list_digital(0, "010.000.096.002", list), 0) << log();
    // 130 queued entries are cut down to the list area's capacity.
    EXPECT_EQ(list.count, kAutoLoadListEntries);
    char entry[13];
    list.entry(kAutoLoadListEntries - 1, entry);
    // The last entry kept is registration 0108 of the generated series, so entries are kept whole
    // and in series order.
    EXPECT_STREQ(entry, "000000070108");
    // The text holds 12 characters per entry with no separators.
    EXPECT_EQ(std::strlen(list.text), static_cast<size_t>(12 * list.count));
}

}  // namespace

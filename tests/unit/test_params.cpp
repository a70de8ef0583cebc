// Settings from "Param.txt" and "user.cfg", the password codec and tarvo-passwd.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/params.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory and starts and ends with the password and key
// variables unset and the settings reset, so no test sees values left by another.
class ParamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variables are cleared before reset_settings below, because reset_settings takes the
        // passwords from them (see DefaultsAndSecretsFromEnvironment).
        unsetenv("TARVO_USUARIO_PASSWORD");
        unsetenv("TARVO_CAUSU_PASSWORD");
        unsetenv("TARVO_KEY");
        std::string pattern = (fs::temp_directory_path() / "tarvo_params_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory's
        // name. A null result stops the test.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        reset_settings();
    }
    void TearDown() override {
        unsetenv("TARVO_USUARIO_PASSWORD");
        unsetenv("TARVO_CAUSU_PASSWORD");
        unsetenv("TARVO_KEY");
        fs::remove_all(dir_);
        reset_settings();
    }

    // Binary mode writes the text byte for byte, so "\r\n" cases reach the reader as written.
    // Writing the same name again replaces the file, so each case reads only its own text.
    std::string write_file(const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    fs::path dir_;
};

// One Param.txt case: a label for SCOPED_TRACE, the file contents, and the checks run on
// g_settings after reading.
struct ParamCase {
    const char* what;
    std::string text;
    std::function<void(const Settings&)> check;
};

TEST_F(ParamsTest, ParamFileCases) {
    // The 10 key characters plus 89 make 99, the longest line read as one line. Anything that
    // follows without a newline starts a new line.
    const std::string long_dir(89, 'd');  // "LOCALFILE=" + 89 = 99 characters
    // "ACESSO=" adds 7 characters, so this line passes 99, and the case checks that ACESSO is not
    // cut.
    const std::string multi_host =  // 101 characters, 108 with the key
        "postgresql://127.0.0.1:5441,127.0.0.1:5442/tarvo?target_session_attrs=read-write&connect_timeout=3";
    // The one-line cases clamp TEMPOPORTAT to 30..90, CMDHORA to 0..18 and NSEMAF to 0..20.
    // TEMPOSEMAF=300 keeps 300 - 256 = 44. CMDHORA reads 9 characters, so "0000000012" is read as
    // "000000001" = 1. PORTADIG reads 11 characters, so its 15 digits give eleven zeros = 0.
    const std::vector<ParamCase> cases = {
        {"empty file keeps defaults", "",
         [](const Settings& s) {
             EXPECT_EQ(s.max_terminals, 120);
             EXPECT_EQ(s.table_size, 150);
             EXPECT_TRUE(s.dedicated_contexts);
             EXPECT_EQ(s.context_count, 150);
             EXPECT_EQ(s.portatcp, 1365);
             // IPSCA is always 15 characters. The cases below zero-pad each group on the left, cut
             // a longer group to its first three digits ("1234" gives "123"), and fill a missing
             // group with zeros at the end.
             EXPECT_EQ(s.ipsca, "000.000.000.000");
             EXPECT_EQ(s.database, "ORACLE");
         }},
        {"lower-case key", "nkelvos=200\n",
         [](const Settings& s) {
             EXPECT_EQ(s.max_terminals, 200);
             // table_size adds 10 for each started block of 50 terminals. 200 is four blocks, so
             // 200 + 40 = 240; the default 120 is three blocks, giving 150.
             EXPECT_EQ(s.table_size, 240);
             // With no NCONBD line, 200 terminals no longer get one context per slot, and the
             // context count comes out as 120.
             EXPECT_FALSE(s.dedicated_contexts);
             EXPECT_EQ(s.context_count, 120);
         }},
        {"blanks around = do not match", "NKELVOS = 200\nNKELVOS =200\n",
         [](const Settings& s) { EXPECT_EQ(s.max_terminals, 120); }},
        {"terminals above 1000", "NKELVOS=1500\n",
         [](const Settings& s) {
             EXPECT_EQ(s.max_terminals, 1000);
             // 1500 is held at 1000 terminals, which is twenty blocks of 50, so 1000 + 200 = 1200.
             EXPECT_EQ(s.table_size, 1200);
         }},
        {"started blocks of 50", "NKELVOS=51\n",
         [](const Settings& s) { EXPECT_EQ(s.table_size, 71); }},
        {"whole block of 50", "NKELVOS=50\n",
         [](const Settings& s) { EXPECT_EQ(s.table_size, 60); }},
        {"one context per slot", "NKELVOS=200\nNCONBD=300\n",
         [](const Settings& s) {
             EXPECT_TRUE(s.dedicated_contexts);
             // NCONBD 300 is at least the 200 terminals, so every one of the 240 slots gets a
             // context.
             EXPECT_EQ(s.context_count, 240);
         }},
        {"contexts above 1000", "NKELVOS=1000\nNCONBD=5000\n",
         [](const Settings& s) {
             EXPECT_EQ(s.nconbd, 1000);
             // NCONBD is held at 1000. With 1000 terminals the context count follows the 1200-slot
             // table.
             EXPECT_EQ(s.context_count, 1200);
         }},
        {"zero or negative sizes keep one", "NKELVOS=0\nNCONBD=-3\n",
         [](const Settings& s) {
             EXPECT_EQ(s.max_terminals, 1);
             // Both sizes become 1. One started block adds 10, giving 11 slots, and the context
             // count follows that table.
             EXPECT_EQ(s.table_size, 11);
             EXPECT_EQ(s.context_count, 11);
         }},
        {"non-number is 0", "NKELVOS=abc\nPORTADIG=12ab\n",
         [](const Settings& s) {
             EXPECT_EQ(s.max_terminals, 1);
             // A number is read up to its first non-digit, so "12ab" gives 12. "abc" gives 0,
             // which is then raised to the minimum of 1 terminal.
             EXPECT_EQ(s.portadig, 12);
         }},
        {"TEMPOPORTAT low", "TEMPOPORTAT=10\n", [](const Settings& s) { EXPECT_EQ(s.tempoportat, 30); }},
        {"TEMPOPORTAT high", "TempoPortat=120\n", [](const Settings& s) { EXPECT_EQ(s.tempoportat, 90); }},
        {"TEMPOPORTAT inside", "TEMPOPORTAT=45\n", [](const Settings& s) { EXPECT_EQ(s.tempoportat, 45); }},
        {"CMDHORA above 18", "CMDHORA=24\n", [](const Settings& s) { EXPECT_EQ(s.cmdhora, 18); }},
        {"CMDHORA off", "CMDHORA=0\n", [](const Settings& s) { EXPECT_EQ(s.cmdhora, 0); }},
        {"CMDHORA takes 9 characters", "CMDHORA=0000000012\n",
         [](const Settings& s) { EXPECT_EQ(s.cmdhora, 1); }},
        {"NSEMAF above 20", "NSEMAF=50\n", [](const Settings& s) { EXPECT_EQ(s.nsemaf, 20); }},
        {"NSEMAF negative", "NSEMAF=-50\n", [](const Settings& s) { EXPECT_EQ(s.nsemaf, 0); }},
        {"CMDHORA negative", "CMDHORA=-1\n", [](const Settings& s) { EXPECT_EQ(s.cmdhora, 0); }},
        {"TEMPOSEMAF keeps the low byte", "TEMPOSEMAF=300\n",
         [](const Settings& s) { EXPECT_EQ(s.temposemaf, 44); }},
        {"2-character keys", "DIGAUTO=123\nEVENTOS=007\n",
         [](const Settings& s) {
             // Only two characters are read for these keys: "12" of 123 and "00" of 007.
             EXPECT_EQ(s.digauto, 12);
             EXPECT_EQ(s.eventos, 0);
         }},
        {"numbers take 11 characters", "PORTADIG=000000000004000\n",
         [](const Settings& s) { EXPECT_EQ(s.portadig, 0); }},
        {"IPSCA normalised", "IPSCA=10.0.0.5\n",
         [](const Settings& s) { EXPECT_EQ(s.ipsca, "010.000.000.005"); }},
        {"IPSCA long groups cut", "IPSCA=1234.5.6.7\n",
         [](const Settings& s) { EXPECT_EQ(s.ipsca, "123.005.006.007"); }},
        {"IPSCA short padded at the end", "IPSCA=1.2.3\n",
         [](const Settings& s) { EXPECT_EQ(s.ipsca, "001.002.0030000"); }},
        {"value ends at blank or tab", "DATABASE=PROD  # main\nACESSO=svc\tx\nNKELVOS=200\t#\n",
         [](const Settings& s) {
             // A value ends at the first blank or tab, so "# main" and "\tx" are dropped. In the
             // next case IP4DIG stops only at a blank and keeps the tab.
             EXPECT_EQ(s.database, "PROD");
             EXPECT_EQ(s.acesso, "svc");
             EXPECT_EQ(s.max_terminals, 200);
         }},
        {"IP4DIG keeps a tab, not a blank", "IP4DIG=host\tx y\n",
         [](const Settings& s) { EXPECT_EQ(s.ip4dig, "host\tx"); }},
        {"text case kept, = in value", "USUARIO=Kelvo\nLOCALFILE=/srv/a=b\n",
         [](const Settings& s) {
             // Keys match in any case, text values keep their case, and only the first = splits
             // the key from the value.
             EXPECT_EQ(s.usuario, "Kelvo");
             EXPECT_EQ(s.localfile, "/srv/a=b");
         }},
        {"line over 99 characters goes on as the next line",
         "LOCALFILE=" + long_dir + "NKELVOS=300\n",
         [long_dir](const Settings& s) {
             // Character 99 is reached without a newline, so the 89 'd's are LOCALFILE and
             // "NKELVOS=300" is read as its own line.
             EXPECT_EQ(s.localfile, long_dir);
             EXPECT_EQ(s.max_terminals, 300);
         }},
        {"line of exactly 99 characters", "LOCALFILE=" + long_dir + "\nNKELVOS=300\n",
         [long_dir](const Settings& s) {
             // A newline right after character 99 ends that same line, so nothing is cut.
             EXPECT_EQ(s.localfile, long_dir);
             EXPECT_EQ(s.max_terminals, 300);
         }},
        {"last of a repeated key wins", "NKELVOS=100\nNKELVOS=300\n",
         [](const Settings& s) { EXPECT_EQ(s.max_terminals, 300); }},
        {"unknown keys and lines without =", "hello\nFOO=1\n=5\nNKELVOS=200",
         [](const Settings& s) { EXPECT_EQ(s.max_terminals, 200); }},
        {"Windows line ends", "NKELVOS=200\r\nIP4DIG=10.1.1.1\r\n",
         [](const Settings& s) {
             // The "\r" before each "\n" is not kept in the value.
             EXPECT_EQ(s.max_terminals, 200);
             EXPECT_EQ(s.ip4dig, "10.1.1.1");
         }},
        {"listening port", "PORTATCP=4000\n", [](const Settings& s) { EXPECT_EQ(s.portatcp, 4000); }},
        {"a multi-host ACESSO is taken whole",
         "ACESSO=" + multi_host + "\nacesso=" + multi_host + "&application_name=" + std::string(300, 'a') +
             " old\nNKELVOS=200\n",
         [multi_host](const Settings& s) {
             // ACESSO lines are not cut at 99. The lower-case second line, over 400 characters
             // long, replaces the first whole, stops at the blank before "old", and raises no
             // warning.
             EXPECT_EQ(s.acesso, multi_host + "&application_name=" + std::string(300, 'a'));
             EXPECT_EQ(s.max_terminals, 200);
             EXPECT_TRUE(s.param_warnings.empty());
         }},
        {"no IPNAT: no networks", "", [](const Settings& s) { EXPECT_TRUE(s.nat_sources.empty()); }},
        {"IPNAT addresses and networks",
         "IPNAT=127.0.0.0/8,192.168.10.5,10.1.2.3/16,,0.0.0.0/0\tx\n",
         [](const Settings& s) {
             // Entries split at commas, the empty entry is skipped, and the tab ends the value,
             // leaving four. A plain address gets mask 0xFFFFFFFF, and /n gives n leading
             // one-bits.
             ASSERT_EQ(s.nat_sources.size(), 4u);
             // 127 is 0x7F, and /8 keeps only the top byte.
             EXPECT_EQ(s.nat_sources[0].network, 0x7F000000u);
             EXPECT_EQ(s.nat_sources[0].mask, 0xFF000000u);
             EXPECT_EQ(s.nat_sources[1].network, 0xC0A80A05u);
             EXPECT_EQ(s.nat_sources[1].mask, 0xFFFFFFFFu);
             EXPECT_EQ(s.nat_sources[2].network, 0x0A010000u);  // host bits dropped
             EXPECT_EQ(s.nat_sources[2].mask, 0xFFFF0000u);
             EXPECT_EQ(s.nat_sources[3].mask, 0u);
             EXPECT_TRUE(s.param_warnings.empty());
         }},
    };
    // Settings are reset before each case so no value carries over. read_parameters gives 0
    // because no case sets BLOQST.
    for (const ParamCase& c : cases) {
        SCOPED_TRACE(c.what);
        reset_settings();
        EXPECT_EQ(read_parameters(write_file("Param.txt", c.text)), 0);
        c.check(g_settings);
    }
}

// Lines that are not taken as written are named at start-up; the values
// still follow the file's rules (checked above).
TEST_F(ParamsTest, WarningsNameWhatIsNotTakenAsWritten) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> warnings;
    };
    const std::string at = "AVISO: Param.txt linha ";
    // "LOCALFILE=" plus 89 'd's is 99 characters, and 11 more ("NKELVOS=300" or "abc=1234567")
    // make 110. The "\r\n" is not counted.
    const std::string cut = "110 caracteres, cortada em 99 (o resto e lido como outra linha)";
    const std::string long_dir(89, 'd');
    // The first case shows that comments, blank lines, clamped or cut numbers and a leading "+"
    // raise no warning. In the other cases keys are named upper-cased ("nsemaf" becomes "NSEMAF"),
    // and the count includes every line, "x" too.
    const std::vector<Case> cases = {
        {"nothing to say", "NKELVOS=200\n# note\n\nCMDHORA=-1\nTEMPOSEMAF=+5\nPORTADIG=000000000004000\nIP4DIG=x\n", {}},
        {"a number that is not a number", "NCONBD=abc\n", {at + "1: NCONBD=abc nao e um numero, lido como 0"}},
        {"digits then letters, an empty value, a byte key", "x\nPORTADIG=12ab\nnsemaf=\nDIGAUTO=1x\n",
         {at + "2: PORTADIG=12ab nao e um numero, lido como 12", at + "3: NSEMAF= nao e um numero, lido como 0",
          at + "4: DIGAUTO=1x nao e um numero, lido como 1"}},
        {"unknown keys", "NKELVO=10\n=5\nSENHA=secret\n",
         {at + "1: chave desconhecida \"NKELVO\", linha ignorada", at + "2: chave desconhecida \"\", linha ignorada",
          at + "3: chave desconhecida \"SENHA\", linha ignorada"}},
        {"a cut line whose rest is a setting", "LOCALFILE=" + long_dir + "NKELVOS=300\n", {at + "1: " + cut}},
        {"a cut line whose rest is no key", "NKELVOS=1\nLOCALFILE=" + long_dir + "abc=1234567\r\n",
         {at + "2: " + cut, at + "2: chave desconhecida \"ABC\", linha ignorada"}},
        {"IPNAT entries that are no address nor network", "IPNAT=10.0.0.1,10.0.0/8,1.2.3.4/33,host,1.2.3.4/,5.6.7.8/-1\n",
         {"AVISO: Param.txt: IPNAT 10.0.0/8 nao e um endereco nem uma rede (a.b.c.d ou a.b.c.d/n), ignorado",
          "AVISO: Param.txt: IPNAT 1.2.3.4/33 nao e um endereco nem uma rede (a.b.c.d ou a.b.c.d/n), ignorado",
          "AVISO: Param.txt: IPNAT host nao e um endereco nem uma rede (a.b.c.d ou a.b.c.d/n), ignorado",
          "AVISO: Param.txt: IPNAT 1.2.3.4/ nao e um endereco nem uma rede (a.b.c.d ou a.b.c.d/n), ignorado",
          "AVISO: Param.txt: IPNAT 5.6.7.8/-1 nao e um endereco nem uma rede (a.b.c.d ou a.b.c.d/n), ignorado"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_settings();
        // A file with warnings is still read. The result is the BLOQST value, so it only has to be
        // non-negative.
        EXPECT_GE(read_parameters(write_file("Param.txt", c.text)), 0);
        EXPECT_EQ(g_settings.param_warnings, c.warnings);
    }
    // The one valid entry of the last case is kept.
    ASSERT_EQ(g_settings.nat_sources.size(), 1u);
    EXPECT_EQ(g_settings.nat_sources[0].network, 0x0A000001u);
}

TEST(SourceNetworks, AnAddressMatchesItsNetworksOnly) {
    std::vector<std::string> warnings;
    const auto networks = parse_source_networks("127.0.0.0/8,192.168.10.5,10.1.0.0/16", warnings);
    EXPECT_TRUE(warnings.empty());
    const struct {
        uint32_t address;
        bool in;
    } cases[] = {{0x7F000001, true},  {0x7FFFFFFF, true},  {0x80000001, false}, {0xC0A80A05, true},
                 {0xC0A80A06, false}, {0x0A01FFFF, true},  {0x0A020000, false}, {0, false}};
    for (const auto& c : cases) EXPECT_EQ(in_source_networks(networks, c.address), c.in) << std::hex << c.address;
    // An empty list matches nothing, while /0 matches everything.
    EXPECT_FALSE(in_source_networks({}, 0x7F000001));
    EXPECT_TRUE(in_source_networks(parse_source_networks("0.0.0.0/0", warnings), 0x01020304));
}

TEST_F(ParamsTest, ReadParametersReturnsBloqst) {
    EXPECT_EQ(read_parameters(write_file("Param.txt", "BLOQST=3\n")), 3);
    // A negative BLOQST comes back as 1.
    EXPECT_EQ(read_parameters(write_file("Param.txt", "BLOQST=-1\n")), 1);
}

// With the variables cleared by SetUp the built-in passwords apply. Setting the variables replaces
// them at the next reset_settings.
TEST_F(ParamsTest, DefaultsAndSecretsFromEnvironment) {
    EXPECT_EQ(g_settings.usuario_password, "PELKAR");
    EXPECT_EQ(g_settings.causu_password, "VINDOR");
    EXPECT_EQ(g_settings.command_query,
              "SELECT end_ip FROM CP_NB WHERE st = '1' AND BLUEB = '00' AND KELVO = '00' order by end_ip");

    const std::string key = descrambler_key();
    EXPECT_EQ(key.size(), 95u);
    EXPECT_EQ(std::count(key.begin(), key.end(), ' '), 1);
    for (const char c : key) EXPECT_TRUE(c == ' ' || std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c))) << c;

    setenv("TARVO_USUARIO_PASSWORD", "UPW", 1);
    setenv("TARVO_CAUSU_PASSWORD", "CPW", 1);
    reset_settings();
    EXPECT_EQ(g_settings.usuario_password, "UPW");
    EXPECT_EQ(g_settings.causu_password, "CPW");

    const std::string other(95, 'Q');
    setenv("TARVO_KEY", other.c_str(), 1);
    EXPECT_EQ(descrambler_key(), other);
    // A TARVO_KEY of another length, "SHORT" here, is ignored, and the built-in key is returned.
    setenv("TARVO_KEY", "SHORT", 1);
    EXPECT_EQ(descrambler_key(), key);
}

TEST(PasswordCodec, DescrambleVectors) {
    // Worked by hand with key "AB": positions cycle A, B, zero byte, A, ...
    //   start 05; 0C^'A'=4D>05 -> 'H'; 37^'B'=75>0C -> 'i';
    //   10^0=10<=37 -> 10+FF-37=D8; 70^'A'=31>10 -> '!'.
    struct Case {
        const char* hex;
        std::string password;
    };
    const Case cases[] = {
        {"", ""},
        {"7F", ""},                         // start value only
        {"050C371070", "Hi\xD8!"},
        {"050C37107", "Hi\xD8"},            // odd trailing digit ignored
        {"G0B04142", ""},                   // 'G' counts 255; first character 0 ends it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(descramble(c.hex, "AB"), c.password);
    }
}

// Bytes 1 to 255 are used because a zero character ends a descrambled password. Every start byte
// is tried with the built-in key, a two-character key and an empty key.
TEST(PasswordCodec, ScrambleRoundTripsEveryByteAndStart) {
    std::string all;
    for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (const std::string& key : {descrambler_key(), std::string("AB"), std::string()}) {
        for (int start = 0; start < 256; ++start) {
            const std::string hex = scramble(all, key, static_cast<uint8_t>(start));
            // One hex pair for the start byte plus one per character, so 255 characters give 512
            // upper-case digits.
            ASSERT_EQ(hex.size(), 2 * (all.size() + 1));
            ASSERT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
            ASSERT_EQ(descramble(hex, key), all) << "key size " << key.size() << " start " << start;
        }
    }
    // The hand-worked string from DescrambleVectors scrambles back to the same hex with start 5.
    EXPECT_EQ(scramble("Hi\xD8!", "AB", 5), "050C371070");
}

struct CredentialCase {
    const char* what;
    std::string usuario, causu;  // configured names
    std::string text;
    std::string usuario_password, causu_password;
};

TEST_F(ParamsTest, CredentialFileCases) {
    // SEN values are scrambled with the active key so the reader can decode them. The different
    // start bytes show that the start travels inside the text.
    const std::string key = descrambler_key();
    const std::string a = scramble("alpha", key, 0x3C);
    const std::string b = scramble("Bravo 2", key, 0xF1);
    const std::string c = scramble("charlie", key, 0x00);
    // After a matching USR line, the next line is taken as its SEN and is used up even when it is
    // not one, so a USR line there is never checked. Reading stops after two matching USR lines,
    // with or without SEN, so the two CAUSU lines end the file early in "match without SEN
    // counts". USR and SEN values end at a blank or tab.
    const std::vector<CredentialCase> cases = {
        {"both users", "YDJNLA32", "CAUSU", "USR=CAUSU\nSEN=" + a + "\nUSR=YDJNLA32\nSEN=" + b + "\n",
         "Bravo 2", "alpha"},
        {"names compared in upper case", "ydjnla32", "causu", "usr=Causu\nsen=" + a + "\n", "PELKAR", "alpha"},
        {"neither user", "YDJNLA32", "CAUSU", "USR=OTHER\nSEN=" + a + "\n", "PELKAR", "VINDOR"},
        {"single pair gives empty password", "YDJNLA32", "CAUSU", "USR=YDJNLA32\nSEN=7F\n", "", "VINDOR"},
        {"equal names share the password", "dbuser", "DBUSER", "USR=DBUSER\nSEN=" + a + "\n", "alpha", "alpha"},
        {"SEN not directly after USR", "YDJNLA32", "CAUSU", "USR=CAUSU\n# note\nSEN=" + a + "\n",
         "PELKAR", "VINDOR"},
        {"USR right after USR is skipped", "YDJNLA32", "CAUSU",
         "USR=CAUSU\nUSR=YDJNLA32\nSEN=" + b + "\n", "PELKAR", "VINDOR"},
        {"stops after two matches", "YDJNLA32", "CAUSU",
         "USR=CAUSU\nSEN=" + a + "\nUSR=YDJNLA32\nSEN=" + b + "\nUSR=CAUSU\nSEN=" + c + "\n", "Bravo 2", "alpha"},
        {"match without SEN counts", "YDJNLA32", "CAUSU",
         "USR=CAUSU\nX=1\nUSR=CAUSU\n\nUSR=YDJNLA32\nSEN=" + b + "\n", "PELKAR", "VINDOR"},
        {"trailing text and Windows line ends", "YDJNLA32", "CAUSU",
         "USR=CAUSU \r\nSEN=" + a + "\told\r\n", "PELKAR", "alpha"},
    };
    for (const CredentialCase& k : cases) {
        SCOPED_TRACE(k.what);
        reset_settings();
        g_settings.usuario = k.usuario;
        g_settings.causu = k.causu;
        // Names are set directly here, not through Param.txt. With no match the default passwords
        // stay, and "SEN=7F", a start byte only, gives an empty password.
        EXPECT_EQ(read_credentials(write_file("user.cfg", k.text)), 0);
        EXPECT_EQ(g_settings.usuario_password, k.usuario_password);
        EXPECT_EQ(g_settings.causu_password, k.causu_password);
    }
    // The comparisons leave the configured names upper-cased.
    EXPECT_EQ(g_settings.causu, "CAUSU");
}

TEST_F(ParamsTest, MissingFileGivesUpAfterAboutFiveSeconds) {
    const auto begin = std::chrono::steady_clock::now();
    // For an absent file read_parameters takes at least five seconds before returning -1. The
    // 8-second bound leaves slack for a busy machine.
    EXPECT_EQ(read_parameters((dir_ / "absent.txt").string()), -1);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(elapsed, std::chrono::seconds(5));
    EXPECT_LT(elapsed, std::chrono::seconds(8));
}

// Runs a shell command; returns its exit code and standard output.
int run(const std::string& command, std::string& out) {
    out.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose gives a wait status. The exit code is returned only when the shell exited normally;
    // otherwise the result is -1, as for a failed popen.
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ParamsTest, PasswdToolOutputReadsBack) {
    struct Case {
        const char* what;
        std::string command;  // arguments and input after the binary
        std::string password;
    };
    const std::string bin = TARVO_PASSWD_BIN;
    // A SEN line is "SEN=" plus a hex pair for the start byte and one per character. 46 characters
    // give 4 + 94 = 98, within the 99-character line; 47 would give 100, which the tool refuses.
    const std::string longest(46, 'z');
    const std::vector<Case> cases = {
        {"argument", bin + " causu 'S3cret!'", "S3cret!"},
        {"standard input", "printf 'two words\\r\\n' | " + bin + " CAUSU", "two words"},
        {"longest that fits a line", bin + " CAUSU " + longest, longest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        // Standard error is discarded, so out holds only the lines meant for user.cfg.
        ASSERT_EQ(run(c.command + " 2>/dev/null", out), 0);
        ASSERT_EQ(out.rfind("USR=", 0), 0u) << out;
        reset_settings();
        ASSERT_EQ(read_credentials(write_file("user.cfg", out)), 0);
        // The lower-case "causu" argument still sets causu_password, the blank inside "two words"
        // is kept, and the "\r\n" of the input line is dropped. The other user keeps its default.
        EXPECT_EQ(g_settings.causu_password, c.password);
        EXPECT_EQ(g_settings.usuario_password, "PELKAR");
    }
}

TEST_F(ParamsTest, PasswdToolRefusesBadInput) {
    const std::string bin = TARVO_PASSWD_BIN;
    const std::string commands[] = {
        bin,                                        // no user
        bin + " CAUSU ''",                          // empty argument
        "printf '' | " + bin + " CAUSU",            // no input line
        bin + " CAUSU " + std::string(47, 'z'),     // SEN line would pass 99 characters
        bin + " 'two words' pw",                    // name would end at the blank
    };
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        std::string out;
        // Every refusal exits with 2 and writes nothing to standard output. A name with a blank is
        // refused because its USR value would end at the blank.
        EXPECT_EQ(run(command + " 2>/dev/null", out), 2);
        EXPECT_EQ(out, "");
    }
}

}  // namespace
}  // namespace tarvo

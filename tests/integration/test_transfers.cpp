// Multi-frame commands against the real server: work files of the LOCALFILE
// directory sent in acknowledged blocks, refused names and locked files,
// template loads and deletes, smartcard collections stored record by record.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/kelvo_sim.h"
#include "sim/transfers.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::Fleet;
using tarvo::sim::Terminal;
using tarvo::sim::TerminalOptions;
using tarvo::sim::TransferOptions;
using tarvo::sim::TransferPeer;

namespace {

// Default limit for each polled wait, and for the welcome and the start-up log line in run.
constexpr auto kWait = 20s;
const std::string kAddress = "010.000.000.015";

// Lines of 12-digit items with CR LF.
std::string lines(int n, long long first) {
    // Each item is first + i printed as 12 zero-padded digits plus CR LF, 14 bytes a line;
    // lines(2, 77) gives "000000000077\r\n000000000078\r\n".
    std::string s;
    for (int i = 0; i < n; ++i) {
        char line[16];
        // The 16-byte buffer holds 12 digits, CR LF and the terminating NUL; a number longer than
        // 12 digits would be cut short by snprintf.
        std::snprintf(line, sizeof line, "%012lld\r\n", first + i);
        s += line;
    }
    return s;
}

// The 6 bytes of each 12-digit line.
std::string packed(const std::string& text) {
    // Steps through the text 14 bytes at a time and reads each line's 12 characters as six
    // two-character hex pairs, so "000004001001" becomes the bytes 00 00 04 00 10 01.
    std::string out;
    // The bound i + 12 <= size still takes a final line that lacks CR LF; a remainder shorter than
    // 12 characters is dropped.
    for (size_t i = 0; i + 12 <= text.size(); i += 14)
        for (size_t k = 0; k < 12; k += 2) out.push_back(static_cast<char>(std::stoi(text.substr(i + k, 2), nullptr, 16)));
    return out;
}

// Each test starts its own server through run, which must come before put or queue because it sets
// local; t points into fleet and stays valid while the fixture lives.
struct Transfers : ::testing::Test {
    Site site;
    Fleet fleet;
    Terminal* t = nullptr;
    std::string local;

    // Stopping the server is checked after every test, with its message file printed if the stop
    // fails.
    void TearDown() override { EXPECT_TRUE(site.stop()) << site.message_file(); }

    // The order matters: the tables are emptied and LOCALFILE is created before the server starts,
    // and the peer's handlers are installed before connecting, so no command reaches the terminal
    // without them.
    void run(TransferPeer& peer) {
        // Emptied so that notices, last_notice and the coleta_smart counts see only this test's
        // rows.
        ASSERT_TRUE(pg_admin("DELETE FROM cp_nb; DELETE FROM cp_bn; DELETE FROM coleta_smart;"));
        local = site.dir.file("local");
        // Expecting 0 means the directory must not exist yet.
        ASSERT_EQ(mkdir(local.c_str(), 0755), 0);
        ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\nLOCALFILE=" + local + "\n")) << site.message_file();
        TerminalOptions o;
        o.address = "10.0.0.15";
        o.source = "127.0.0.2";
        t = &fleet.add(o);
        // Commands the peer does not handle, such as code "01" queued at the end of some tests,
        // get the simulator's standard answer.
        fleet.set_default_responder(tarvo::sim::answer_command);
        peer.install(*t);
        ASSERT_TRUE(t->connect("127.0.0.1", site.port));
        ASSERT_TRUE(t->send_hello());
        ASSERT_TRUE(t->wait_welcome(kWait));
        // Commands are queued only after this log line, so none is pending while the terminal's
        // session is still being set up.
        ASSERT_TRUE(site.wait_logged("fim ok de inicializacao nt= 0", kWait)) << site.message_file();
    }
    void put(const std::string& name, const std::string& bytes) { write_file(local + "/" + name, bytes); }
    // Returns the new row's id as text; status and wait_status look the row up by it.
    std::string queue(const std::string& code, const std::string& param = "") {
        return pg_query("INSERT INTO cp_nb (end_ip, cod, param) VALUES ('" + kAddress + "', '" + code + "', '" +
                        param + "') RETURNING id;");
    }
    std::string status(const std::string& id) { return pg_query("SELECT st FROM cp_nb WHERE id = " + id + ";"); }
    // Polls the row until its st equals the wanted value; the tests wait for "0" on commands that
    // complete and "3" on those that fail.
    bool wait_status(const std::string& id, const std::string& st, std::chrono::milliseconds limit = kWait) {
        return wait_until([&] { return status(id) == st; }, limit);
    }
    // The notices of a code, oldest first: "status|data" per line.
    std::string notices(const std::string& code) {
        // One line per notice row; the tests see "8|" on a completed command and "9|" on a failed
        // one.
        return pg_query("SELECT st || '|' || dados FROM cp_bn WHERE cod = '" + code + "' ORDER BY id;");
    }
    std::string last_notice(const std::string& code) {
        return pg_query("SELECT st || '|' || dados FROM cp_bn WHERE cod = '" + code + "' ORDER BY id DESC LIMIT 1;");
    }
};

TEST_F(Transfers, FilesOfSeveralBlocksArriveByteForByte) {
    TransferPeer peer;
    run(peer);
    // A binary file: 238-byte blocks, the last one short.
    std::string binary;
    // A repeating pattern, so a block sent twice or out of order changes the compared data.
    for (int i = 0; i < 600; ++i) binary.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    put("IMAGEM.BIN", binary);
    // The name is followed by a space and another word; the test expects IMAGEM.BIN to be sent all
    // the same.
    std::string id = queue("20", "IMAGEM.BIN x");
    ASSERT_TRUE(wait_status(id, "0")) << site.message_file();
    // Code 20 reaches the peer as sub '0'; code 21 later arrives as sub '1'.
    auto f = peer.file('0');
    // 600 bytes in 238-byte blocks: 238 + 238 + 124, so three are announced and three arrive.
    EXPECT_EQ(f.announced, 3u);
    EXPECT_EQ(f.blocks, 3u);
    EXPECT_EQ(f.data, binary);
    EXPECT_TRUE(f.closed);
    EXPECT_EQ(f.checksum, tarvo::sim::byte_sum(binary));
    EXPECT_TRUE(f.queried);
    EXPECT_EQ(last_notice("20").substr(0, 2), "8|");

    // 18 lines of sub "1", the last without CR LF: 17 items and 1.
    std::string text = lines(18, 4001001);
    // 18 lines of 14 bytes is 252; dropping the last CR LF leaves 250, and at 6 bytes an item the
    // 108 packed bytes go out as a block of 17 items and one of 1.
    text.resize(text.size() - 2);
    put("CRACHAS.TXT", text);
    id = queue("21", "CRACHAS.TXT");
    ASSERT_TRUE(wait_status(id, "0")) << site.message_file();
    f = peer.file('1');
    EXPECT_EQ(f.announced, 2u);
    EXPECT_EQ(f.blocks, 2u);
    // packed gives the same bytes with or without the added CR LF, since its bound already takes
    // the unterminated last line; the check shows that the server also sends that line.
    EXPECT_EQ(f.data, packed(text + "\r\n"));
    EXPECT_EQ(f.checksum, tarvo::sim::byte_sum(f.data));
}

TEST_F(Transfers, ABinaryFileOfFullSizeBlocksArrivesFrameByFrame) {
    TransferPeer peer;
    run(peer);
    // Sub "9": two whole 1010-byte blocks and a short one.
    std::string binary;
    // 2 × 1010 + 500 = 2520 bytes: two full blocks and a 500-byte one, which with the opening,
    // closing and final frames makes the six frames expected.
    for (int i = 0; i < 2 * 1010 + 500; ++i) binary.push_back(static_cast<char>((i * 13 + 5) & 0xFF));
    put("FIRMWARE.BIN", binary);
    // Read before and after the transfer because the minute may change while it runs; the stamp
    // must match one of the two readings.
    const std::string clock = "SELECT to_char(now(), 'DDMMHH24MI');";
    const std::string before = pg_query(clock);
    std::string id = queue("79", "FIRMWARE.BIN");
    ASSERT_TRUE(wait_status(id, "0")) << site.message_file();
    const std::string after = pg_query(clock);
    auto frames = peer.transfer_frames();
    ASSERT_EQ(frames.size(), 6u) << site.message_file();
    // The explicit length keeps the NUL byte; the block count 3 is sent low byte first, as the sum
    // is in the closing frame.
    EXPECT_EQ(frames[0], std::string("B9\x03\x00", 4));
    for (int b = 0; b < 3; ++b) {
        // For the third block substr stops at the end of the data and yields the 500-byte
        // remainder; each frame is "C9", the block number as one byte, a zero byte, the data and
        // ';'.
        const std::string block = binary.substr(static_cast<size_t>(b) * 1010, 1010);
        EXPECT_EQ(frames[1 + b], std::string("C9") + static_cast<char>(b + 1) + '\0' + block + ';')
            << "block " << b + 1;
    }
    // The closing frame: the database's day, month, hour and minute (BCD)
    // when the transfer started, then the sum of every data byte.
    const std::string& end = frames[4];
    // "D9", four BCD bytes and two sum bytes.
    ASSERT_EQ(end.size(), 8u);
    EXPECT_EQ(end.substr(0, 2), "D9");
    std::string stamp;
    for (int k = 2; k < 6; ++k) {
        char two[3];
        // Printing a BCD byte as two hex digits gives its decimal digits, so 0x26 reads "26",
        // comparable with the DDMMHH24MI text.
        std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(end[k]));
        stamp += two;
    }
    EXPECT_TRUE(stamp == before || stamp == after) << stamp << " " << before << " " << after;
    const uint16_t sum = tarvo::sim::byte_sum(binary);
    // The 16-bit sum is expected low byte first.
    EXPECT_EQ(end.substr(6), std::string({static_cast<char>(sum & 0xFF), static_cast<char>(sum >> 8)}));
    EXPECT_EQ(frames[5], "g9");
    EXPECT_EQ(last_notice("79").substr(0, 2), "8|");
}

TEST_F(Transfers, RefusedAndDroppedBlocksAreResent) {
    TransferOptions o;
    // Block 1 is answered with a refusal and block 2 gets no answer, so each must be sent again
    // before the file completes.
    o.refuse_blocks = {1};
    o.drop_blocks = {2};
    TransferPeer peer(o);
    run(peer);
    // 3 × 238 bytes: exactly three full blocks.
    std::string binary(3 * 238, 'k');
    put("TRES.BIN", binary);
    std::string id = queue("20", "TRES.BIN");
    // The dropped block is resent after the command time-out (30 s).
    ASSERT_TRUE(wait_status(id, "0", 60s)) << site.message_file();
    auto f = peer.file('0');
    EXPECT_EQ(f.data, binary);
    EXPECT_EQ(f.blocks, 3u);
    // At least one resend is logged for the refused block and one for the dropped one.
    EXPECT_GE(site.count_logged("ReenviaDados"), 2u);
}

TEST_F(Transfers, ABlockNeverAcknowledgedFailsTheCommand) {
    TransferPeer peer;
    run(peer);
    // Every copy of block 1 is answered "X".
    std::string binary(238, 'q');
    put("UM.BIN", binary);
    // Returning true reports the frame as handled.
    t->on_action('C', [](Terminal& term, const tarvo::sim::Frame&) {
        term.send_data("X");
        return true;
    });
    std::string id = queue("20", "UM.BIN");
    ASSERT_TRUE(wait_status(id, "3")) << site.message_file();
    EXPECT_TRUE(site.logged("sem confirmacao apos 3 reenvios"));
    EXPECT_EQ(last_notice("20").substr(0, 2), "9|");
    // The file is never closed, because no block was acknowledged.
    EXPECT_FALSE(peer.file('0').closed);
}

TEST_F(Transfers, RefusedNamesAndUnusableFilesFailCleanly) {
    TransferPeer peer;
    run(peer);
    put("VAZIO.TXT", "");
    // The second line has 11 digits, which the server reports as an invalid block 1, so nothing of
    // the file is sent.
    put("CURTO.TXT", "000004001001\r\n00000400100\r\n");  // 11 digits on line 2
    ASSERT_EQ(mkdir((local + "/PASTA").c_str(), 0755), 0);
    // A link inside LOCALFILE that points outside it must be refused as "fora de LOCALFILE".
    ASSERT_EQ(symlink("/etc/hostname", (local + "/FORA").c_str()), 0);
    // SEGREDO sits one level above LOCALFILE, where "../SEGREDO" would reach it.
    write_file(site.dir.file("SEGREDO"), lines(1, 1));
    struct Case {
        const char* param;
        const char* cause;
    } cases[] = {
        {"..", "nome de arquivo recusado"},
        {"../SEGREDO", "separador de diretorio"},
        {"a\\b", "separador de diretorio"},
        {"FALTA.TXT", "File not found"},
        {"FORA", "fora de LOCALFILE"},
        {"PASTA", "nao e um arquivo comum"},
        {"VAZIO.TXT", "arquivo vazio"},
        {"CURTO.TXT", "bloco 1 invalido"},
        {"", "nome de arquivo vazio"},
    };
    // The cases run one after another, each waiting for its own status, so last_notice belongs to
    // that case; site.logged searches the whole log, so a cause shared by two cases proves only
    // that at least one logged it.
    for (const Case& c : cases) {
        std::string id = queue("21", c.param);
        EXPECT_TRUE(wait_status(id, "3")) << c.param << site.message_file();
        EXPECT_EQ(last_notice("21").substr(0, 2), "9|") << c.param;
        EXPECT_TRUE(site.logged(c.cause)) << c.param;
    }
    // The full line: the address prefix, the code, the name as given, the reason and, in
    // parentheses, its detail.
    EXPECT_TRUE(site.logged("_010.000.000.015Comando 21: arquivo de trabalho '../SEGREDO' nao enviado: nome de "
                            "arquivo recusado (separador de diretorio)"));
    // Across all nine cases not one block of sub '1' reached the terminal.
    EXPECT_EQ(peer.file('1').blocks, 0u);
    EXPECT_FALSE(peer.file('1').closed);
    // The terminal's other work goes on.
    std::string id = queue("01");
    EXPECT_TRUE(wait_status(id, "0")) << site.message_file();
}

TEST_F(Transfers, AFileLockedByItsWriterIsSentOnceReleased) {
    TransferPeer peer;
    run(peer);
    std::string text = lines(3, 77);
    put("LOTE.TXT", text);
    // The writer's lock of sub "1" files.
    int fd = ::open((local + "/.dMut1.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::string id = queue("21", "LOTE.TXT");
    EXPECT_TRUE(wait_status(id, "3")) << site.message_file();
    EXPECT_TRUE(site.logged("arquivo bloqueado por outro programa (dMut1)"));
    EXPECT_EQ(peer.file('1').blocks, 0u);
    // Once the lock is released, the same request completes and sends all three items.
    flock(fd, LOCK_UN);
    ::close(fd);
    id = queue("21", "LOTE.TXT");
    EXPECT_TRUE(wait_status(id, "0")) << site.message_file();
    EXPECT_EQ(peer.file('1').data, packed(text));
}

// The demo gate read as a veri fingerprint terminal while a test runs.
struct VeriGate {
    // Changes the fifth character of the config to '2', the same position the biometric-level test
    // varies; the destructor puts back the config the other tests run with, even when an ASSERT
    // leaves the test early.
    VeriGate() { pg_admin("UPDATE terminal SET config = '10002001000000000000' WHERE end_ip = '010.000.000.015';"); }
    ~VeriGate() { pg_admin("UPDATE terminal SET config = '10000001000000000000' WHERE end_ip = '010.000.000.015';"); }
};

TEST_F(Transfers, TemplatesAreLoadedAndDeletedPersonByPerson) {
    // Constructed before run, so the changed config is already in place when the server starts and
    // the terminal logs on.
    VeriGate veri;
    TransferPeer peer;
    run(peer);
    // The second matricula ends in hex digit A; both go out in frames as six packed bytes, 00 00
    // 00 00 10 03 and 00 00 00 00 10 0A, after the action and a zero sub byte.
    put("DIGITAIS.TXT", "000000001003\r\n00000000100A\r\n");
    std::string id = queue("38", "DIGITAIS.TXT");
    ASSERT_TRUE(wait_status(id, "0")) << site.message_file();
    auto frames = peer.template_frames();
    ASSERT_EQ(frames.size(), 2u);
    // People without templates: action, sub and the matricula alone.
    EXPECT_EQ(frames[0], std::string("t\x00\x00\x00\x00\x00\x10\x03", 8));
    EXPECT_EQ(frames[1], std::string("t\x00\x00\x00\x00\x00\x10\x0A", 8));
    std::string n = notices("38");
    // The first person's notice carries status 2 and the last one's status 8.
    EXPECT_NE(n.find("2|t000000000001003"), std::string::npos) << n;
    EXPECT_NE(n.find("8|t00000000000100A"), std::string::npos) << n;

    // Ten people: one block of eight and one of two.
    std::string ten = lines(10, 3001);
    put("APAGAR.TXT", ten);
    id = queue("53", "APAGAR.TXT");
    ASSERT_TRUE(wait_status(id, "0")) << site.message_file();
    auto gone = peer.deleted();
    ASSERT_EQ(gone.size(), 10u);
    EXPECT_EQ(gone.front(), "000000003001");
    EXPECT_EQ(gone.back(), "000000003010");
    // The eighth person, the last of the first block of eight, is reported with status 2.
    EXPECT_NE(notices("53").find("2|n000000000003008"), std::string::npos) << notices("53");

    // A list that is not whole lines fails at once, its data field dotted.
    put("QUINZE.TXT", "000000001001\r\nX");
    id = queue("54", "QUINZE.TXT");
    ASSERT_TRUE(wait_status(id, "3")) << site.message_file();
    EXPECT_EQ(last_notice("54"), "9|" + std::string(30, '.'));
    EXPECT_EQ(peer.deleted().size(), 10u);
}

TEST_F(Transfers, AnEmptyListOfPeopleIsAFileThatDoesNotOpen) {
    TransferPeer peer;
    run(peer);
    put("NINGUEM.TXT", "");
    // Loads, deletes and the level per person: failed with a blank data field.
    for (const char* code : {"38", "39", "53", "54", "57"}) {
        SCOPED_TRACE(code);
        // Counted before each command, so exactly one new "arquivo vazio" line is expected per
        // code.
        const size_t empty = site.count_logged("arquivo vazio");
        std::string id = queue(code, "NINGUEM.TXT");
        ASSERT_TRUE(wait_status(id, "3")) << site.message_file();
        const std::string n = last_notice(code);
        EXPECT_EQ(n.substr(0, 2), "9|");
        // npos means everything after "9|" is spaces, or nothing at all.
        EXPECT_EQ(n.find_first_not_of(' ', 2), std::string::npos) << n;
        EXPECT_EQ(site.count_logged("arquivo vazio"), empty + 1);
    }
    EXPECT_TRUE(peer.template_frames().empty());
    EXPECT_TRUE(peer.deleted().empty());
}

TEST_F(Transfers, TheTerminalsBiometricLevelIsSetInOneFrame) {
    // The gate read as an omok or sagem terminal with (or without) a
    // biometric level of its own; restored afterwards.
    struct Restore {
        // Deletes the level row and restores the default config when the test ends, also after a
        // failed ASSERT.
        ~Restore() {
            pg_admin("DELETE FROM terminal_biometria WHERE end_ip = '010.000.000.015';"
                     "UPDATE terminal SET config = '10000001000000000000' WHERE end_ip = '010.000.000.015';");
        }
    } restore;
    TransferPeer peer;
    run(peer);
    struct Case {
        const char* name;
        char tech;
        const char* level;   // nullptr: the terminal has none
        uint8_t answer;      // answer byte 1 of the terminal
        const char* status;  // of the command
        std::string frame;   // "" : nothing is sent
    } cases[] = {
        {"omok, level 3, taken", '4', "3", 0, "0", std::string("k\x02\0\0\0\0\0\0\x03", 9)},
        {"sagem, level 7, taken", '7', "7", 0, "0", std::string("k\x02\0\0\0\0\0\0\x07", 9)},
        {"omok, level 2, refused", '5', "2", 1, "3", std::string("k\x02\0\0\0\0\0\0\x02", 9)},
        {"no level", '6', nullptr, 0, "3", ""},
        {"level 0", '4', "0", 0, "3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fifth config character is set to the case's technology and any earlier level row is
        // removed, so each case starts from only what it inserts.
        ASSERT_TRUE(pg_admin(std::string("UPDATE terminal SET config = '1000") + c.tech +
                             "001000000000000' WHERE end_ip = '010.000.000.015';"
                             "DELETE FROM terminal_biometria WHERE end_ip = '010.000.000.015';"));
        if (c.level) {
            ASSERT_TRUE(pg_admin(std::string("INSERT INTO terminal_biometria (end_ip, nivel) VALUES "
                                             "('010.000.000.015', '") + c.level + "');"));
        }
        peer.set_template_result(c.answer);
        // Counts taken before the command, so only frames and log lines of this case are compared.
        const size_t before = peer.template_frames().size();
        const size_t problems = site.count_logged("Problemas em Nivel biometria");
        std::string id = queue("56");
        // A level sent but refused by the terminal (answer 1) still fails the command; no level
        // row, or level 0, fails it without any frame.
        ASSERT_TRUE(wait_status(id, c.status)) << status(id) << "\n" << site.message_file();
        auto frames = peer.template_frames();
        if (c.frame.empty()) {
            EXPECT_EQ(frames.size(), before);
            EXPECT_EQ(site.count_logged("Problemas em Nivel biometria"), problems + 1);
            const std::string n = last_notice("56");
            EXPECT_EQ(n.substr(0, 2), "9|");
            EXPECT_EQ(n.find_first_not_of(' ', 2), std::string::npos) << n;
            continue;
        }
        ASSERT_EQ(frames.size(), before + 1);
        EXPECT_EQ(frames.back(), c.frame);
        // The level the peer stored is the last of the frame's nine bytes.
        EXPECT_EQ(peer.biometric_level(), static_cast<uint8_t>(c.frame[8]));
        // The answer byte, then no matricula: the level is the terminal's.
        const std::string expected =
            std::string(c.answer ? "9" : "8") + "|k0" + (c.answer ? "01" : "00") + std::string(12, '0');
        EXPECT_EQ(last_notice("56").substr(0, expected.size()), expected);
    }
    // None of the cases closed the terminal's connection.
    EXPECT_TRUE(t->connected());
}

// One backup record: event class 16, times, matricula, and its closing tag.
std::string backup_record(uint8_t last) {
    // The explicit length 27 is needed because the bytes contain NULs, at which a plain C-string
    // constructor would stop; the record is 29 bytes with last and the closing 0xFF.
    return std::string("\xD5\x10\xD6\x15\x03\x26\xD7\x08\x30\x00\xD8\x01\xD9\x00\x02\xDA\x00\x00\x00\x00\x10\x01"
                       "\xDB\x01\x02\x03\xDC",
                       27) +
           std::string(1, static_cast<char>(last)) + "\xFF";
}

TEST_F(Transfers, SmartcardCollectionsAreStoredRecordByRecord) {
    TransferOptions o;
    o.records = {backup_record(7), backup_record(8)};
    TransferPeer peer(o);
    run(peer);
    // Code 31 collects the two records the peer offers; each must be acknowledged, and the
    // collection ends with the query "d".
    std::string id = queue("31");
    ASSERT_TRUE(wait_status(id, "0")) << site.message_file();
    EXPECT_EQ(peer.records_acknowledged(), 2u);
    EXPECT_TRUE(peer.collection_ended());
    EXPECT_EQ(peer.final_query(), "d");
    std::string rows = pg_query("SELECT tipo || '|' || registro FROM coleta_smart ORDER BY id;");
    // The first record, built with last = 7, shows its 7 as "07" just before the fifteen trailing
    // spaces; only the first row is compared in full.
    const std::string first = "9|000000001001" "083000" "150326" "01" "0" + kAddress + "02" "01" "010203" "07" +
                              std::string(15, ' ');
    EXPECT_EQ(rows.substr(0, rows.find('\n')), first) << rows;
    EXPECT_EQ(pg_query("SELECT count(*) FROM coleta_smart WHERE tipo = 9;"), "2");
}

TEST_F(Transfers, ARecordTheDatabaseRefusesIsAnAnswerNotAFailure) {
    // The backup store answers from a script (one value per call, then the
    // real procedure); the answers of a rolled-back frame still count.
    struct Script {
        // The real procedure is kept under another name, so the replacement can call it.
        Script() {
            pg_admin("ALTER FUNCTION sqlbloco_backup_smart_tcp2(text) RENAME TO sqlbloco_backup_smart_tcp2_real;"
                     "CREATE SEQUENCE backup_answer_seq;");
        }
        // Drops the replacement, then gives the real procedure its name back, so later tests use
        // it again.
        ~Script() {
            pg_admin("DROP FUNCTION IF EXISTS sqlbloco_backup_smart_tcp2(text);"
                     "ALTER FUNCTION sqlbloco_backup_smart_tcp2_real(text) RENAME TO sqlbloco_backup_smart_tcp2;"
                     "DROP SEQUENCE backup_answer_seq;");
        }
        bool answer(const std::string& answers) {
            // Each call takes the next answer through the sequence (PostgreSQL arrays count from
            // 1); an exhausted list or a 0 falls through to the real procedure. With "0,-2" the
            // first record is stored and the second refused, leaving 1 stored and 1 acknowledged.
            return pg_admin("ALTER SEQUENCE backup_answer_seq RESTART;"
                            "CREATE OR REPLACE FUNCTION sqlbloco_backup_smart_tcp2(OUT ret integer, IN creg text)"
                            " LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN"
                            " ret := coalesce((string_to_array('" + answers + "', ','))"
                            "[nextval('backup_answer_seq')]::integer, 0);"
                            " IF ret = 0 THEN SELECT r.ret INTO ret FROM sqlbloco_backup_smart_tcp2_real(creg) AS r;"
                            " END IF; END; $$;");
        }
    } script;
    TransferOptions o;
    o.records = {backup_record(7), backup_record(8)};
    TransferPeer peer(o);
    run(peer);
    struct Case {
        const char* name;
        const char* answers;
        const char* status;      // of the collection
        const char* stored;      // records kept
        unsigned acknowledged;
        const char* logged;
    } cases[] = {
        {"asked again twice", "-3,-3", "0", "2", 2, "Comando 31: coleta terminada, 2 registros"},
        {"refused", "-1", "3", "0", 0, "grava_bloco_backup_smart: registro recusado pelo banco (-1)"},
        {"second refused", "0,-2", "3", "1", 1, "Comando 31: registro de coleta nao gravado (-2)"},
        {"asked again five times", "-3,-3,-3,-3,-3", "3", "0", 0, "Comando 31: registro de coleta nao gravado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pg_admin("DELETE FROM coleta_smart;"));
        // Sets this case's answers and restarts the sequence, so its first call reads answer 1.
        ASSERT_TRUE(script.answer(c.answers));
        const size_t logged = site.count_logged(c.logged);
        std::string id = queue("31");
        ASSERT_TRUE(wait_status(id, c.status)) << site.message_file();
        // With "-3,-3", two calls are answered "asked again" and the third reaches the real
        // procedure, so both records are stored; five in a row fail the collection with nothing
        // kept.
        EXPECT_EQ(pg_query("SELECT count(*) FROM coleta_smart;"), c.stored);
        EXPECT_EQ(peer.records_acknowledged(), c.acknowledged);
        // The peer sees an aborted collection exactly when the command failed.
        EXPECT_EQ(peer.collection_aborted(), std::string(c.status) == "3");
        EXPECT_GT(site.count_logged(c.logged), logged) << site.message_file();
        // Nothing failed: the terminal and the database go on as before.
        id = queue("01");
        EXPECT_TRUE(wait_status(id, "0")) << site.message_file();
        EXPECT_TRUE(t->connected());
    }
    EXPECT_FALSE(site.logged("Erro na funcao sqlbloco_backup_smart_tcp")) << site.message_file();
    EXPECT_FALSE(site.logged("sem contexto livre")) << site.message_file();
}

TEST_F(Transfers, ACollectionRecordTooShortAbortsIt) {
    TransferOptions o;
    // The second record is only four bytes, too short to be a record, so the collection is aborted
    // after the first record's acknowledgement.
    o.records = {backup_record(1), std::string("\xD5\x10\xD6\x15", 4)};
    TransferPeer peer(o);
    run(peer);
    std::string id = queue("31");
    ASSERT_TRUE(wait_status(id, "3")) << site.message_file();
    EXPECT_TRUE(peer.collection_aborted());
    EXPECT_EQ(peer.records_acknowledged(), 1u);
    EXPECT_TRUE(site.logged("Comando 31: registro de coleta invalido"));
    // What was acknowledged stays stored; nothing of the bad frame is.
    EXPECT_EQ(pg_query("SELECT count(*) FROM coleta_smart;"), "1");
}

}  // namespace

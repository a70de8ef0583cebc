// Command frames and answer data fields: the command table, the builders, the
// date/time frame, the notice data field for every kind of answer, and the
// application image version read from the LOCALFILE directory.
#include "commands/command_frames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/params.h"
#include "support/harness.h"

namespace tarvo {
namespace {

using test::read_file;
using test::ScratchDir;
using test::WorkingDirectory;
using test::write_file;

// Every frame and forced-date buffer is filled with this guard byte before a builder runs. Any
// byte past the returned length that no longer holds it was written beyond the frame.
constexpr uint8_t kGuard = 0xEE;
// This leaves room for the longest frame in these tests, 8 bytes, plus spare guard bytes after it.
// An overrun then lands inside the buffer and is reported by written() instead of escaping it.
constexpr size_t kFrameRoom = 16;

using Bytes = std::vector<uint8_t>;

// The 15-character parameter of a command structure, blank padded.
std::string param(const std::string& text) {
    // The builders read a fixed 15-character parameter field, so shorter test text is blank padded
    // here. The blanks matter, because several builders stop at the first space.
    std::string p = text;
    p.resize(15, ' ');
    return p;
}

// A copy in a heap block of exactly the answer's length, so that a read past
// the answer is caught under AddressSanitizer.
std::unique_ptr<uint8_t[]> exact(const std::string& s) {
    // An empty answer still gets a one-byte, zero-valued block, so the pointer passed on always
    // has storage behind it while the length passed stays 0.
    auto block = std::make_unique<uint8_t[]>(s.empty() ? 1 : s.size());
    std::memcpy(block.get(), s.data(), s.size());
    return block;
}

// Frame bytes up to the returned length, and a check that nothing past them was written.
Bytes written(const uint8_t* frame, int len) {
    // A negative length means the build was refused, so the scan starts at byte 0 and the whole
    // buffer must still be guard bytes. For a length of 2, bytes 2 to 15 are checked.
    for (size_t i = static_cast<size_t>(len < 0 ? 0 : len); i < kFrameRoom; ++i) {
        EXPECT_EQ(frame[i], kGuard) << "byte " << i << " written past the frame";
    }
    // A refused build and a zero-length frame both compare equal to an empty Bytes, so the cases
    // can write {} for either.
    return len < 0 ? Bytes{} : Bytes(frame, frame + len);
}

// These are spot checks of the table. Each row fixes the length, action byte and sub byte of one
// code, including the zero-length codes 0, 25 and 99.
TEST(CommandTable, EntriesByCode) {
    struct Case {
        int code;
        int length;
        uint8_t action;
        uint8_t sub;
    };
    // The sub byte is either a character or a raw value such as 0x00 or 0x01, so both kinds are
    // checked as plain bytes.
    const Case cases[] = {
        {0, 0, 'z', ' '},  {1, 1, 'a', ' '},   {9, 2, 'g', 'G'},   {12, 1, 0x22, ' '}, {18, 1, '5', ' '},
        {19, 8, 'A', ' '}, {24, 1, '%', ' '},  {25, 0, 'z', ' '},  {27, 1, 0x27, ' '}, {38, 8, 't', 0x00},
        {39, 8, 't', 0x01}, {49, 8, '{', 0x01}, {50, 2, '{', 0x00}, {53, 2, 'n', 0x00}, {57, 8, 'k', 0x01},
        {60, 2, 'P', 0x00}, {65, 7, 'U', 0x00}, {67, 8, 'o', ' '},  {74, 2, 'm', '2'},  {75, 2, '-', '0'},
        {76, 1, 'l', '0'},  {84, 2, '4', '0'},  {88, 2, '4', '1'},  {95, 2, '&', 'G'},  {99, 0, 'X', ' '},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(kCommandTable[c.code].length, c.length);
        EXPECT_EQ(kCommandTable[c.code].action, c.action);
        EXPECT_EQ(kCommandTable[c.code].sub, c.sub);
    }
}

// The table is indexed from 0 to 99 here. A zero length marks a code that yields no frame, and
// exactly codes 0, 25 and 99 have one.
TEST(CommandTable, OnlyCodes0And25And99AreNeverSent) {
    for (int code = 0; code < 100; ++code) {
        const bool unsent = code == 0 || code == 25 || code == 99;
        EXPECT_EQ(kCommandTable[code].length == 0, unsent) << "code " << code;
    }
}

// Every code that the start state sends as a generic command has a one- or
// two-byte frame: its action, then its sub-code when the length is 2.
TEST(CommandTable, GenericCommandsSendActionAndSub) {
    // The generic set is codes 1 to 17, a scattered list, and codes 90 to 98. Each must come out
    // as a one- or two-byte frame.
    std::vector<int> generic;
    for (int c = 1; c <= 17; ++c) generic.push_back(c);
    for (int c : {27, 28, 35, 44, 45, 47, 48, 50, 51, 52, 55, 64, 69, 70, 72, 73, 74, 75, 80, 82, 83, 86, 87})
        generic.push_back(c);
    for (int c = 90; c <= 98; ++c) generic.push_back(c);

    for (int code : generic) {
        SCOPED_TRACE(code);
        // Each code gets a freshly guarded buffer, so bytes left by an earlier code cannot hide a
        // short or long write.
        uint8_t frame[kFrameRoom];
        std::memset(frame, kGuard, sizeof frame);
        const int len = build_generic_frame(code, frame);
        ASSERT_TRUE(len == 1 || len == 2);
        // The expected bytes come from the table itself, so this checks that the builder follows
        // the table rather than comparing against fixed values.
        Bytes expected{kCommandTable[code].action};
        if (len == 2) expected.push_back(kCommandTable[code].sub);
        EXPECT_EQ(written(frame, len), expected);
    }
}

// One case list covers three builders. The Parameter cases show how the parameter text becomes
// bytes: digit characters are packed two per byte with the first digit in the high nibble, so
// "1234" gives 0x12 0x34.
TEST(CommandBuilders, Frames) {
    enum Kind { Generic, Fixed24, Parameter };
    struct Case {
        const char* name;
        Kind kind;
        int code;
        std::string parameter;
        int length;
        Bytes frame;
    };
    // For code 18 the first character picks the form. '1' or '2' gives 4 bytes, and digits past a
    // space or past the text count as 0, so "298" gives 0x98 0x00. '3' gives 2 bytes and ignores
    // the rest. Any other character, or a blank, gives the action and a blank. Codes 58 to 62 send
    // one decimal value: leading digits only, held at 255, and 0 when there are none. Codes 19 and
    // 1 return -1.
    const Case cases[] = {
        {"length 1 sends only the action", Generic, 1, "", 1, {'a'}},
        {"length 2 sends action and sub", Generic, 6, "", 2, {'g', '0'}},
        {"code 0 sends nothing", Generic, 0, "", 0, {}},
        {"code 25 sends nothing", Generic, 25, "", 0, {}},
        {"code 99 sends nothing", Generic, 99, "", 0, {}},
        {"code outside the table", Generic, 100, "", 0, {}},
        {"negative code", Generic, -1, "", 0, {}},
        {"fixed 24", Fixed24, 24, "", 1, {'%'}},
        {"18 form 1 with four digits", Parameter, 18, "11234", 4, {'5', '1', 0x12, 0x34}},
        {"18 form 2, short digits count as 0", Parameter, 18, "298", 4, {'5', '2', 0x98, 0x00}},
        {"18 form 1 cut at the space", Parameter, 18, "1 2345", 4, {'5', '1', 0x00, 0x00}},
        {"18 form 3", Parameter, 18, "3", 2, {0x35, 0x33}},
        {"18 form 3 ignores what follows", Parameter, 18, "3999", 2, {0x35, 0x33}},
        {"18 other character", Parameter, 18, "4", 2, {'5', ' '}},
        {"18 empty parameter", Parameter, 18, "", 2, {'5', ' '}},
        {"49 forced update", Parameter, 49, "202401311530", 8, {'{', 0x01, 0x20, 0x24, 0x01, 0x31, 0x15, 0x30}},
        {"65 twelve digits", Parameter, 65, "123456789012", 7, {'U', 0x12, 0x34, 0x56, 0x78, 0x90, 0x12}},
        {"65 cut at the space", Parameter, 65, "1234 56789012", 7, {'U', 0x12, 0x34, 0x00, 0x00, 0x00, 0x00}},
        {"58 decimal value", Parameter, 58, "30", 2, {'q', 30}},
        {"59 largest byte", Parameter, 59, "255", 2, {'r', 255}},
        {"60 cut at the space", Parameter, 60, "7 99", 2, {'P', 7}},
        {"61 above 255 is held at 255", Parameter, 61, "300", 2, {'S', 255}},
        {"62 empty parameter", Parameter, 62, "", 2, {'Q', 0}},
        {"62 leading digits only", Parameter, 62, "12ab", 2, {'Q', 12}},
        {"19 takes no parameter", Parameter, 19, "123", -1, {}},
        {"1 takes no parameter", Parameter, 1, "123", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t frame[kFrameRoom];
        // forced receives the six date bytes only for code 49. Every other case must leave it all
        // guard bytes.
        uint8_t forced[6];
        std::memset(frame, kGuard, sizeof frame);
        std::memset(forced, kGuard, sizeof forced);
        const std::string p = param(c.parameter);
        int len = 0;
        switch (c.kind) {
            case Generic: len = build_generic_frame(c.code, frame); break;
            case Fixed24: len = build_fixed24_frame(frame); break;
            case Parameter: len = build_parameter_frame(c.code, p.c_str(), frame, forced); break;
        }
        ASSERT_EQ(len, c.length);
        EXPECT_EQ(written(frame, len), c.frame);
        // For code 49 the forced-update date equals frame bytes 2 to 7, which come from
        // "202401311530" as 0x20 0x24 0x01 0x31 0x15 0x30.
        if (c.code == 49 && c.kind == Parameter) {
            EXPECT_EQ(Bytes(forced, forced + 6), Bytes(frame + 2, frame + 8)) << "forced-update date";
        } else {
            EXPECT_EQ(Bytes(forced, forced + 6), Bytes(6, kGuard)) << "forced-update date touched";
        }
    }
}

TEST(CommandDateTime, FrameFromTimeZoneText) {
    struct Case {
        const char* name;
        std::string text;
        int length;
        Bytes frame;
    };
    // The frame is 'A' followed by hour, minute, second, day, month and two-digit year, each
    // packed two digits per byte, then the day of week. "31/01/2024 15:30:45" plus "03" gives 0x15
    // 0x30 0x45 0x31 0x01 0x24 0x03.
    const Bytes expected{'A', 0x15, 0x30, 0x45, 0x31, 0x01, 0x24, 0x03};
    // Text of 21 characters is accepted, and so is 22 when a blank comes before the day of week.
    // Text of 20 characters or an empty text is refused with -1.
    const Case cases[] = {
        {"day of week after the seconds", "31/01/2024 15:30:4503", 8, expected},
        {"blank before the day of week", "31/01/2024 15:30:45 03", 8, expected},
        {"one character short", "31/01/2024 15:30:450", -1, {}},
        {"empty", "", -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t frame[kFrameRoom];
        std::memset(frame, kGuard, sizeof frame);
        // The text sits in a heap block one zero byte longer than itself, and the length passed
        // leaves that byte out. The builder must therefore go by the given length and refuse short
        // text.
        auto text = std::make_unique<char[]>(c.text.size() + 1);
        std::memcpy(text.get(), c.text.data(), c.text.size());
        const int len = build_datetime_frame(text.get(), c.text.size(), frame);
        ASSERT_EQ(len, c.length);
        EXPECT_EQ(written(frame, len), c.frame);
    }
}

TEST(CommandNotImplemented, AnswerText) {
    struct Case {
        std::string answer;
        bool expected;
    };
    // The match is case sensitive and needs all 16 characters at the start of the answer. Longer
    // answers still match, while 15 characters or lowercase text do not. The one-byte answer in an
    // exact block shows that no bytes past the given length are read.
    const Case cases[] = {
        {"NAO IMPLEMENTADO", true},
        {"NAO IMPLEMENTADO COMANDO", true},
        {"NAO IMPLEMENTAD", false},
        {"nao implementado", false},
        {"c", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        auto a = exact(c.answer);
        EXPECT_EQ(is_not_implemented(a.get(), static_cast<int>(c.answer.size())), c.expected);
    }
    EXPECT_FALSE(is_not_implemented(nullptr, 0));

    // The notice buffer is 48 bytes: an 18-byte header that must stay '#', then the 30-byte data
    // field. The field gets the 16 characters followed by 14 blanks.
    std::string aviso(48, '#');
    fill_not_implemented_data(aviso.data());
    EXPECT_EQ(aviso, std::string(18, '#') + "NAO IMPLEMENTADO" + std::string(14, ' '));
}

// Each test runs in its own directory (the message file "MensTarvo" lands
// there) with LOCALFILE pointing at its "img/" subdirectory, which holds
// application images: "APL1" of version 09 15 00 and "ZERO" of version 0.
class CommandFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The test enters its scratch directory before anything can write the message file, so
        // log_text() finds the file inside dir_.
        ASSERT_TRUE(cwd_.enter(dir_.path));
        close_message_file();
        // LOCALFILE is a global setting, so its value is saved here and put back in TearDown
        // before later tests run.
        saved_localfile_ = g_settings.localfile;
        ASSERT_EQ(mkdir(dir_.file("img").c_str(), 0755), 0);
        g_settings.localfile = dir_.file("img/");
        // Both image bodies end in six digit characters, which read_image_version packs into the
        // version: "091500" gives 0x09 0x15 0x00, and "000000" gives zeros.
        write_file(image("APL1"), "application image body 091500");
        write_file(image("ZERO"), "application image body 000000");
    }
    void TearDown() override {
        g_settings.localfile = saved_localfile_;
        ASSERT_TRUE(cwd_.leave());
    }
    std::string image(const std::string& name) const { return dir_.file("img/" + name); }
    std::string log_text() const { return read_file(dir_.file("MensTarvo")); }

    ScratchDir dir_;
    WorkingDirectory cwd_;  // in dir_ from SetUp to TearDown
    std::string saved_localfile_;
};

// The 30-character data field, blank padded.
std::string data(const std::string& s) {
    // The notice's data field, 30 characters wide, is compared as a whole, so a shorter expected
    // text is padded with the blanks the code writes.
    std::string d = s;
    d.resize(30, ' ');
    return d;
}

// An application version answer: action "c", version bytes 2-3, model byte 11
// and version byte 12, cut to `len` bytes.
std::string version_answer(uint8_t t1, uint8_t t2, uint8_t model, uint8_t t3, size_t len = 13) {
    // Bytes the caller does not set are 0x55. A field that showed "55" would reveal a byte read
    // from an unexpected position.
    std::string s(13, '\x55');
    s[0] = 'c';
    s[2] = static_cast<char>(t1);
    s[3] = static_cast<char>(t2);
    s[11] = static_cast<char>(model);
    s[12] = static_cast<char>(t3);
    s.resize(len);
    return s;
}

// Consecutive byte values, so the last hex pair in a field shows exactly where the builder stopped
// copying.
std::string sequence(int first, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>(first + i);
    return s;
}

TEST_F(CommandFiles, AnswerDataFields) {
    // The server's version is two characters, '0' plus the major and '0' plus the minor number. It
    // closes every code 3 field.
    const std::string server_version{static_cast<char>(0x30 + kVersionMajor),
                                     static_cast<char>(0x30 + kVersionMinor)};
    using S = AnswerState;
    struct Case {
        const char* name;
        char action;
        int code;
        std::string answer;
        std::string image;
        std::string field;
        AnswerState next;
    };
    // Hex output is capped so that the field never passes 30 characters. 'g' keeps 14 bytes after
    // its two leading bytes, '-' keeps 14, and code 3 keeps 13 to make room for the version. A
    // version field is 'i', the two-digit model, the answer's three bytes, the image's three bytes
    // and a two-digit result.
    const Case cases[] = {
        {"& byte 1 then hex", '&', 16, std::string("&1\x12\xAB", 4), "", "&112AB", S::GravaRespComando},
        {"& code 35", '&', 35, "&0", "", "&0", S::GravaRespComandoAplLPOn},
        {"& code 35, 1 byte", '&', 35, "&", "", "&", S::GravaRespComandoAplLPOn},
        {"g 1 byte", 'g', 6, "g", "", "g", S::GravaRespComando},
        {"g hex keeps 14 bytes", 'g', 6, "g\x07" + sequence(0, 20), "",
         "g\x07" "000102030405060708090A0B0C0D", S::GravaRespComando},
        {"- hex from byte 1", '-', 75, std::string("-\x01\xFE", 3), "", "-01FE", S::GravaRespExclusaoPend},
        {"- hex keeps 14 bytes", '-', 75, "-" + sequence(0x20, 16), "",
         "-202122232425262728292A2B2C2D", S::GravaRespExclusaoPend},
        {"- 1 byte", '-', 75, "-", "", "-", S::GravaRespExclusaoPend},
        {"parking 1", '5', 18, std::string("51\x05\x12\x34", 5), "", "5151234", S::GravaRespComando},
        {"parking 2 short", '5', 18, std::string("52\x05\x12", 4), "", "52512", S::GravaRespComando},
        {"parking 3", '5', 18, std::string("53\x02\x12\x34\x56", 6), "", "53202123456", S::GravaRespComando},
        {"parking other", '5', 18, std::string("5\x01", 2), "", "51" + std::string(20, '9'), S::GravaRespComando},
        {"parking 1 byte", '5', 18, "5", "", "5", S::GravaRespComando},
        {"c code 3 hex then server version", 'c', 3, std::string("c\x01\x02", 3), "",
         "c0102" + server_version, S::GravaRespComando},
        {"c code 3, 1 byte", 'c', 3, "c", "", "c" + server_version, S::GravaRespComando},
        {"c code 3 hex gives way to the version", 'c', 3, "c" + sequence(0x40, 20), "",
         "c404142434445464748494A4B4C" + server_version, S::GravaRespComando},
        {"version: qualifies and differs", 'c', 64, version_answer(0x09, 0x15, 2, 0x07), "APL1",
         "i0209150709150002", S::GravaRespComando},
        {"version: exactly the minimum", 'c', 64, version_answer(0x09, 0x14, 2, 0x00), "APL1",
         "i0209140009150002", S::GravaRespComando},
        {"version: third byte equals f2", 'c', 64, version_answer(0x09, 0x15, 2, 0x15), "APL1",
         "i0209151509150000", S::GravaRespComando},
        {"version: below the minimum", 'c', 64, version_answer(0x09, 0x13, 2, 0xFF), "APL1",
         "i020913FF09150000", S::GravaRespComando},
        {"version: model outside the table", 'c', 64, version_answer(0x99, 0x99, 10, 0x07), "APL1",
         "i1099990709150000", S::GravaRespComando},
        {"version: model 0", 'c', 64, version_answer(0x99, 0x99, 0, 0x07), "APL1",
         "i0099990709150000", S::GravaRespComando},
        {"version: 12 bytes never compare", 'c', 64, version_answer(0x09, 0x15, 2, 0x07, 12), "APL1",
         "i0009150009150000", S::GravaRespComando},
        {"version: image version 0", 'c', 64, version_answer(0x09, 0x15, 2, 0x07), "ZERO",
         "i0209150700000001", S::GravaRespComando},
        {"version: image missing", 'c', 64, version_answer(0x09, 0x15, 2, 0x07), "NONE",
         "i0209150700000001", S::GravaRespComando},
        {"version: 1 byte", 'c', 64, "c", "APL1", "i0000000009150000", S::GravaRespComando},
        {"k template load", 'k', 56, std::string("k\x01\x02", 3), "", "k", S::TemplateLoad},
        {"t template load, 1 byte", 't', 38, "t", "", "t", S::TemplateLoad},
        {"n template delete", 'n', 53, std::string("n\x00", 2), "", "n", S::TemplateDelete},
        {"m counts", 'm', 74, std::string("m2\x01\x02\x00\x05", 6), "", "m202580005", S::GravaRespComandoQtdPend},
        {"m counts held at 9999", 'm', 74, std::string("m2\xFF\xFF\x27\x10", 6), "", "m299999999",
         S::GravaRespComandoQtdPend},
        {"m second count missing", 'm', 74, std::string("m2\x01\x02\x00", 5), "", "m20258",
         S::GravaRespComandoQtdPend},
        {"m other than 2", 'm', 74, std::string("m1\x01\x02\x00\x05", 6), "", "m10258", S::GravaRespComando},
        {"m 1 byte", 'm', 74, "m", "", "m", S::GravaRespComando},
        {"{ answer", '{', 49, std::string("{\x01\x01", 3), "", "{101", S::GravaRespAtualizacaoForcada},
        {"{ 1 byte", '{', 50, "{", "", "{", S::GravaRespAtualizacaoForcada},
        {"other: hex from byte 1", 'M', 72, std::string("M\xDE\xAD", 3), "", "MDEAD", S::GravaRespComando},
        {"other: 1 byte", 'a', 1, "a", "", "a", S::GravaRespComando},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = exact(c.answer);
        const std::string p = param(c.image);
        std::string aviso(48, '#');
        // Only the data field from byte 18 on may change. The returned state tells the caller what
        // to record next, so each case checks it too.
        const AnswerState next = fill_answer_data(-1, c.action, c.code, answer.get(),
                                                  static_cast<int>(c.answer.size()), p.c_str(), aviso.data());
        EXPECT_EQ(aviso.substr(0, 18), std::string(18, '#')) << "notice header touched";
        EXPECT_EQ(aviso.substr(18), data(c.field));
        EXPECT_EQ(next, c.next);
    }
}

// Each of the three answers appends its own line to the message file in call order. The parking
// answer and the template load each write a notice line.
TEST_F(CommandFiles, AnswerLogLines) {
    std::string aviso(48, ' ');
    const std::string p = param("APL1");
    const uint8_t parking[] = {'5', '1', 0, 0, 0};
    fill_answer_data(-1, '5', 18, parking, 5, p.c_str(), aviso.data());
    const uint8_t load[] = {'k'};
    fill_answer_data(-1, 'k', 56, load, 1, p.c_str(), aviso.data());
    const std::string version = version_answer(0x09, 0x15, 2, 0x07);
    auto answer = exact(version);
    fill_answer_data(-1, 'c', 64, answer.get(), 13, p.c_str(), aviso.data());

    // The version line prints the answer's bytes in decimal, so 0x15 shows as 21. The file ends
    // with a 0x1A byte after the last CR LF.
    EXPECT_EQ(log_text(),
              "Recebeu resposta de comandos CONTROLE ESTACIONAMENTO  !!!!!!!!!!!!!!\r\n"
              "Recebeu resposta de carga de TEMPLATE !!!!!!!!!!!!!!!!!!\r\n"
              "versao_apl.v1 = 9, v2 = 21, v3 = 0\r\n\x1a");
}

// The images cover every way a read can fail: a 5-byte file, files outside img/, a file in a
// subdirectory, a directory and a FIFO. Only a plain name read directly from LOCALFILE, as a
// regular file of at least six bytes, succeeds.
TEST_F(CommandFiles, ImageVersion) {
    write_file(image("SHORT"), "09150");
    write_file(image("ab"), "041A2B");
    write_file(dir_.file("x"), "010203");
    write_file(dir_.file("APL2"), "010203");
    ASSERT_EQ(mkdir(image("a").c_str(), 0755), 0);
    write_file(image("a/b"), "010203");
    ASSERT_EQ(mkdir(image("DIR").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(image("FIFO").c_str(), 0644), 0);

    struct Case {
        const char* name;
        std::string parameter;
        bool ok;
        Bytes version;
    };
    const Case cases[] = {
        {"last six characters", "APL1", true, {0x09, 0x15, 0x00}},
        {"exactly six bytes", "ab", true, {0x04, 0x1A, 0x2B}},
        {"name cut at the space", "APL1 trailing", true, {0x09, 0x15, 0x00}},
        {"missing file", "NONE", false, {0, 0, 0}},
        {"shorter than six bytes", "SHORT", false, {0, 0, 0}},
        {"directory", "DIR", false, {0, 0, 0}},
        {"FIFO is not read", "FIFO", false, {0, 0, 0}},
        {"empty name", "", false, {0, 0, 0}},
        {"parent directory", "../x", false, {0, 0, 0}},
        {"dot-dot alone", "..", false, {0, 0, 0}},
        {"absolute name", "/etc/passwd", false, {0, 0, 0}},
        {"subdirectory", "a/b", false, {0, 0, 0}},
        {"backslash", "a\\b", false, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = param(c.parameter);
        // f starts as guard bytes, so the expected zeros on failure show that the function clears
        // the version rather than leaving it untouched.
        uint8_t f[3] = {0xEE, 0xEE, 0xEE};
        EXPECT_EQ(read_image_version(p.c_str(), f), c.ok);
        EXPECT_EQ(Bytes(f, f + 3), c.version);
    }

    // With no LOCALFILE a plain name would be read from the working
    // directory, where "APL2" exists.
    g_settings.localfile.clear();
    const std::string p = param("APL2");
    uint8_t f[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_FALSE(read_image_version(p.c_str(), f));
    EXPECT_EQ(Bytes(f, f + 3), Bytes(3, 0));
}

}  // namespace
}  // namespace tarvo

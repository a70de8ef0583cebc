// Work files (counts, names, opening under the lock), the conversion of their
// blocks, template frames and smartcard collection records.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/block_frames.h"
#include "commands/collection_records.h"
#include "commands/work_files.h"
#include "core/params.h"
#include "support/harness.h"

namespace tarvo {
namespace {

// The table pins down how work_file_count turns a size into a block count per kind. For sub '1',
// whose lines are 12 digits plus CR LF (14 bytes), 238 bytes (17 lines) still fit one block and
// 252 bytes (18 lines) need two. 13 bytes, less than a line, give none. Sub '0' cuts at 238 bytes
// as well, so 239 need a second block.
TEST(WorkFiles, CountsBlocksAndLines) {
    const WorkFileKind& sub1 = *block_kind('1', false);
    const WorkFileKind& sub0 = *block_kind('0', false);
    // Template lists count one per 14-byte line, so 28 bytes give 2. A size that is not a whole
    // number of lines, and an empty list, give -1, as does the last row's 65536 blocks of 238
    // bytes.
    struct Case {
        const WorkFileKind* kind;
        long long size;
        int count;
    } cases[] = {
        {&sub1, 252, 2},   // 18 whole lines
        {&sub1, 250, 2},   // 17 lines and one without CR LF
        {&sub1, 238, 1},   {&sub1, 0, 0},   {&sub1, 13, 0},
        {&sub0, 238, 1},   {&sub0, 239, 2}, {&sub0, 0, 0},
        {&kTemplateListKind, 28, 2}, {&kTemplateListKind, 15, -1}, {&kTemplateListKind, 0, -1},
        {block_kind('E', true), 240, 1},  {block_kind('E', false), 16 * 51, 2},
        {&sub0, 238LL * 65536, -1},       // more blocks than the frame can announce
    };
    // The failure message names the sub and the size, so a failing row can be found in the table.
    for (const Case& c : cases) EXPECT_EQ(work_file_count(*c.kind, c.size), c.count) << c.kind->sub << " " << c.size;
    // An unknown sub letter gives a null kind rather than some default kind.
    EXPECT_EQ(block_kind('Z', false), nullptr);
}

TEST(WorkFiles, NamesStayInTheDirectory) {
    // work_file_name keeps the text up to the first blank, and leaves a 15-character name whole.
    EXPECT_EQ(work_file_name("LISTA.TXT resto"), "LISTA.TXT");
    EXPECT_EQ(work_file_name("123456789012345"), "123456789012345");
    // refused_work_name returns a non-null reason for an empty name, for "." and "..", for a
    // slash, a backslash or a tab anywhere, and for a path from the root.
    for (const char* bad : {"", ".", "..", "a/b", "/etc", "a\\b", "x\ty"})
        EXPECT_NE(refused_work_name(bad), nullptr) << bad;
    // Leading or inner dots are accepted as long as the whole name is not "." or "..".
    for (const char* good : {"LISTA.TXT", "..a", "a..b", ".oculto"}) EXPECT_EQ(refused_work_name(good), nullptr) << good;
}

// Each test gets a fresh scratch directory as g_settings.localfile, the directory work files are
// opened from.
struct OpenWorkFile : ::testing::Test {
    test::ScratchDir dir;
    // saved is initialised before SetUp runs, so TearDown restores the value from before the test
    // even when a test clears the setting.
    std::string saved = g_settings.localfile;
    void SetUp() override { g_settings.localfile = dir.path; }
    void TearDown() override { g_settings.localfile = saved; }
    // open is open_work_file for the sub '1' block kind. count receives the block count and cause
    // the refusal text.
    int open(const std::string& name, int* count, std::string* cause) {
        return open_work_file(0, *block_kind('1', false), name, count, cause);
    }
};

TEST_F(OpenWorkFile, OpensRegularFilesInsideOnly) {
    // 28 digit bytes are two 14-byte lines, which the sub '1' kind counts as one block, as checked
    // below.
    test::write_file(dir.file("A.TXT"), std::string(28, '0'));
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    test::write_file(dir.file("sub/B.TXT"), "x");
    // LINK's relative target resolves inside the directory. OUT points outside it and must be
    // refused even though its target exists.
    ASSERT_EQ(symlink("A.TXT", dir.file("LINK").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", dir.file("OUT").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("FIFO").c_str(), 0644), 0);
    int count = 0;
    std::string cause;
    int fd = open("A.TXT", &count, &cause);
    ASSERT_GE(fd, 0) << cause;
    EXPECT_EQ(count, 1);
    close(fd);
    fd = open("LINK", &count, &cause);  // a link that stays inside
    EXPECT_GE(fd, 0) << cause;
    if (fd >= 0) close(fd);
    struct Case {
        const char* name;
        const char* cause;
    } cases[] = {{"OUT", "fora de LOCALFILE"}, {"FIFO", "nao e um arquivo comum"}, {"sub", "nao e um arquivo comum"},
                 {"NADA", "File not found"},   {"sub/B.TXT", "separador"}};
    // Each refusal returns -1 and a cause holding the expected phrase. The phrases are the
    // function's own messages, matched as substrings.
    for (const Case& c : cases) {
        // The cause is cleared so that a phrase left by the previous case cannot satisfy the
        // check.
        cause.clear();
        EXPECT_EQ(open(c.name, &count, &cause), -1) << c.name;
        EXPECT_NE(cause.find(c.cause), std::string::npos) << c.name << ": " << cause;
    }
}

TEST_F(OpenWorkFile, WaitsForTheWritersLockThenGivesUp) {
    test::write_file(dir.file("A.TXT"), std::string(14, '1'));
    // Holding an exclusive flock on ".dMut1.lock" in the work directory stands for a writer of sub
    // '1' files. Opening that kind must then give up with a cause containing "bloqueado" rather
    // than hang.
    int lock = ::open(dir.file(".dMut1.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    int count = 0;
    std::string cause;
    EXPECT_EQ(open("A.TXT", &count, &cause), -1);
    EXPECT_NE(cause.find("bloqueado"), std::string::npos) << cause;
    // Another kind's lock does not stand in the way.
    int fd = open_work_file(0, *block_kind('2', false), "A.TXT", &count, &cause);
    EXPECT_GE(fd, 0) << cause;
    if (fd >= 0) close(fd);
    // Once the lock is released the same open succeeds, so the earlier refusal came from the lock
    // and not from the file.
    flock(lock, LOCK_UN);
    fd = open("A.TXT", &count, &cause);
    EXPECT_GE(fd, 0) << cause;
    // The lock is not held while the file stays open.
    EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    if (fd >= 0) close(fd);
    close(lock);
}

TEST_F(OpenWorkFile, RefusesBadTemplateListsAndAnEmptyDirectorySetting) {
    // Fifteen bytes are not a whole number of 14-byte template lines.
    test::write_file(dir.file("T.TXT"), std::string(15, '1'));
    int count = 0;
    std::string cause;
    // The template list is refused with -3, a code apart from the -1 of the other refusals.
    EXPECT_EQ(open_work_file(0, kTemplateListKind, "T.TXT", &count, &cause), -3);
    // With the setting cleared, the open fails before the file is looked at, and the cause names
    // LOCALFILE.
    g_settings.localfile.clear();
    EXPECT_EQ(open("T.TXT", &count, &cause), -1);
    EXPECT_NE(cause.find("LOCALFILE"), std::string::npos);
}

// convert runs one convert_block over the whole input into a 1024-byte buffer and drops the item
// count and position outputs. A negative result becomes the word "invalid", so the table can hold
// failures beside byte strings.
std::string convert(const WorkFileKind& kind, const std::string& in, bool letters = false) {
    uint8_t out[1024];
    int items = 0, at = 0;
    int n = convert_block(kind, reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(in.size()), out,
                          sizeof out, &items, &at, letters);
    return n < 0 ? "invalid" : std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(BlockConversion, ItemsOfEachKind) {
    // The sub '4' item is 12 hex digits followed by six characters, each raised by kSub4Offset
    // plus its position. The expected bytes show the converter lowering them back, so "00FF1A"
    // comes out as 00 FF 1A.
    std::string sub4 = "0123456789AB";
    const char tail[] = "00FF1A";
    for (int i = 0; i < 6; ++i) sub4.push_back(static_cast<char>(tail[i] + kSub4Offset + i));
    // Sub '1' packs its 12 digits two to a byte, so 000004001001 gives 00 00 04 00 10 01. Sub '7'
    // turns a three-digit decimal into two big-endian bytes (300 gives 01 2C). Sub 'E' with block
    // lists gives one byte per line. Without them it packs 12 digits and adds the last two decimal
    // digits as one byte (12 gives 0C). A 1Ah byte ends the input, and a blank before an item is
    // accepted.
    struct Case {
        char sub;
        bool block_lists;
        std::string in;
        std::string out;
    } cases[] = {
        {'1', false, "000004001001\r\n 00000400100A\r\n", std::string("\x00\x00\x04\x00\x10\x01\x00\x00\x04\x00\x10\x0A", 12)},
        {'1', false, "000004001001", std::string("\x00\x00\x04\x00\x10\x01", 6)},
        {'1', false, "000004001001\r\n\x1Agarbage", std::string("\x00\x00\x04\x00\x10\x01", 6)},
        {'1', false, "00000400100\r\n", "invalid"},            // 11 digits
        {'1', false, "0000040010011\r\n", "invalid"},          // 13 digits
        {'1', false, "A00004001001\r\n", "invalid"},           // starts with a letter
        {'1', false, "000004001001 000004001001\r\n", "invalid"},  // two items on a line
        {'1', false, "\r\n", "invalid"},                       // bare line end
        {'1', false, "000004001001\r000004001001", "invalid"}, // CR without LF
        {'4', false, sub4 + "\r\n", std::string("\x01\x23\x45\x67\x89\xAB\x00\xFF\x1A", 9)},
        {'7', false, "300\r\n001\r\n", std::string("\x01\x2C\x00\x01", 4)},
        {'7', false, "30A\r\n", "invalid"},
        {'A', false, "0123456789ABCDEF01234567\r\n", std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x01\x23\x45\x67", 12)},
        {'B', false, "123456\r\n", "\x12\x34\x56"},
        {'C', false, "002" + std::string("08001200") + std::string(48, '0') + "\r\n",
         std::string("\x00\x02\xE0\x12\xD0", 5) + std::string(18, '\0')},
        {'E', true, "1\r\n0\r\n", std::string("\x01\x00", 2)},
        {'E', false, "00000400100112\r\n", std::string("\x00\x00\x04\x00\x10\x01\x0C", 7)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convert(*block_kind(c.sub, c.block_lists), c.in), c.out) << c.sub << " " << c.in;
    // Binary kinds go as they are.
    std::string bin("\x00\r\n\xFF", 4);
    // Sub '0' is binary: CR LF and FFh bytes come out unchanged.
    EXPECT_EQ(convert(*block_kind('0', false), bin), bin);
    // Matriculas of template lists may start with a letter.
    EXPECT_EQ(convert(kTemplateListKind, "A00004001001\r\n", true), std::string("\xA0\x00\x04\x00\x10\x01", 6));
    // block_sum adds the bytes: FFh + FFh + 03h = 255 + 255 + 3 = 513 = 0201h.
    const uint8_t sum_bytes[] = {0xFF, 0xFF, 0x03};
    EXPECT_EQ(block_sum(sum_bytes, 3, 0), 0x0201);
}

TEST(TemplateFrames, PartsByResultAndTechnology) {
    // set1 counts up from 00h and set2 from 80h, so each part of a frame shows which set it came
    // from.
    uint8_t set1[413], set2[413];
    for (int i = 0; i < 413; ++i) {
        set1[i] = static_cast<uint8_t>(i);
        set2[i] = static_cast<uint8_t>(0x80 + i);
    }
    // A template part is an index byte, 0 for the titular and 1 for the alternate, followed by the
    // first size bytes of its set.
    auto part = [](uint8_t index, const uint8_t* set, int size) {
        return std::string(1, static_cast<char>(index)) + std::string(reinterpret_cast<const char*>(set), size);
    };
    // The head is 8 bytes: the action 't', the byte passed as the second argument (01h here), and
    // the 12-digit matricula packed into six bytes.
    const std::string head("t\x01\x00\x00\x00\x00\x10\x0A", 8);
    // Template sizes go by technology: 9 bytes for '1', 348 for '2' and '3', and 413 for '4' to
    // '8'.
    const std::string t1 = part(0, set1, 9), a1 = part(1, set2, 9);
    const std::string t2 = part(0, set1, 348), a2 = part(1, set2, 348);
    const std::string t4 = part(0, set1, 413), a4 = part(1, set2, 413);
    // Every technology with both templates (1), the titular only (2), the
    // alternate only (3) and none (0); "5" and "7" hold the titular back for
    // a second frame.
    struct Case {
        int result;
        char tech;
        std::string part;
        bool held;
    } cases[] = {
        {1, '1', t1 + a1, false}, {2, '1', t1, false}, {3, '1', a1, false},
        {1, '2', t2 + a2, false}, {2, '2', t2, false}, {3, '2', a2, false},
        {1, '3', a2, false},      {2, '3', t2, false}, {3, '3', a2, false},
        {1, '4', t4 + a4, false}, {2, '4', t4, false}, {3, '4', a4, false},
        {1, '5', a4, true},       {2, '5', std::string(1, '\0'), true}, {3, '5', a4, false},
        {1, '6', t4 + a4, false}, {2, '6', t4, false}, {3, '6', a4, false},
        {1, '7', a4, true},       {2, '7', std::string(1, '\0'), true}, {3, '7', a4, false},
        {1, '8', t4 + a4, false}, {2, '8', t4, false}, {3, '8', a4, false},
        {0, '1', "", false},      {0, '4', "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "result " << c.result << ", technology " << c.tech);
        uint8_t frame[1024];
        // Filling the frame with EEh lets the check after the build show that nothing is written
        // past the returned length.
        std::memset(frame, 0xEE, sizeof frame);
        HeldTemplate held;
        int n = build_template_frame(frame, 0x01, "00000000100A", c.result, c.tech, set1, set2, &held);
        ASSERT_EQ(n, static_cast<int>(head.size() + c.part.size()));
        EXPECT_TRUE(std::string(reinterpret_cast<char*>(frame), n) == head + c.part);
        EXPECT_EQ(frame[n], 0xEE);
        EXPECT_EQ(held.present, c.held);
        if (c.held) {
            EXPECT_EQ(held.index, 0);
            EXPECT_EQ(held.len, 413);
            // held.data points into set1 itself, so the caller must keep the set alive until the
            // second frame is built.
            EXPECT_EQ(held.data, set1);
        }
    }
    // The held titular goes out in the second frame, index 00h; without a
    // kept template the frame is the head alone.
    uint8_t frame[1024];
    HeldTemplate held;
    // Result 1 at technology '5' holds the titular back. The second frame then carries 8 head
    // bytes plus an index byte and 413 template bytes, 422 in all.
    build_template_frame(frame, 0, "000000001001", 1, '5', set1, set2, &held);
    ASSERT_EQ(build_second_template_frame(frame, 0, "000000001001", 0, held.data), 422);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(frame) + 8, 414) == t4);
    EXPECT_EQ(build_second_template_frame(frame, 0, "000000001001", 2, nullptr), 8);
    // The terminal's biometric level.
    EXPECT_EQ(build_level_frame(frame, 3), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(frame), 9), std::string("k\x02\0\0\0\0\0\0\x03", 9));
}

// The terminal address in the fixed 15-character form, dotted with leading zeros, that the records
// carry.
const char kAddr[] = "010.000.000.015";

// records converts one collection frame into text records in a 4000-byte buffer. count receives
// the number of records, and a negative result becomes "invalid".
std::string records(CollectionKind kind, const std::string& frame, int* count) {
    char out[4000];
    int n = convert_collection_frame(kind, reinterpret_cast<const uint8_t*>(frame.data()),
                                     static_cast<int>(frame.size()), kAddr, out, sizeof out, count);
    return n < 0 ? "invalid" : std::string(out, static_cast<size_t>(n));
}

TEST(CollectionRecords, PassageRecords) {
    const std::string f = std::string("1\xF0\x90\xF1\x08\x30\x15\xF2\x03\x26\xF3\x00\x00\x00\x00\x00\x10\x01"
                                      "\xF9\x07\xF4\x2A\xFF", 23);
    // The action byte '1' marks a passage frame. Its fields are tagged F0h to F4h and it closes
    // with FFh.
    EXPECT_EQ(collection_kind('1', reinterpret_cast<const uint8_t*>(f.data()), 23), CollectionKind::passage);
    int count = 0;
    std::string r = records(CollectionKind::passage, f, &count);
    EXPECT_EQ(count, 1);
    // The length counter: 47, 12 more for F3h, 2 for F9h; counter + 1
    // characters after the length byte.
    ASSERT_EQ(r.size(), 63u);
    // In this record the length byte counts the characters after it: 62 of the 63.
    EXPECT_EQ(static_cast<uint8_t>(r[0]), 62);
    // The record starts with the matricula decoded from the six F3h bytes, then the F1h bytes 08
    // 30 15 as "083015" and the F2h bytes 03 26 as "0326".
    EXPECT_EQ(r.substr(1, 27), "000000001001" "083015" "0326" "99" "01" "1");
    // The converter's address argument fills characters 28 to 42.
    EXPECT_EQ(r.substr(28, 15), kAddr);
    EXPECT_EQ(r.substr(43, 3), "2A0");
    // A record whose closing tag never comes, an unknown tag, a tag cut short.
    for (const std::string& bad : {std::string("1\xF0\x10\xFF", 4), std::string("1\xF0\x10\xEE\x00\xF4\x00", 7),
                                   std::string("1\xF3\x00\x00", 4)})
        EXPECT_EQ(records(CollectionKind::passage, bad, &count), "invalid");
}

TEST(CollectionRecords, FieldAndBackupRecords) {
    // Field 24 (credits) of serial 4001001.
    const std::string f = std::string("40\xD1\x00\x3D\x0C\xE9\xD0\x15\x03\x26\x10\x30\x00\x01\xD2\x18\xD3", 18) +
                          std::string("\x01\x2C\x00\x00\x00", 5) + "\xFF";
    // Action '4' with a '0' after it is recognised as a field record frame.
    EXPECT_EQ(collection_kind('4', reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size())),
              CollectionKind::field0);
    int count = 0;
    std::string r = records(CollectionKind::field0, f, &count);
    ASSERT_EQ(count, 1) << r;
    ASSERT_EQ(r.size(), 83u);
    // Unlike the passage record, this record's length byte equals its whole size, 83.
    EXPECT_EQ(static_cast<uint8_t>(r[0]), 83);
    // The D1h bytes 00 3D 0C E9 are 3D0CE9h = 4001001, written as 10 digits. The D0h bytes give
    // "15032610300001", and D2h 18h gives field 24.
    EXPECT_EQ(r.substr(1, 26), "0004001001" "15032610300001" "24");
    // A value whose field cannot be decoded.
    EXPECT_EQ(records(CollectionKind::field0, std::string("40\xD2\x63\xD3\x00\x00\x00\x00\x00\xFF", 11), &count),
              "invalid");

    // A backup frame, action '2', converted with its kind given directly.
    const std::string b = std::string("2\xD5\x90\xDA\x00\x00\x00\x00\x10\x01\xDB\x01\x01\x0A\xDC\xFF\xFF", 17);
    r = records(CollectionKind::backup, b, &count);
    ASSERT_EQ(r.size(), 70u);
    // As in the passage record, the length byte (69) is one less than the size (70).
    EXPECT_EQ(static_cast<uint8_t>(r[0]), 69);
    // The matricula comes from the six bytes after DAh.
    EXPECT_EQ(r.substr(1, 12), "000000001001");
    EXPECT_EQ(r[27], '1');
    EXPECT_EQ(r.substr(47, 8), "010100  ");  // a "1" at 51 becomes "0"; FFh leaves 53-54 blank
}

}  // namespace
}  // namespace tarvo

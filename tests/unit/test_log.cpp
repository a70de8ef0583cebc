// The message file and the event log; the message files: names, the new
// file at a size or at midnight, the limits on the old ones, reopening.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/log_files.h"
#include "core/params.h"
#include "link/slots.h"
#include "platform/events.h"
#include "support/harness.h"

using namespace tarvo;
using tarvo::test::file_exists;
using tarvo::test::read_file;
using tarvo::test::ScratchDir;
using tarvo::test::WorkingDirectory;
using tarvo::test::write_file;

namespace {

// Keeps each event as its type, a space and its text, dropping the other two arguments. The
// expected strings show that the text itself starts with the event number.
struct CaptureSink : platform::EventSink {
    std::vector<std::string> events;
    void report(const std::string&, int type, int, const std::string& text) override {
        events.push_back(std::to_string(type) + " " + text);
    }
};

// Runs each test in its own directory with a fresh message file and events captured.
class MessageLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cwd_.enter(dir_.path));
        reset_settings();
        init_terminal_tables(20);
        std::memcpy(g_slots[3].terminal_address, "010.000.000.015", 16);
        platform::set_event_sink(&sink_);
    }
    // Settings are reset again so that limits set by one test (menskb, mensarqs and the rest) do
    // not carry into the next. The file is closed before the directory is left.
    void TearDown() override {
        platform::set_event_sink(nullptr);
        close_message_file();
        reset_settings();
        ASSERT_TRUE(cwd_.leave());
    }
    // Reads whichever file message_file_name() names now, so after a roll it sees only the newest
    // file.
    std::string contents() { return read_file(dir_.file(message_file_name())); }

    ScratchDir dir_;
    WorkingDirectory cwd_;  // in dir_ from SetUp to TearDown
    CaptureSink sink_;
};

// Before create_message_file runs, lines go to a file named plainly "MensTarvo". After it, they go
// to a timed name of 19 characters: "MensTarvo", six digits and ".log". A terminal of -1 adds no
// prefix, while terminal 3 adds "_" and the address set in SetUp. Each write moves the single
// trailing 0x1A to the new end, and plain lines report no events.
TEST_F(MessageLog, LinesBeforeTheFileGoToMensTarvoThenToTheTimedFile) {
    log_line(-1, "antes %d", 1);
    EXPECT_EQ(read_file(dir_.file("MensTarvo")), "antes 1\r\n\x1a");
    ASSERT_EQ(create_message_file(), 0);
    std::string name = message_file_name();
    ASSERT_EQ(name.size(), 19u);
    EXPECT_EQ(name.substr(0, 9), "MensTarvo");
    EXPECT_EQ(name.substr(15), ".log");
    log_line(3, "InicTerm");
    log_line(-1, "sem terminal");
    EXPECT_EQ(contents(), "_010.000.000.015InicTerm\r\nsem terminal\r\n\x1a");
    EXPECT_TRUE(sink_.events.empty());
}

// Both calls write the line and also report an event of type 1 (ids 209 and 210). The event text
// is the line followed by " .". The error text already ended in a space, which is why two spaces
// come before the dot.
TEST_F(MessageLog, ErrorAndNoticeLinesAlsoReportEvents) {
    ASSERT_EQ(create_message_file(), 0);
    log_error(3, "Erro na funcao %s ", "sqlle_info_bloq");
    log_notice("aviso %d", 7);
    EXPECT_EQ(contents(), "_010.000.000.015Erro na funcao sqlle_info_bloq \r\naviso 7\r\n\x1a");
    ASSERT_EQ(sink_.events.size(), 2u);
    EXPECT_EQ(sink_.events[0], "1 209 _010.000.000.015Erro na funcao sqlle_info_bloq  .");
    EXPECT_EQ(sink_.events[1], "1 210 aviso 7 .");
}

// With eventos at 0, both log_error's event and a direct report_event are dropped, but the line is
// still written to the file.
TEST_F(MessageLog, EventosZeroSilencesEventsButNotLines) {
    ASSERT_EQ(create_message_file(), 0);
    g_settings.eventos = 0;
    log_error(-1, "falhou");
    report_event(4, 100, "*** Inicio do Programa ***");
    EXPECT_TRUE(sink_.events.empty());
    EXPECT_EQ(contents(), "falhou\r\n\x1a");
}

// The event id comes from the terminal's status_code and the type from the second argument. The
// text names the terminal as "<address>-<index>", and report_status_error inserts " - ERR <code>"
// before the message. No message file is needed for this.
TEST_F(MessageLog, StatusEventsNameTheTerminal) {
    g_terminals[3].status_code = 113;
    report_status(3, 4);
    g_terminals[3].status_code = 164;
    report_status_error(3, 1, -5);
    ASSERT_EQ(sink_.events.size(), 2u);
    EXPECT_EQ(sink_.events[0], "4 113 Terminal 010.000.000.015-3 Inicio de Conexao.");
    EXPECT_EQ(sink_.events[1], "1 164 Terminal 010.000.000.015-3 - ERR -5 Nao conseguiu conexao com a Base de Dados.");
}

// The 1024-character cut applies to the formatted text alone: the 16-character prefix and the CR
// LF come on top of it.
TEST_F(MessageLog, LongTextIsCutTo1024Characters) {
    ASSERT_EQ(create_message_file(), 0);
    std::string big(3000, 'x');
    log_line(3, "%s", big.c_str());
    EXPECT_EQ(contents(), "_010.000.000.015" + std::string(1024, 'x') + "\r\n\x1a");
}

// Thread 0 logs with the terminal prefix and the others without, so lines of both forms interleave
// in one file.
TEST_F(MessageLog, ConcurrentWritersNeverInterleave) {
    ASSERT_EQ(create_message_file(), 0);
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int k = 0; k < kLines; ++k) log_line(t == 0 ? 3 : -1, "thread %d line %d", t, k);
        });
    for (auto& th : threads) th.join();
    std::string all = contents();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\x1a');
    // The first 0x1A being the last byte shows that no write ever left a marker behind in the
    // middle of the file.
    EXPECT_EQ(all.find('\x1a'), all.size() - 1);
    // Every line is whole, and each thread's lines keep their order.
    std::vector<int> next(kThreads, 0);
    size_t pos = 0, lines = 0;
    // Stops short of the final marker byte; each pass takes the text up to the next CR LF.
    while (pos < all.size() - 1) {
        size_t end = all.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = all.substr(pos, end - pos);
        // Thread 0's prefix is stripped so that every line parses with the same format.
        if (line.rfind("_010.000.000.015", 0) == 0) line.erase(0, 16);
        int t = -1, k = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &k), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        // Compares k with the next number expected for that thread and then advances it, so a
        // lost, repeated or reordered line fails.
        EXPECT_EQ(k, next[t]++);
        ++lines;
        pos = end + 2;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// Each event id has its own template around the insertion string. Some add a fixed phrase before
// or after it, and some only add " ." or "."; for example, id 311 with "x" gives "311 x.".
TEST(EventText, FillsTheInsertionString) {
    struct Case {
        int id;
        const char* text;
        const char* expected;
    } cases[] = {
        {100, "*** Inicio do Programa ***", "100 Programa Tarvo Instalado *** Inicio do Programa ***. "},
        {190, "Dupla Conexão!!!", "190 Dupla Conexão!!! ."},
        {311, "x", "311 x."},
        {111, "* ERRO Conexao USUTCP *", "111 Erro em Conexao Principal * ERRO Conexao USUTCP *"},
        {123, "010.000.000.015-3",
         "123 Terminal 010.000.000.015-3 Numero de erros na tentativa de gravar aviso (CP_BN) atingiu maximo."},
    };
    for (const auto& c : cases) EXPECT_EQ(format_event(c.id, c.text), c.expected) << c.id;
    EXPECT_EQ(event_source_name(), "Tarvo-Deb(V.18.31.00 )");
}

// Retention works with times as int64 nanoseconds. Even 100 days, 8.64e15 ns, fits easily.
constexpr int64_t kSecond = 1000000000;

// The digits are the hours, minutes and seconds of the given second of the day: 14*3600+25*60+30 =
// 51930 gives "142530". 86401 gives "000001", so values are taken modulo one day.
// is_message_file_name accepts only this exact form, matching case, with six digits and ending in
// ".log".
TEST(MessageFileNames, KeepTheFormOfTheStartTime) {
    EXPECT_EQ(message_file_name_at(14 * 3600 + 25 * 60 + 30), "MensTarvo142530.log");
    EXPECT_EQ(message_file_name_at(86399), "MensTarvo235959.log");
    EXPECT_EQ(message_file_name_at(86400 + 1), "MensTarvo000001.log");  // past midnight wraps
    EXPECT_TRUE(is_message_file_name("MensTarvo000000.log"));
    for (const char* other : {"MensTarvo", "MensTarvo142530.log.1", "MensTarvo14253a.log", "mensTarvo142530.log",
                              "MensTarvo1425300.log", "Param.txt"})
        EXPECT_FALSE(is_message_file_name(other)) << other;
}

// Uses the real clock and local zone. The result must be strictly later, at most 25 hours away (a
// long daylight-saving day), exactly 00:00:00, and on a different day of the year.
TEST(MessageFileNames, NextMidnightIsTheStartOfTheNextLocalDay) {
    const std::time_t now = std::time(nullptr);
    const std::time_t next = next_local_midnight(now);
    std::tm a{}, b{};
    localtime_r(&now, &a);
    localtime_r(&next, &b);
    EXPECT_GT(next, now);
    EXPECT_LE(next - now, 25 * 3600);
    EXPECT_EQ(b.tm_hour * 3600 + b.tm_min * 60 + b.tm_sec, 0);
    EXPECT_NE(a.tm_yday, b.tm_yday);
}

// Each entry is a name, a size in bytes and a last-write time. The list is not in age order, so
// the function must order the files by time itself. With the current file counted first, then a to
// d from newest to oldest, the running totals are 100, 200, 300, 400 and 700. A limit of 250
// therefore keeps current and a, and 450 drops only d. In the last case the count of 3 removes c
// and d and the 5-day age removes d, which leaves c and d removed.
TEST(MessageFileRetention, RemovesTheOldestBeyondEachLimit) {
    const int64_t now = 100 * 86400 * kSecond;
    // current, then a (newest) to d (oldest).
    const std::vector<MessageFileInfo> files = {
        {"MensTarvo000004.log", 300, now - 10 * 86400 * kSecond},
        {"MensTarvo000001.log", 100, now - 1 * kSecond},
        {"MensTarvo000002.log", 100, now - 2 * kSecond},
        {"MensTarvo000003.log", 100, now - 3 * 86400 * kSecond},
        {"MensTarvo000009.log", 100, now - 5 * kSecond},  // the current one: newest or not, kept
    };
    const std::string current = "MensTarvo000009.log";
    struct Case {
        const char* name;
        RetentionLimits limits;
        std::vector<std::string> removed;
    } cases[] = {
        {"no limits", {}, {}},
        {"total size: the current and the newest fit", {250, 0, 0},
         {"MensTarvo000002.log", "MensTarvo000003.log", "MensTarvo000004.log"}},
        {"total size: all fit", {700, 0, 0}, {}},
        {"a big old file passes the total, a small newer one stays", {450, 0, 0}, {"MensTarvo000004.log"}},
        {"count", {0, 0, 3}, {"MensTarvo000003.log", "MensTarvo000004.log"}},
        {"count of one keeps the current only", {0, 0, 1},
         {"MensTarvo000001.log", "MensTarvo000002.log", "MensTarvo000003.log", "MensTarvo000004.log"}},
        {"age", {0, 2 * 86400 * kSecond, 0}, {"MensTarvo000003.log", "MensTarvo000004.log"}},
        {"the first limit passed wins", {10000, 5 * 86400 * kSecond, 3},
         {"MensTarvo000003.log", "MensTarvo000004.log"}},
    };
    for (const Case& c : cases) {
        // Sorted before comparing, since the order of the returned names is not what is tested.
        std::vector<std::string> removed = message_files_to_remove(files, current, c.limits, now);
        std::sort(removed.begin(), removed.end());
        EXPECT_EQ(removed, c.removed) << c.name;
    }
    // An old current file is never removed, whatever the limits.
    const std::vector<MessageFileInfo> only_old = {{current, 1000, 0}};
    // Limits of one byte, one nanosecond and one file, with a write time of 0: the current file
    // alone still stays.
    EXPECT_TRUE(message_files_to_remove(only_old, current, {1, 1, 1}, now).empty());
}

// The message log's fixture, with the message files of its directory.
class MessageFiles : public MessageLog {
protected:
    // The message files in the directory, in the order they were started:
    // by name, from the first one on (names may pass midnight).
    std::vector<std::string> files_from(const std::string& first) {
        // Plain sorting puts names past midnight first, so the list is rotated to start at
        // `first`. For example, 000001, 235958 and 235959 with first 235958 become 235958, 235959,
        // 000001. If `first` is absent, the sorted order stands.
        std::vector<std::string> names = list();
        std::sort(names.begin(), names.end());
        auto it = std::find(names.begin(), names.end(), first);
        if (it != names.end()) std::rotate(names.begin(), it, names.end());
        return names;
    }
    // Only names in the message-file form are listed, so "MensTarvo" and other files are left out.
    // A directory that cannot be opened gives an empty list.
    std::vector<std::string> list() {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir_.path.c_str())) {
            while (dirent* e = readdir(d))
                if (is_message_file_name(e->d_name)) names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    // An earlier file of `size` bytes last written `age` seconds ago.
    void old_file(const std::string& name, size_t size, long age) {
        // Sets both the access and modification times back by `age` seconds, so retention sees the
        // file as that old.
        write_file(dir_.file(name), std::string(size, 'x'));
        utimbuf t{};
        t.actime = t.modtime = std::time(nullptr) - age;
        ASSERT_EQ(utime(dir_.file(name).c_str(), &t), 0);
    }
};

// Every file holds whole lines, CR LF each, and one 0x1A, at its very end.
void expect_whole_lines(const std::string& name, const std::string& text) {
    // A file holding only the marker passes. Otherwise the two bytes before the marker must be CR
    // LF, so the file ends on a whole line.
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.find('\x1a'), text.size() - 1) << name;
    if (text.size() > 1) {
        ASSERT_GE(text.size(), 3u) << name;
        EXPECT_EQ(text.substr(text.size() - 3, 2), "\r\n") << name;
    }
}

// A menskb of 1 gives files of at most 1024 bytes. Each line is 10 + 80 + 2 = 92 bytes, so 11
// lines plus the marker make 1013 bytes, and 60 lines need 6 files.
TEST_F(MessageFiles, ASmallSizeLimitStartsNewFilesOfWholeLines) {
    g_settings.menskb = 1;
    ASSERT_EQ(create_message_file(), 0);
    const std::string first = message_file_name();
    for (int k = 0; k < 60; ++k) log_line(-1, "linha %03d %s", k, std::string(80, 'm').c_str());
    const std::vector<std::string> names = files_from(first);
    ASSERT_GE(names.size(), 5u);
    std::string all;
    for (const std::string& n : names) {
        const std::string text = read_file(dir_.file(n));
        expect_whole_lines(n, text);
        EXPECT_LE(text.size(), 1024u) << n;
        // Each file's marker is dropped before the text is joined. The result must equal the 60
        // lines in order, so no line is split or lost across a roll.
        all += text.substr(0, text.size() - 1);
    }
    std::string expected;
    for (int k = 0; k < 60; ++k) {
        char line[128];
        std::snprintf(line, sizeof line, "linha %03d %s\r\n", k, std::string(80, 'm').c_str());
        expected += line;
    }
    EXPECT_EQ(all, expected);
}

// Lines average about 19 bytes, so 6000 of them make about 116 KB, well over ten files of 4 KB.
TEST_F(MessageFiles, NoLineIsLostOrSplitWhileManyThreadsWriteAcrossRolls) {
    g_settings.menskb = 4;
    ASSERT_EQ(create_message_file(), 0);
    const std::string first = message_file_name();
    constexpr int kThreads = 4, kLines = 1500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int k = 0; k < kLines; ++k) log_line(-1, "thread %d line %d", t, k);
        });
    for (auto& th : threads) th.join();
    const std::vector<std::string> names = files_from(first);
    ASSERT_GE(names.size(), 10u);
    std::vector<int> next(kThreads, 0);
    for (const std::string& n : names) {
        const std::string text = read_file(dir_.file(n));
        expect_whole_lines(n, text);
        // Stops before the marker at the end of each file.
        for (size_t pos = 0; pos + 1 < text.size();) {
            const size_t end = text.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos) << n;
            int t = -1, k = -1;
            const std::string line = text.substr(pos, end - pos);
            ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &k), 2) << n << ": " << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            EXPECT_EQ(k, next[t]++) << n;
            pos = end + 2;
        }
    }
    // Every thread's count reaching 1500 shows that no line was lost in any file.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
}

TEST_F(MessageFiles, MidnightStartsANewFile) {
    // A time zone in which local midnight comes two seconds from now
    // (POSIX offsets are hours west of UTC, seconds allowed).
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    const std::time_t now = std::time(nullptr);
    // now % 86400 is the UTC second of the day, and local time is UTC minus west. For example, UTC
    // 36000 gives west -50398 and local 86398, which is 23:59:58.
    long west = static_cast<long>(now % 86400) - 86398;  // local = UTC - west = 23:59:58
    // Offsets of 23 hours or more east get a day added, which keeps the local time of day the
    // same. For example, UTC 100 gives west -86298, which becomes 102, and local -2, which is
    // again 23:59:58.
    if (west <= -86400 + 3600) west += 86400;
    char tz[64];
    // East offsets are written with "-", then hours, minutes and seconds. For example, west -50398
    // becomes "XXX-13:59:58".
    std::snprintf(tz, sizeof tz, "XXX%s%ld:%02ld:%02ld", west < 0 ? "-" : "", std::labs(west) / 3600,
                  std::labs(west) / 60 % 60, std::labs(west) % 60);
    setenv("TZ", tz, 1);
    // tzset makes the new zone take effect before the file name is chosen.
    tzset();
    ASSERT_EQ(create_message_file(), 0);
    const std::string first = message_file_name();
    log_line(-1, "ontem");
    // 2.5 seconds is enough to pass local midnight, so the next line starts a new file.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    log_line(-1, "hoje");
    const std::string second = message_file_name();
    // TZ is restored before the checks, so the zone does not stay changed.
    if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
    tzset();
    EXPECT_EQ(first.substr(9, 4), "2359") << tz;
    EXPECT_NE(second, first);
    EXPECT_EQ(second.substr(9, 4), "0000");
    EXPECT_EQ(read_file(dir_.file(first)), "ontem\r\n\x1a");
    EXPECT_EQ(read_file(dir_.file(second)), "hoje\r\n\x1a");
}

TEST_F(MessageFiles, AFileStartedInATakenSecondLeavesTheEarlierOneAlone) {
    // The names of this second and the next few exist already (an earlier
    // start in the same second, or a file of another day).
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The local second of the day. Adding k may pass 86400, which wraps as shown in
    // MessageFileNames.
    const int second = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    std::set<std::string> taken;
    for (int k = 0; k < 5; ++k) {
        taken.insert(message_file_name_at(second + k));
        write_file(dir_.file(message_file_name_at(second + k)), "antiga\r\n\x1a");
    }
    // A start must pick a name outside the five already taken and must not overwrite any of them.
    ASSERT_EQ(create_message_file(), 0);
    const std::string name = message_file_name();
    EXPECT_TRUE(is_message_file_name(name));
    EXPECT_EQ(taken.count(name), 0u) << name;
    log_line(-1, "nova");
    EXPECT_EQ(read_file(dir_.file(name)), "nova\r\n\x1a");
    for (const std::string& n : taken) EXPECT_EQ(read_file(dir_.file(n)), "antiga\r\n\x1a") << n;
    // A second start right away gets a name of its own as well.
    ASSERT_EQ(create_message_file(), 0);
    EXPECT_NE(message_file_name(), name);
    EXPECT_EQ(read_file(dir_.file(name)), "nova\r\n\x1a");
}

TEST_F(MessageFiles, StartingRemovesTheOldestFilesBeyondTheLimits) {
    // Files of earlier starts, oldest first, 400 KB each.
    old_file("MensTarvo010000.log", 400 * 1024, 3 * 3600);
    old_file("MensTarvo020000.log", 400 * 1024, 2 * 3600);
    old_file("MensTarvo030000.log", 400 * 1024, 1 * 3600);
    old_file("MensTarvo", 10, 4 * 3600);          // not a message file of this form
    old_file("Param.txt", 10, 4 * 3600);
    // A total of 1 MB against three files of 400 KB: the current file, 030000 and 020000 come to
    // 800 KB and fit, while adding 010000 would pass the limit. Names not in the form stay,
    // however old they are.
    g_settings.menstotalmb = 1;
    ASSERT_EQ(create_message_file(), 0);
    EXPECT_FALSE(file_exists(dir_.file("MensTarvo010000.log")));
    EXPECT_TRUE(file_exists(dir_.file("MensTarvo020000.log")));
    EXPECT_TRUE(file_exists(dir_.file("MensTarvo030000.log")));
    EXPECT_TRUE(file_exists(dir_.file("MensTarvo")));
    EXPECT_TRUE(file_exists(dir_.file("Param.txt")));
    // Each removal is recorded as a line in the new file.
    EXPECT_NE(read_file(dir_.file(message_file_name())).find("Removeu arquivo de mensagens antigo MensTarvo010000.log"),
              std::string::npos);
}

TEST_F(MessageFiles, ManyStartsAreBoundedByTheCountAndTheAge) {
    // A server started again and again leaves a small file per start.
    for (int k = 0; k < 12; ++k) old_file(message_file_name_at(3600 + k), 50, 600 - k);
    old_file("MensTarvo050000.log", 50, 40 * 86400);
    // The count keeps the current file and four earlier ones. The 40-day-old file is past both the
    // count and the 30-day age.
    g_settings.mensarqs = 5;
    g_settings.mensdias = 30;
    ASSERT_EQ(create_message_file(), 0);
    const std::vector<std::string> left = list();
    EXPECT_EQ(left.size(), 5u);
    EXPECT_FALSE(file_exists(dir_.file("MensTarvo050000.log")));
    // The current file and the four newest of the earlier ones.
    for (int k = 8; k < 12; ++k) EXPECT_TRUE(file_exists(dir_.file(message_file_name_at(3600 + k)))) << k;
    EXPECT_TRUE(file_exists(dir_.file(message_file_name())));
}

TEST_F(MessageFiles, RollingRemovesTheOldestToo) {
    g_settings.menskb = 1;
    g_settings.mensarqs = 3;
    ASSERT_EQ(create_message_file(), 0);
    // 100 lines of 92 bytes would make about nine files, but retention runs on each roll and keeps
    // no more than three.
    for (int k = 0; k < 100; ++k) log_line(-1, "linha %03d %s", k, std::string(80, 'r').c_str());
    EXPECT_LE(list().size(), 3u);
    expect_whole_lines(message_file_name(), read_file(dir_.file(message_file_name())));
}

TEST_F(MessageFiles, ReopenFollowsTheNameAfterTheFileWasMovedAway) {
    ASSERT_EQ(create_message_file(), 0);
    const std::string name = message_file_name();
    log_line(-1, "antes");
    // Nothing moved: the lines go on in the same file.
    ASSERT_EQ(reopen_message_file(), 0);
    log_line(-1, "mesmo");
    EXPECT_EQ(read_file(dir_.file(name)), "antes\r\nmesmo\r\n\x1a");
    // logrotate's move, then the signal: a new file of the same name.
    ASSERT_EQ(rename(dir_.file(name).c_str(), dir_.file(name + ".1").c_str()), 0);
    // The file stays open under its new name, so this line goes to the moved file until the
    // reopen.
    log_line(-1, "ainda no movido");
    ASSERT_EQ(reopen_message_file(), 0);
    log_line(-1, "depois");
    EXPECT_EQ(message_file_name(), name);
    EXPECT_EQ(read_file(dir_.file(name + ".1")), "antes\r\nmesmo\r\nainda no movido\r\n\x1a");
    EXPECT_EQ(read_file(dir_.file(name)), "depois\r\n\x1a");
    // A copy-and-truncate empties it: the next line starts the file again.
    ASSERT_EQ(truncate(dir_.file(name).c_str(), 0), 0);
    ASSERT_EQ(reopen_message_file(), 0);
    log_line(-1, "vazio");
    EXPECT_EQ(read_file(dir_.file(name)), "vazio\r\n\x1a");
    // A file without its marker (written by something else) is kept whole.
    write_file(dir_.file(name), "alheio\r\n");
    ASSERT_EQ(reopen_message_file(), 0);
    log_line(-1, "fim");
    EXPECT_EQ(read_file(dir_.file(name)), "alheio\r\nfim\r\n\x1a");
}

}  // namespace

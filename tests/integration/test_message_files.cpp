// The real binary's message files: a new file at a size, and SIGHUP.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;

namespace {

// The message files of a site, by name (a test does not run past midnight).
std::vector<std::string> message_files(const Site& site) {
    std::vector<std::string> names;
    if (DIR* d = opendir(site.dir.path.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("MensTarvo", 0) == 0 && n.size() == 19 && n.substr(15) == ".log") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every file's lines, one after the other (without their 0x1A bytes).
std::string all_lines(const Site& site) {
    std::string all;
    for (const std::string& n : message_files(site)) {
        const std::string text = read_file(site.dir.file(n));
        all += text.substr(0, text.empty() ? 0 : text.size() - 1);
    }
    return all;
}

// Each file is whole lines, CR LF each, and one 0x1A at its very end.
void expect_whole_files(const Site& site) {
    for (const std::string& n : message_files(site)) {
        const std::string text = read_file(site.dir.file(n));
        EXPECT_EQ(text.find('\x1a'), text.size() - 1) << n;
        EXPECT_TRUE(text.size() >= 3 && text.compare(text.size() - 3, 2, "\r\n") == 0) << n;
    }
}

TEST(MessageFilesRun, ASmallSizeLimitRollsTheFileBetweenWholeLines) {
    Site site;
    site.params("MENSKB=1\n");
    site.credentials();
    site.start();
    ASSERT_TRUE(wait_until([&] { return all_lines(site).find("Setou timer_supervisao 601") != std::string::npos; },
                           30s))
        << all_lines(site);
    // The status lists on demand add lines until several files exist.
    for (int k = 0; k < 1000 && message_files(site).size() < 3; ++k) {
        site.tarvo.signal(SIGUSR1);
        wait_until([&] { return false; }, 20ms);
    }
    ASSERT_TRUE(site.stop());
    const std::vector<std::string> names = message_files(site);
    EXPECT_GE(names.size(), 3u) << all_lines(site);
    for (const std::string& n : names) EXPECT_LE(read_file(site.dir.file(n)).size(), 1024u) << n;
    expect_whole_files(site);
    const std::string all = all_lines(site);
    const size_t banner = all.find("===== Tarvo V.18.31.00  =====\r\n");
    const size_t end = all.find("*** Fim do Programa ***\r\n");
    ASSERT_NE(banner, std::string::npos) << all;
    ASSERT_NE(end, std::string::npos) << all;
    EXPECT_LT(banner, end);
    EXPECT_EQ(Site::count(all, "TCP/IP\t0 / 10\r\n"), Site::count(all, "TCP/IP\t"));
}

TEST(MessageFilesRun, SighupReopensTheFileLogrotateMovedAway) {
    Site site;
    ASSERT_TRUE(site.start_running()) << site.message_file();
    const std::string name = site.message_file_name();
    ASSERT_EQ(rename(site.dir.file(name).c_str(), site.dir.file(name + ".1").c_str()), 0);
    site.tarvo.signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return file_exists(site.dir.file(name)); }, 20s));
    EXPECT_TRUE(site.wait_logged("Reabriu arquivo de mensagens " + name + "\r\n", 20s)) << site.message_file();
    ASSERT_TRUE(site.stop());
    // The moved file ends where the new one begins; both are whole.
    const std::string moved = read_file(site.dir.file(name + ".1"));
    const std::string now = site.message_file();
    EXPECT_EQ(moved.find('\x1a'), moved.size() - 1);
    expect_whole_files(site);
    EXPECT_NE(moved.find("===== Tarvo V.18.31.00  =====\r\n"), std::string::npos);
    EXPECT_EQ(moved.find("Reabriu"), std::string::npos);
    EXPECT_NE(now.find("*** Fim do Programa ***\r\n"), std::string::npos);
    EXPECT_EQ(message_files(site), std::vector<std::string>{name});
}

}  // namespace

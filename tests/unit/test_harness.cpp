// The test harness itself: what it hands the tests must not hide a fault.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/harness.h"

using namespace tarvo::test;

namespace {

TEST(Harness, AQueryThatFailsFailsTheTest) {
    EXPECT_EQ(pg_query("SELECT 6 * 7;"), "42");
    // Read as "no row", a broken query would pass every check for an empty result.
    EXPECT_NONFATAL_FAILURE(pg_query("SELECT no_such_column FROM passagem;"), "no_such_column");
    EXPECT_NONFATAL_FAILURE(pg_query("SELECT 1; SELECT * FROM no_such_table; SELECT 2;"), "no_such_table");
}

// Listens on a port of the loopback until destroyed.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    explicit Listener(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
    }
    ~Listener() { close(fd); }
    bool ok = false;
};

TEST(Harness, PortsComeFromTheEntrysOwnRangeAndSkipTakenOnes) {
    const char* given = std::getenv("TARVO_TEST_PORTS");
    if (!given) GTEST_SKIP() << "TARVO_TEST_PORTS is set by ctest";
    const std::string saved = given;
    unsigned first = 0, last = 0;
    ASSERT_EQ(std::sscanf(given, "%u-%u", &first, &last), 2);
    ASSERT_GE(last, first + 2);
    ASSERT_LT(last, 32768u) << "the range lies among the kernel's ephemeral ports";
    // Three ports of the range, the middle one taken by another server.
    Listener taken(static_cast<uint16_t>(first + 1));
    ASSERT_TRUE(taken.ok);
    setenv("TARVO_TEST_PORTS", (std::to_string(first) + "-" + std::to_string(first + 2)).c_str(), 1);
    for (int k = 0; k < 6; ++k) {
        const uint16_t port = free_port();
        EXPECT_TRUE(port == first || port == first + 2) << port;
    }
    setenv("TARVO_TEST_PORTS", saved.c_str(), 1);
}

}  // namespace

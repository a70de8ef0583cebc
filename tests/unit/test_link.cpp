// Link helpers that need no socket: address normalisation, hex log lines,
// the launcher id of the command line.
#include <gtest/gtest.h>

#include <cstring>

#include "core/log.h"
#include "core/params.h"
#include "host/startup.h"
#include "link/frames.h"
#include "link/slots.h"
#include "link/worker.h"
#include "support/harness.h"

using namespace tarvo;

TEST(TerminalAddress, IsNormalisedToFourGroupsOfThreeDigits) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"10.0.0.15", "010.000.000.015"},
        {"192.168.1.200", "192.168.001.200"},
        {"010.000.000.015", "010.000.000.015"},
        {"1.2.3.4", "001.002.003.004"},
    };
    for (const auto& c : cases) {
        char out[16];
        normalise_terminal_address(c.text, std::strlen(c.text), out);
        EXPECT_STREQ(out, c.expected) << c.text;
    }
}

TEST(LauncherId, IsTheLastTokenWhenItEndsInADigit) {
    struct Case {
        const char* line;
        uint32_t id;
    } cases[] = {
        {"", 0}, {"1234", 1234}, {"-x 1234", 1234}, {"1234 abc", 0}, {"abc", 0}, {"a b 77", 77},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_launcher_id(c.line), c.id) << c.line;
}

TEST(HexLog, WritesTwentyEightBytesALine) {
    tarvo::test::ScratchDir dir;
    tarvo::test::WorkingDirectory cwd;
    ASSERT_TRUE(cwd.enter(dir.path));
    reset_settings();
    g_settings.eventos = 0;
    init_terminal_tables(4);
    std::memcpy(g_slots[1].terminal_address, "010.000.000.015", 16);
    ASSERT_EQ(create_message_file(), 0);
    uint8_t body[60];
    for (int k = 0; k < 60; ++k) body[k] = static_cast<uint8_t>(k);
    log_hex(1, body, sizeof body);
    std::string text = tarvo::test::read_file(dir.file(message_file_name()));
    close_message_file();
    ASSERT_TRUE(cwd.leave());
    std::string line1 = "_010.000.000.015", line2 = line1, line3 = line1;
    char hex[4];
    for (int k = 0; k < 60; ++k) {
        std::snprintf(hex, sizeof hex, " %02X", k);
        (k < 28 ? line1 : k < 56 ? line2 : line3) += hex;
    }
    EXPECT_EQ(text, line1 + "\r\n" + line2 + "\r\n" + line3 + "\r\n\x1a");
}

// The arrival queue keeps messages in the order they came, whatever mix of
// adds and takes: it starts again at its first slot whenever it empties, and
// wraps around when messages keep waiting.
TEST(ArrivalQueue, GivesMessagesBackInTheOrderTheyCame) {
    init_terminal_tables(2);
    const int nt = 1;
    // '+' adds the next message, '-' takes the oldest.
    const char* script = "+-+-++-+-+++--+++++-++++-------+++++++++--------";
    int added = 0, taken = 0;
    for (const char* p = script; *p; ++p) {
        uint8_t body[1024];
        if (*p == '+') {
            // Messages of different lengths, each filled with its number.
            const size_t len = 1 + static_cast<size_t>(added % 5) * 200;
            std::memset(body, added & 0xFF, len);
            const bool fits = taken + kArrivalSlots > added;
            EXPECT_EQ(push_arrival(nt, body, len), fits) << "add " << added;
            if (fits) ++added;
        } else {
            const int len = pop_arrival(nt, body);
            if (taken == added) {
                EXPECT_EQ(len, -1);
                continue;
            }
            ASSERT_EQ(len, 1 + (taken % 5) * 200) << "take " << taken;
            for (int k = 0; k < len; ++k) ASSERT_EQ(body[k], taken & 0xFF) << "take " << taken;
            ++taken;
        }
    }
    EXPECT_GT(added, kArrivalSlots);
    clear_arrivals(nt);
    uint8_t none[1024];
    EXPECT_EQ(pop_arrival(nt, none), -1);
}

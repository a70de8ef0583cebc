// The list frames built from the database's list texts, and the identifier a
// "G" message asks for.
#include <gtest/gtest.h>

#include <string>

#include "commands/pending_lists.h"
#include "support/harness.h"

using namespace tarvo;
using tarvo::test::hex;

namespace {

// Only the online fields are set; the texts hold fixed-width runs, ten digits of serial and
// fourteen of identifier per entry, plus one expiry for all.
PendingLists online(int count, std::string ns, std::string id, std::string exp) {
    PendingLists p;
    p.online_count = count;
    p.online_ns = std::move(ns);
    p.online_id = std::move(id);
    p.online_exp = std::move(exp);
    return p;
}

}  // namespace

TEST(ListFrames, OnlineEntriesAreSerialIdentifierAndExpiry) {
    uint8_t frame[1024];
    PendingLists p = online(2, "00040010014294967295", "1503261030000100000000000099", "007");
    // Frame: 6Ch and list type 01, then for each entry a 4-byte serial (4001001 is 3D0CE9h), seven
    // BCD identifier bytes and the expiry byte: 2 + 12*2 = 26.
    ASSERT_EQ(build_online_list(p, frame, sizeof frame), 26);
    EXPECT_EQ(hex(frame, 26), "6C01" "003D0CE9" "15032610300001" "07" "FFFFFFFF" "00000000000099" "07");
}

TEST(ListFrames, BadOnlineListsNameTheirFirstBadEntry) {
    uint8_t frame[1024];
    struct Case {
        PendingLists p;
        int result;
    } cases[] = {
        {online(2, "00040010014294967296", "1503261030000100000000000099", "007"), -2},   // serial above 32 bits
        {online(2, "000400100142949672", "1503261030000100000000000099", "007"), -2},     // serial text short
        {online(1, "000400100X", "15032610300001", "007"), -1},
        {online(1, "0004001001", "1503261030000A", "007"), -1},
        {online(1, "0004001001", "15032610300001", "256"), kBadListCount},                 // expiry over a byte
        {online(0, "", "", "007"), kBadListCount},
        {online(86, std::string(860, '1'), std::string(86 * 14, '1'), "001"), kBadListCount},   // over the frame
    };
    // Serial faults give -2 when out of range or short and -1 when not digits, a non-digit
    // identifier gives -1, and an expiry over 255, a zero count or an overrun frame give
    // kBadListCount.
    for (const Case& c : cases) EXPECT_EQ(build_online_list(c.p, frame, sizeof frame), c.result);
    // 85 entries need 2 + 12*85 = 1022 bytes and fit in 1024; 86 would need 1034.
    PendingLists full = online(85, std::string(850, '1'), std::string(85 * 14, '1'), "001");
    EXPECT_EQ(build_online_list(full, frame, sizeof frame), 2 + 12 * 85);
}

TEST(ListFrames, OfflineValuesAreFiveBytesFromTheFieldTable) {
    uint8_t frame[1024];
    PendingLists p;
    p.offline_count = 2;
    p.offline_ns = "00000000120000000013";
    p.offline_id = "1111111111111122222222222222";
    p.offline_cpo = "24;53;";
    p.offline_info = "300;07301200;";
    // Frame: 6Ch 00, then for each entry the serial, one byte from the cpo list (24 is 18h, 53 is
    // 35h), seven identifier bytes and a five-byte value from the info list, 300 appearing as 012C
    // followed by zeros: 2 + 17*2 = 36.
    ASSERT_EQ(build_offline_list(p, frame, sizeof frame), 36);
    EXPECT_EQ(hex(frame, 36), "6C00" "0000000C" "18" "11111111111111" "012C000000"
                              "0000000D" "35" "22222222222222" "C212D00000");
    // A field larger than five bytes, a value it cannot hold, a missing item.
    p.offline_cpo = "24;13;";
    EXPECT_EQ(build_offline_list(p, frame, sizeof frame), -2);
    p.offline_cpo = "24;1;";
    p.offline_info = "300;x;";
    EXPECT_EQ(build_offline_list(p, frame, sizeof frame), -2);
    p.offline_info = "300;";
    // A list shorter than the count gives kBadListCount, not -2.
    EXPECT_EQ(build_offline_list(p, frame, sizeof frame), kBadListCount);
}

TEST(ListFrames, CleaningFlagsAreDigits) {
    uint8_t frame[1024];
    PendingLists p;
    p.clean_count = 1;
    p.clean_ns = "0000000099";
    p.clean_id = "33333333333333";
    p.clean_atu = "1";
    ASSERT_EQ(build_cleaning_list(p, frame, sizeof frame), 14);
    // Frame: 6Ch 02, the serial (99 is 63h), seven identifier bytes and one flag byte from the
    // digit: 2 + 12 = 14.
    EXPECT_EQ(hex(frame, 14), "6C02" "00000063" "33333333333333" "01");
    p.clean_atu = "x";
    EXPECT_EQ(build_cleaning_list(p, frame, sizeof frame), -1);
    p.clean_atu = "";
    // An empty flag is refused like a non-digit.
    EXPECT_EQ(build_cleaning_list(p, frame, sizeof frame), -1);
}

TEST(UpdateSearch, IdentifierOrTheAnyIdentifier) {
    struct Case {
        const char* bcd_hex;
        bool check_date;
        const char* id;
    } cases[] = {
        {"00000000000000", false, "01010100000000"},
        {"00000000000000", true, "01010100000000"},
        {"31042612000001", false, "31042612000001"},
        {"31042612000001", true, "01010100000000"},   // 31 April
        {"30042612000001", true, "30042612000001"},
        {"29022412000001", true, "29022412000001"},   // 2024 is a leap year
        {"29022512000001", true, "01010100000000"},
        {"28022512000001", true, "28022512000001"},
        {"15132612000001", true, "01010100000000"},   // month 13
        {"15032624000001", true, "01010100000000"},   // hour 24
        {"15032612600001", true, "01010100000000"},   // minute 60
        {"1503261200A001", true, "01010100000000"},   // not digits
        {"1503261200A001", false, "1503261200A001"},
    };
    for (const Case& c : cases) {
        uint8_t bcd[7];
        // Each hex pair becomes one byte, so "A0" yields a nibble that is not a decimal digit.
        for (int i = 0; i < 7; ++i) bcd[i] = static_cast<uint8_t>(std::stoi(std::string(c.bcd_hex + 2 * i, 2), nullptr, 16));
        // Fourteen characters and the terminator.
        char out[15];
        update_search_id(bcd, c.check_date, out);
        EXPECT_STREQ(out, c.id) << c.bcd_hex << " " << c.check_date;
    }
}

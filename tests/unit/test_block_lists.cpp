// Information blocks of the block lists: which contents place a group that
// stays inside the badge number, and the groups and SAD digits read with
// them (from exact-size matriculas, so a read past one shows under ASan).
#include "services/block_lists.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace tarvo {
namespace {

struct BlockCase {
    const char* contents;
    int max_width;
    bool ok;
    int position;
    int width;
    char width_digit;
};

const BlockCase kBlocks[] = {
    {"0000005200", kSadMaxWidth, true, 5, 2, '2'},
    {"00000052", kSadMaxWidth, true, 5, 2, '2'},            // characters 8-9 are not needed
    {"XXXXX12100", kSadMaxWidth, true, 12, 1, '1'},         // last character of the badge
    {"0000009400", kSadMaxWidth, true, 9, 4, '4'},          // 9-12
    {"00000010  ", kSadMaxWidth, true, 1, 0, '0'},
    {"0000001 00", kSadMaxWidth, true, 1, 0, '0'},          // a blank width counts as 0
    {"0000001\x01" "00", kSadMaxWidth, true, 1, 0, '0'},    // so does any character below "0"
    {"0000007300", kTypeMaxWidth, true, 7, 3, '3'},
    {"0000010000", kTypeMaxWidth, true, 10, 0, '0'},
    // Refused: the group would leave the badge, is too wide, or is not given.
    {"0000000000", kSadMaxWidth, false, 0, 0, 0},           // position 0
    {"0000013000", kSadMaxWidth, false, 0, 0, 0},           // beyond 12
    {"0000010400", kSadMaxWidth, false, 0, 0, 0},           // 10-13
    {"0000012200", kSadMaxWidth, false, 0, 0, 0},           // the SAD digits 12-13
    {"0000001500", kSadMaxWidth, false, 0, 0, 0},           // SAD wider than 4
    {"0000001400", kTypeMaxWidth, false, 0, 0, 0},          // type wider than 3
    {"00000A1200", kSadMaxWidth, false, 0, 0, 0},
    {"000000 200", kSadMaxWidth, false, 0, 0, 0},
    {"00000012", kSadMaxWidth, true, 1, 2, '2'},
    {"0000001", kSadMaxWidth, false, 0, 0, 0},              // too short for the width
    {"0000001A00", kSadMaxWidth, false, 0, 0, 0},           // width not a digit
    {"", kSadMaxWidth, false, 0, 0, 0},
};

TEST(BlockLists, InformationBlocksPlaceGroupsInsideTheBadge) {
    for (const BlockCase& c : kBlocks) {
        BlockPlace place;
        place.position = -7;  // unchanged when refused
        EXPECT_EQ(parse_info_block(c.contents, c.max_width, place), c.ok) << "\"" << c.contents << "\"";
        if (c.ok) {
            EXPECT_EQ(place.position, c.position) << c.contents;
            EXPECT_EQ(place.width, c.width) << c.contents;
            EXPECT_EQ(place.width_digit, c.width_digit) << c.contents;
        } else {
            EXPECT_EQ(place.position, -7) << c.contents;
        }
    }
}

// A matricula of exactly 12 characters and its NUL, nothing around it.
std::unique_ptr<char[]> badge(const char* digits) {
    auto m = std::make_unique<char[]>(13);
    std::memcpy(m.get(), digits, 13);
    return m;
}

TEST(BlockLists, GroupsAndSadDigitsComeFromTheirPlace) {
    struct Case {
        const char* contents;
        int max_width;
        const char* group;
        int digits;
    };
    const Case cases[] = {
        {"0000005200", kSadMaxWidth, "77", 77},
        {"0000007200", kTypeMaxWidth, "00", 0},
        {"0000001100", kSadMaxWidth, "1", 1},
        {"0000009400", kSadMaxWidth, "1013", 1},  // width 4: the SAD digit is the first one
        {"0000012100", kSadMaxWidth, "3", 3},
        {"0000011200", kSadMaxWidth, "13", 13},
        {"0000012 00", kSadMaxWidth, "", 3},      // width 0: an empty group, the digit at 12
    };
    auto m = badge("100077001013");
    for (const Case& c : cases) {
        BlockPlace place;
        ASSERT_TRUE(parse_info_block(c.contents, c.max_width, place)) << c.contents;
        char group[kSadMaxWidth + 1];
        std::memset(group, 'x', sizeof group);
        take_group(m.get(), place, group);
        EXPECT_STREQ(group, c.group) << c.contents;
        EXPECT_EQ(sad_digits(m.get(), place), c.digits) << c.contents;
    }
    // Hexadecimal badge characters are no SAD digits.
    auto hex = badge("0000AB001013");
    BlockPlace place;
    ASSERT_TRUE(parse_info_block("0000005200", kSadMaxWidth, place));
    EXPECT_EQ(sad_digits(hex.get(), place), -1);
    char group[kSadMaxWidth + 1];
    take_group(hex.get(), place, group);
    EXPECT_STREQ(group, "AB");
    // A place that was never read takes nothing.
    take_group(m.get(), BlockPlace{}, group);
    EXPECT_STREQ(group, "");
    EXPECT_EQ(sad_digits(m.get(), BlockPlace{}), -1);
}

}  // namespace
}  // namespace tarvo

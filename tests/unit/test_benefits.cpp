// The benefit records and reply byte: what the database and the terminal get.
#include <gtest/gtest.h>

#include <string>

#include "services/benefit_records.h"
#include "services/benefits.h"
#include "sim/kelvo_sim.h"

namespace {

const uint8_t kTime[5] = {0x11, 0x05, 0x17, 0x12, 0x26};  // 11:05 17/12/26

TEST(BenefitRecords, DebtorRecordCutsTheListNameTo15) {
    char out[56] = {};
    tarvo::build_debtor_record("000000006001", kTime, 0x42, "010.000.000.016", "Cafe da manha estendido", '1', out);
    EXPECT_EQ(std::string(out, 55), "000000006001" "171226" "1105" "42" "010.000.000.016" "Cafe da manha e" "1");
    // Ordinary credit terminals: no list, spaces.
    tarvo::build_debtor_record("000000006001", kTime, 0x99, "010.000.000.016", nullptr, '4', out);
    EXPECT_EQ(std::string(out, 55), "000000006001" "171226" "1105" "99" "010.000.000.016" + std::string(15, ' ') + "4");
}

TEST(BenefitRecords, PassageRecordOnlineAndOffline) {
    char out[85] = {};
    tarvo::build_benefit_passage("000000006001", kTime, 0x99, 1, 0, "010.000.000.016", 0x5A, true,
                                 "Cafe da manha estendido", out);
    EXPECT_EQ(std::string(out, 84), "000000006001" "171226" "1105" "99" "01" "0" "010.000.000.016" "5A" "1"
                                    "Cafe da manha e" + std::string(22, ' ') + "00");
    tarvo::build_benefit_passage("000000006001", kTime, 0x07, 30, 1, "010.000.000.016", 0x00, false, "Almoco", out);
    EXPECT_EQ(std::string(out, 84), "000000006001" "171226" "1105" "07" "30" "1" "010.000.000.016" "00" "0"
                                    "Almoco         " + std::string(22, ' ') + "00");
}

TEST(BenefitRecords, ReplyStatusByte) {
    struct Case { int minimum, exhausted, result; uint8_t status; };
    for (const Case& c : {Case{0, 0, 0, 0x30}, Case{1, 0, 0, 0x38}, Case{0, 0, 2, 0x32}, Case{0, 1, 0, 0x34},
                          Case{0, 0, 3, 0x33}}) {
        EXPECT_EQ(tarvo::benefit_status_byte(c.minimum, c.exhausted, c.result), c.status)
            << c.minimum << c.exhausted << c.result;
    }
}

// The simulator reads the reply the server builds, and a terminal lets in
// only a person with a credit.
TEST(BenefitRecords, SimulatorReadsTheReply) {
    auto body = [](uint8_t status) { return std::string{'Y', static_cast<char>(status), '\x80', '\x00', '\x00', '\x90'}; };
    struct Case { uint8_t status; unsigned result; bool exhausted, minimum, granted; };
    for (const Case& c : {Case{0x30, 0, false, false, true}, Case{0x34, 0, true, false, false},
                          Case{0x32, 2, false, false, false}, Case{0x38, 0, false, true, true},
                          Case{0x33, 3, false, false, false}}) {
        tarvo::sim::Frame f{2, body(tarvo::benefit_status_byte(c.minimum, c.exhausted, static_cast<int>(c.result)))};
        auto b = tarvo::sim::decode_benefit_reply(f);
        ASSERT_TRUE(b.has_value()) << int{c.status};
        EXPECT_EQ(b->status, c.status);
        EXPECT_EQ(b->result(), c.result);
        EXPECT_EQ(b->exhausted(), c.exhausted);
        EXPECT_EQ(b->minimum_time(), c.minimum);
        auto y = tarvo::sim::decode_reply(f);
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(tarvo::sim::decide(*y).granted, c.granted) << int{c.status};
    }
    EXPECT_FALSE(tarvo::sim::decode_benefit_reply(std::string_view("Y0\x80\x00\x00")));
    EXPECT_FALSE(tarvo::sim::decode_benefit_reply(std::string_view("Y\x20\x80\x00\x00\x90", 6)));
    EXPECT_FALSE(tarvo::sim::decode_benefit_reply(std::string_view("Y0\x80\x00\x00\x91", 6)));
}

// One record per row of the terminal tables; a row outside them stops the
// process instead of handing out a record that terminals would share.
TEST(BenefitTableDeathTest, OneRecordPerRowAndNoneOutside) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tarvo::init_benefit_tables(3);
    EXPECT_STREQ(tarvo::benefit(2).list_name, "Beneficio");
    EXPECT_DEATH(tarvo::benefit(3), "");
    EXPECT_DEATH(tarvo::benefit(-1), "");
}

}  // namespace

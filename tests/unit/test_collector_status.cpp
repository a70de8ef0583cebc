// The collector status record of a terminal and of the server.
#include "services/collector_status.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

constexpr char kAddr[] = "010.000.000.015";

TEST(CollectorStatus, RecordOfATerminalAndOfTheServer) {
    char out[kStatusRecordSize];
    build_status_record(kAddr, "010.000.000.005", '1', "074512050326", out);
    EXPECT_EQ(std::string(out, sizeof out), std::string(kAddr) + "0000" "010.000.000.005" "1" "074512050326" "100");
    build_status_record("010.000.000.005", "010.000.000.005", '2', "074512050326", out);
    EXPECT_EQ(std::string(out, 35), "010.000.000.005" "0000" "010.000.000.005" "2");
}

}  // namespace
}  // namespace tarvo

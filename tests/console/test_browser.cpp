// The status page in a real browser: tarvo with two simulated terminals, the
// page opened in headless Chromium (check_page.js), a passage made while it
// is open, then the other terminal closed, and /metrics read and parsed by
// the script.
#include <gtest/gtest.h>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::ActionOptions;
using tarvo::sim::BadgeOptions;
using tarvo::sim::Fleet;
using tarvo::sim::Terminal;

namespace {

constexpr auto kWait = 20s;

TEST(ConsoleBrowser, BothTerminalsAPassageInTheChartATerminalGoneAndMetricsParse) {
    Site site;
    Fleet fleet;
    const uint16_t page_port = free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(page_port) + "/";
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\nHTTPSTATUS=127.0.0.1:" + std::to_string(page_port) + "\n"))
        << site.message_file();
    ASSERT_TRUE(site.logged("Pagina de estado HTTP em " + url)) << site.message_file();

    Terminal& gate = fleet.add("10.0.0.15", "127.0.0.2");
    Terminal& other = fleet.add("10.0.0.17", "127.0.0.3");
    for (Terminal* t : {&gate, &other}) ASSERT_TRUE(t->connect("127.0.0.1", site.port) && t->send_hello());
    ASSERT_TRUE(site.wait_logged("fim ok de inicializacao", kWait, 2)) << site.message_file();

    const std::string ready = site.dir.file("page-ready");
    const std::string out = site.dir.file("check_page.out");
    Child browser;
    ASSERT_TRUE(browser.start("/bin/sh",
                              {"-c", "exec node '" + std::string(TARVO_CONSOLE_SCRIPT) + "' '" + url +
                                         "' 010.000.000.015 010.000.000.017 '" + ready + "' >'" + out + "' 2>&1"},
                              site.dir.path, {"NODE_PATH=" + std::string(TARVO_CONSOLE_NODE_MODULES)}));
    ASSERT_TRUE(wait_until([&] { return file_exists(ready); }, 60s)) << read_file(out);

    // The passage, made while the page is open: "V", "Y", "W" granted, "Z".
    BadgeOptions badge;
    badge.matricula = 1001;
    ASSERT_TRUE(gate.send_data(tarvo::sim::badge_body(badge)));
    ASSERT_TRUE(gate.wait_frame(kWait, tarvo::sim::with_action('Y'))) << site.message_file();
    ActionOptions granted;
    granted.time = badge.time;
    ASSERT_TRUE(gate.send_data(tarvo::sim::action_body(granted)));
    ASSERT_TRUE(gate.wait_frame(kWait, tarvo::sim::with_action('Z'))) << site.message_file();
    // The page shows it highlighted as gone.
    other.close();

    ASSERT_TRUE(browser.wait(60s)) << read_file(out);
    EXPECT_EQ(browser.exit_code, 0) << read_file(out);
    EXPECT_NE(read_file(out).find("console page ok"), std::string::npos) << read_file(out);
    EXPECT_TRUE(site.stop()) << site.message_file();
}

}  // namespace

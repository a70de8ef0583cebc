// The console's pieces that need no server: the address of HTTPSTATUS,
// secrets masked out of a connection string, JSON text, and /metrics in the
// Prometheus text format with what the counters hold.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <regex>
#include <sstream>

#include "console/console.h"
#include "core/metrics.h"
#include "support/harness.h"

namespace tarvo {
namespace {

TEST(ConsoleAddress, AcceptsHostPortForms) {
    struct Case {
        const char* setting;
        bool ok;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:8365", true, "127.0.0.1", 8365}, {"8365", true, "127.0.0.1", 8365},
        {"0.0.0.0:80", true, "0.0.0.0", 80},         {"[::1]:8365", true, "::1", 8365},
        {"::1:8365", false, "", 0},                  {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},           {"127.0.0.1:", false, "", 0},
        {"localhost:8365", false, "", 0},            {"127.0.0.1:83x", false, "", 0},
        {"", false, "", 0},                          {"[::1]8365", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        uint16_t port = 0;
        EXPECT_EQ(parse_console_address(c.setting, host, port), c.ok) << c.setting;
        // host and port are checked only on success, since a refused setting may leave them as
        // they were.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.setting;
            EXPECT_EQ(port, c.port) << c.setting;
        }
    }
}

// Every password value becomes five asterisks whatever its length. This holds in a URL's user
// part, in query parameters whose name matches in any case, and in key=value text. That includes a
// quoted value with an escaped quote, blanks around '=', and sslpassword.
TEST(ConsoleSecrets, PasswordsAreMaskedInEveryForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgresql://tarvo:s3cret@db:5432/tarvo", "postgresql://tarvo:*****@db:5432/tarvo"},
        {"postgresql://db/tarvo?sslmode=require&password=s3cret&user=x",
         "postgresql://db/tarvo?sslmode=require&password=*****&user=x"},
        {"postgresql://u:p%40ss@h1,h2/db?PassWord=x#frag", "postgresql://u:*****@h1,h2/db?PassWord=*****#frag"},
        {"postgresql://user@db/tarvo", "postgresql://user@db/tarvo"},
        {"host=db password=s3cret dbname=tarvo", "host=db password=***** dbname=tarvo"},
        {"host=db password = 'a b\\' c' sslpassword=k", "host=db password = ***** sslpassword=*****"},
        {"tarvo_service", "tarvo_service"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(mask_secrets(in), out) << in;
        // A second check confirms that the literal password never survives in any form.
        EXPECT_EQ(mask_secrets(in).find("s3cret"), std::string::npos);
    }
}

TEST(ConsoleJson, EscapesControlMarkupAndNonUtf8) {
    EXPECT_EQ(json_string("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(json_string(std::string("t\tn\n\0", 5)), "\"t\\u0009n\\u000a\\u0000\"");
    EXPECT_EQ(json_string("<script>&"), "\"\\u003cscript\\u003e\\u0026\"");
    EXPECT_EQ(json_string("Inválida"), "\"Inválida\"");                   // UTF-8 passes
    EXPECT_EQ(json_string("Inv\xE1lida"), "\"Inv\\u00e1lida\"");          // Latin-1 byte
    EXPECT_EQ(json_string("\xC3"), "\"\\u00c3\"");                         // cut sequence
    EXPECT_EQ(json_string("\xED\xA0\x80"), "\"\\u00ed\\u00a0\\u0080\"");  // a surrogate
}

TEST(ConsoleMetrics, TextFormatAndCounts) {
    // The table is sized for four terminals, so terminal 1 is inside it and terminal 99, used
    // below, is counted only in the totals.
    init_metrics(4);
    // The peer address is given in network order, so 0x7F000002 must show as 127.0.0.2.
    metrics_terminal_hello(1, "010.000.000.015", "KELVO  10.0.0.15", htonl(0x7F000002));
    metrics_frame_in(1, 'V', 30);
    metrics_frame_out(1, 12);
    metrics_frame_dropped(1, DropReason::queue_full);
    metrics_passage(1, PassageOutcome::granted);
    metrics_passage(1, PassageOutcome::refused);
    metrics_command(1, '6');
    metrics_command(1, 'x');
    metrics_decision_start(1);
    metrics_decision_end(1);
    metrics_decision_end(1);  // no second observation without a start
    metrics_db_call("sqlcons_acesso_seg", 0);
    // A negative result counts as a failure, so this function ends with 2 calls and 1 failure,
    // while sqlgrava_log shows 0 failures.
    metrics_db_call("sqlcons_acesso_seg", -5);
    metrics_db_call("sqlgrava_log", 0);
    metrics_passage(99, PassageOutcome::offline);  // outside the table: the totals only

    const TerminalMetrics& t = g_terminal_metrics[1];
    EXPECT_STREQ(t.peer, "127.0.0.2");
    EXPECT_EQ(t.errors.load(), 1u);
    EXPECT_EQ(t.last_action.load(), static_cast<uint32_t>('V'));
    EXPECT_EQ(t.last_decision.load(), static_cast<int>(PassageOutcome::refused));

    const std::string text = metrics_text();
    for (const char* want : {
             "tarvo_passages_total{outcome=\"granted\"} 1\n", "tarvo_passages_total{outcome=\"refused\"} 1\n",
             "tarvo_passages_total{outcome=\"offline\"} 1\n", "tarvo_commands_total{outcome=\"done\"} 1\n",
             "tarvo_commands_total{outcome=\"other\"} 1\n",
             "tarvo_db_calls_total{function=\"sqlcons_acesso_seg\"} 2\n",
             "tarvo_db_call_failures_total{function=\"sqlcons_acesso_seg\"} 1\n",
             "tarvo_db_call_failures_total{function=\"sqlgrava_log\"} 0\n",
             "tarvo_decision_duration_seconds_bucket{le=\"+Inf\"} 1\n", "tarvo_decision_duration_seconds_count 1\n",
             "tarvo_frames_received_total 1\n", "tarvo_received_bytes_total 30\n",
             "tarvo_frames_dropped_total{reason=\"queue_full\"} 1\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

    // Every line is a HELP or TYPE comment or a sample; buckets never go down.
    const std::regex sample(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\.)*"\})? )"
                            R"((\+Inf|-?[0-9]+(\.[0-9]+)?)$)");
    // A sample is a metric name, at most one label whose value may hold escapes, a space, and +Inf
    // or a number. The only comments allowed are HELP and TYPE lines with a known type.
    const std::regex comment(R"(^# (HELP [a-zA-Z_:][a-zA-Z0-9_:]* .+|TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (counter|gauge|histogram))$)");
    std::istringstream in(text);
    std::string line;
    // Buckets are cumulative, so each must be at least the one before. Starting at -1 lets the
    // first bucket's 0 pass.
    double last_bucket = -1;
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, sample) || std::regex_match(line, comment)) << line;
        if (line.rfind("tarvo_decision_duration_seconds_bucket", 0) == 0) {
            double v = std::stod(line.substr(line.rfind(' ') + 1));
            EXPECT_GE(v, last_bucket) << line;
            last_bucket = v;
        }
    }
    // The text must end with a newline so that its last sample is a complete line.
    EXPECT_EQ(text.back(), '\n');
}

// Minutes of the ring, oldest first: zero but for the given (minutes ago, count).
std::vector<uint64_t> minutes(std::initializer_list<std::pair<int, uint64_t>> counts) {
    // Index kRecentMinutes-1 holds the current minute, so "ago" minutes map back from it. With 60
    // minutes, {1, 4} puts 4 at index 58.
    std::vector<uint64_t> out(kRecentMinutes, 0);
    for (auto [ago, n] : counts) out[kRecentMinutes - 1 - ago] = n;
    return out;
}

// t0 falls on a minute boundary. The five passages before the first sample belong to no minute,
// and the four after it are counted in t0's minute when sampled at t0+1. The refusal sampled at
// t0+61 lands in the next minute. The passages list counts every outcome, while the refusals list
// counts only refused ones.
TEST(ConsoleRecent, CountsPerMinuteInARingOfTheLastMinutes) {
    init_metrics(4);
    recent_reset(0);
    const int64_t t0 = 1'800'000'000 / 60 * 60;  // the start of a minute
    auto pass = [](PassageOutcome o, int n) {
        for (int k = 0; k < n; ++k) metrics_passage(1, o);
    };
    pass(PassageOutcome::granted, 5);  // before the first sample: not in any minute
    recent_sample(t0);
    pass(PassageOutcome::granted, 2);
    pass(PassageOutcome::refused, 1);
    pass(PassageOutcome::offline, 1);
    recent_sample(t0 + 1);
    pass(PassageOutcome::refused, 1);
    recent_sample(t0 + 61);

    struct Case {
        const char* what;
        int64_t now;
        std::vector<uint64_t> passages, refusals;
    };
    // The ring spans this many seconds, so by t0+hour the minute of t0 has left the window.
    const int64_t hour = 60 * kRecentMinutes;
    const Case cases[] = {
        {"two minutes", t0 + 61, minutes({{1, 4}, {0, 1}}), minutes({{1, 1}, {0, 1}})},
        {"later, nothing new", t0 + 61 + 30 * 60, minutes({{31, 4}, {30, 1}}), minutes({{31, 1}, {30, 1}})},
        {"the first minute fell off", t0 + hour, minutes({{59, 1}}), minutes({{59, 1}})},
        {"all fell off", t0 + 2 * hour, minutes({}), minutes({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string j = recent_json(c.now);
        // first_minute is the start of the oldest minute in the window, (now/60 - kRecentMinutes +
        // 1) * 60.
        EXPECT_EQ(j.rfind("{\"first_minute\":" + std::to_string((c.now / 60 - kRecentMinutes + 1) * 60) + ",", 0), 0u)
            << j;
        EXPECT_EQ(test::json_numbers(j, "passages"), c.passages) << j;
        EXPECT_EQ(test::json_numbers(j, "refusals"), c.refusals) << j;
    }

    // The first minute's place in the ring, an hour on: counted anew.
    pass(PassageOutcome::refused, 3);
    recent_sample(t0 + hour + 5);
    const std::string j = recent_json(t0 + hour + 5);
    EXPECT_EQ(test::json_numbers(j, "passages"), minutes({{59, 1}, {0, 3}})) << j;
    EXPECT_EQ(test::json_numbers(j, "refusals"), minutes({{59, 1}, {0, 3}})) << j;
    EXPECT_NE(j.find("\"gone\":[]"), std::string::npos) << j;
}

}  // namespace
}  // namespace tarvo

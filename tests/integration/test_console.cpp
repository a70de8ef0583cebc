// The status page and /metrics of a running tarvo over real sockets: what
// each request gets, bad and hostile clients bounded without holding up the
// terminals, no secret shown, and an address in use reported at start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <numeric>

#include <gtest/gtest.h>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::ActionOptions;
using tarvo::sim::BadgeOptions;
using tarvo::sim::Fleet;
using tarvo::sim::Terminal;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the server with its HTTP status console on a free loopback port, next to a simulated gate
// terminal. Raw-socket helpers send exact bytes, read until close or a deadline, and split off the
// body. Small JSON helpers pull series and rows out of /status.json. Each test calls start(), then
// uses passage() to show that the terminals keep working while the console is queried, flooded or
// unable to bind. TearDown expects the server to stop.
constexpr auto kWait = 20s;

int connect_to(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Everything the server sends until it closes (or limit passes).
std::string read_all(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    const auto end = Clock::now() + limit;
    if (closed) *closed = false;
    // Stops at the deadline, or when poll reports timeout or error; in those cases closed stays
    // false.
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Recomputes the time left on each pass and passes 0 to poll once it is negative, so poll
        // returns at once.
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        // End of stream (0) and read errors both count as closed.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string request(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit = 10s) {
    int fd = connect_to(port);
    // The marker text makes any status-line comparison fail with a readable value.
    if (fd < 0) return "(no connection)";
    // A single write is made, and a short write is not retried. Requests here are at most about 9
    // KB.
    ssize_t sent = write(fd, bytes.data(), bytes.size());
    (void)sent;
    std::string out = read_all(fd, limit);
    close(fd);
    return out;
}

std::string get(uint16_t port, const std::string& path) {
    return request(port, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

std::string body_of(const std::string& response) {
    size_t p = response.find("\r\n\r\n");
    // Returns everything after the first blank line, or "" if the headers never end. A HEAD
    // response therefore gives "".
    return p == std::string::npos ? "" : response.substr(p + 4);
}

// The sum of its last n numbers (all by default).
uint64_t series_sum(const std::string& json, const std::string& key, size_t n = SIZE_MAX) {
    const std::vector<uint64_t> s = json_numbers(json, key);
    // n is clamped to the series length. With 60 numbers and n = 2, it sums the last two; an empty
    // series sums to 0.
    return std::accumulate(s.end() - static_cast<ptrdiff_t>(std::min(n, s.size())), s.end(), uint64_t{0});
}

// The "gone" list of the status: the terminals that went away.
std::string gone_of(const std::string& json) {
    size_t at = json.find("\"gone\":[");
    // Returns the text from "gone":[ up to the first ']' after it, for example "\"gone\":[]" when
    // no terminal is gone.
    return at == std::string::npos ? "(no gone list)" : json.substr(at, json.find(']', at) - at + 1);
}

class Console : public ::testing::Test {
protected:
    bool start(const std::string& extra = "") {
        // TEMPOSEMAF=0 and the console address on page_port come before the test's own settings.
        if (!site.start_running("TEMPOSEMAF=0\nHTTPSTATUS=127.0.0.1:" + std::to_string(page_port) + "\n" + extra))
            return false;
        gate = &fleet.add("10.0.0.15", "127.0.0.2");
        // Short-circuits: gives false as soon as the connect, the hello or the start-up log line
        // fails.
        return gate->connect("127.0.0.1", site.port) && gate->send_hello() &&
               site.wait_logged("fim ok de inicializacao", kWait);
    }
    // One passage the whole road (granted, or what event_class says); false
    // when a step did not come.
    bool passage(uint8_t event_class = tarvo::sim::kClassGranted) {
        BadgeOptions badge;
        badge.matricula = 1001;
        if (!gate->send_data(tarvo::sim::badge_body(badge)) || !gate->wait_frame(kWait, tarvo::sim::with_action('Y')))
            return false;
        ActionOptions action;
        action.event_class = event_class;
        return gate->send_data(tarvo::sim::action_body(action)) &&
               gate->wait_frame(kWait, tarvo::sim::with_action('Z')).has_value();
    }
    void TearDown() override { EXPECT_TRUE(site.stop()) << site.message_file(); }

    Site site;
    Fleet fleet;
    Terminal* gate = nullptr;
    // Each fixture instance takes its own free port for the console.
    uint16_t page_port = free_port();
};

TEST_F(Console, AnswersEachRequestAndShowsNoSecret) {
    ASSERT_TRUE(start()) << site.message_file();
    ASSERT_TRUE(passage()) << site.message_file();
    struct Case {
        const char* what;
        std::string request;
        std::string status_line;
        std::string body_has;
    };
    // A header line of over 9000 bytes, which the console must refuse with 431.
    const std::string huge = "GET / HTTP/1.1\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n";
    const Case cases[] = {
        {"the page", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "<title>Tarvo"},
        {"its script", "GET /console.js HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "/status.json"},
        {"the status", "GET /status.json?t=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "\"address\":\"010.000.000.015\""},
        {"the metrics", "GET /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "tarvo_passages_total{outcome=\"granted\"} 1\n"},
        {"HEAD has no body", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
        {"a write", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nstop", "HTTP/1.1 405 Method Not Allowed", ""},
        {"an unknown path", "GET /../../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
        {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 11), "HTTP/1.1 400 Bad Request", ""},
        {"a request line without version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
        {"a huge header", huge, "HTTP/1.1 431 Request Header Fields Too Large", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string r = request(page_port, c.request);
        // Compares the status line, which runs up to the first CRLF.
        EXPECT_EQ(r.substr(0, r.find("\r\n")), c.status_line) << r.substr(0, 300);
        // Every response, including errors, must announce that the connection will close.
        EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
        // An empty body_has matches any body, because find("") returns 0, so those cases check
        // only the status line and Connection.
        EXPECT_NE(body_of(r).find(c.body_has), std::string::npos) << body_of(r).substr(0, 2000);
    }
    EXPECT_EQ(body_of(request(page_port, "HEAD / HTTP/1.1\r\n\r\n")), "");

    // The passwords of user.cfg are never shown; the settings are.
    std::string status = body_of(get(page_port, "/status.json"));
    // Settings appear as [key, value] pairs. NKELVOS is 10 here.
    EXPECT_NE(status.find("[\"NKELVOS\",\"10\"]"), std::string::npos) << status;
    for (const char* secret : {"PELKAR", "VINDOR"}) EXPECT_EQ(status.find(secret), std::string::npos) << secret;
    // The terminals were not disturbed: another passage goes through.
    EXPECT_TRUE(passage()) << site.message_file();
}

// The number after `"key":` in the status row of the terminal at address.
std::string row_value(const std::string& status, const std::string& address, const std::string& key) {
    size_t row = status.find("\"address\":\"" + address + "\"");
    size_t at = row == std::string::npos ? row : status.find("\"" + key + "\":", row);
    if (at == std::string::npos) return "(none)";
    // Skips the two quotes and the colon around the key; for "passages" that is 11 characters.
    at += key.size() + 3;
    // Returns the run of digits after the key, or "(none)" when the row or key is missing.
    return status.substr(at, status.find_first_not_of("0123456789", at) - at);
}

TEST_F(Console, CountsThePassagesOfBenefitTerminals) {
    // The 12-digit form of the badge number 6120 used below. Old log and credit rows are removed,
    // and 5 credits are granted, so the counts start from zero.
    const std::string person = "000000006120";
    ASSERT_TRUE(pg_admin("DELETE FROM credlog WHERE matricula = '" + person +
                         "'; DELETE FROM beneficio_credito WHERE matricula = '" + person +
                         "'; INSERT INTO beneficio_credito (indice, matricula, creditos, posicao) VALUES ('1', '" +
                         person + "', 5, 'LINHA 1');"));
    ASSERT_TRUE(start()) << site.message_file();
    // The demo benefit terminal: a passage, a refusal and an offline passage.
    Terminal& meals = fleet.add("10.0.0.16", "127.0.0.3");
    ASSERT_TRUE(meals.connect("127.0.0.1", site.port) && meals.send_hello());
    ASSERT_TRUE(site.wait_logged("fim ok de inicializacao", kWait, 2)) << site.message_file();
    // One granted and one refused passage, each going badge, then 'Y', then action, then 'Z'. The
    // offline passage follows, so each outcome is counted once.
    for (uint8_t event_class : {tarvo::sim::kClassGranted, tarvo::sim::kClassRefused}) {
        BadgeOptions badge;
        badge.matricula = 6120;
        ASSERT_TRUE(meals.send_data(tarvo::sim::badge_body(badge)));
        ASSERT_TRUE(meals.wait_frame(kWait, tarvo::sim::with_action('Y'))) << site.message_file();
        ActionOptions action;
        action.event_class = event_class;
        ASSERT_TRUE(meals.send_data(tarvo::sim::action_body(action)));
        ASSERT_TRUE(meals.wait_frame(kWait, tarvo::sim::with_action('Z'))) << site.message_file();
    }
    tarvo::sim::OfflineOptions stored;
    stored.matricula = 6120;
    ASSERT_TRUE(meals.send_data(tarvo::sim::offline_body(stored)));
    ASSERT_TRUE(meals.wait_frame(kWait, tarvo::sim::with_action('Z'))) << site.message_file();

    const std::string metrics = body_of(get(page_port, "/metrics"));
    for (const char* outcome : {"granted", "refused", "offline"})
        EXPECT_NE(metrics.find(std::string("tarvo_passages_total{outcome=\"") + outcome + "\"} 1\n"),
                  std::string::npos)
            << outcome << "\n" << metrics;
    const std::string status = body_of(get(page_port, "/status.json"));
    // The two passages and the offline one make 3, and the refusal makes 1.
    EXPECT_EQ(row_value(status, "010.000.000.016", "passages"), "3") << status;
    EXPECT_EQ(row_value(status, "010.000.000.016", "refusals"), "1") << status;
}

TEST_F(Console, TheLastMinutesCountPassagesAndRefusalsAndShowTerminalsThatWentAway) {
    ASSERT_TRUE(start()) << site.message_file();
    ASSERT_TRUE(passage()) << site.message_file();
    ASSERT_TRUE(passage(tarvo::sim::kClassRefused)) << site.message_file();
    ASSERT_TRUE(passage()) << site.message_file();
    // The console samples the counters once a second.
    std::string status;
    // Counters are sampled once a second, so the sums are polled for up to 10 s.
    EXPECT_TRUE(wait_until(
        [&] {
            status = body_of(get(page_port, "/status.json"));
            return series_sum(status, "passages") == 3 && series_sum(status, "refusals") == 1;
        },
        10s))
        << status;
    // Sixty minutes, the passages in the last one or two (a minute may have turned).
    EXPECT_EQ(json_numbers(status, "passages").size(), 60u) << status;
    EXPECT_EQ(json_numbers(status, "refusals").size(), 60u) << status;
    // All three passages must lie within the last two of the 60 minute buckets.
    EXPECT_EQ(series_sum(status, "passages", 2), 3u) << status;
    EXPECT_EQ(gone_of(status), "\"gone\":[]");

    // A second terminal connects and goes away: highlighted until it comes back.
    Terminal& other = fleet.add("10.0.0.17", "127.0.0.3");
    ASSERT_TRUE(other.connect("127.0.0.1", site.port) && other.send_hello());
    ASSERT_TRUE(site.wait_logged("fim ok de inicializacao", kWait, 2)) << site.message_file();
    other.close();
    EXPECT_TRUE(wait_until(
        [&] {
            status = body_of(get(page_port, "/status.json"));
            return gone_of(status).find("\"address\":\"010.000.000.017\",\"peer\":\"127.0.0.3\"") !=
                   std::string::npos;
        },
        10s))
        << status;
    EXPECT_EQ(gone_of(status).find("010.000.000.015"), std::string::npos) << status;
    // Reconnecting the same terminal must empty the gone list again.
    ASSERT_TRUE(other.connect("127.0.0.1", site.port) && other.send_hello());
    EXPECT_TRUE(wait_until(
        [&] { return gone_of(status = body_of(get(page_port, "/status.json"))) == "\"gone\":[]"; }, 10s))
        << status;

    // /metrics: when each connected terminal last sent a frame.
    const std::string metrics = body_of(get(page_port, "/metrics"));
    for (const char* address : {"010.000.000.015", "010.000.000.017"}) {
        const std::string name = std::string("tarvo_terminal_last_frame_time_seconds{address=\"") + address + "\"} ";
        size_t at = metrics.find(name);
        ASSERT_NE(at, std::string::npos) << name << "\n" << metrics;
        // Parses the seconds value after the metric name and requires it to be within 60 s of the
        // test's own clock.
        const long long last = std::stoll(metrics.substr(at + name.size()));
        EXPECT_NEAR(static_cast<double>(last), static_cast<double>(std::time(nullptr)), 60.0) << name;
    }
}

TEST_F(Console, SlowAndManyClientsAreBoundedAndTheTerminalsGoOn) {
    ASSERT_TRUE(start()) << site.message_file();
    // A slow client: one byte of its request line every half second.
    int slow = connect_to(page_port);
    ASSERT_GE(slow, 0);
    // 40 clients that connect and send nothing.
    std::vector<int> idle;
    // 40 connections that send nothing, meant to push the console past its client cap.
    for (int k = 0; k < 40; ++k) {
        int fd = connect_to(page_port);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }

    // Meanwhile a passage goes through (what the page costs the terminals:
    // scripts/bench.sh console).
    ASSERT_TRUE(passage()) << site.message_file();

    // Beyond the cap, clients are told at once and closed.
    size_t refused = 0;
    for (int fd : idle) {
        bool closed = false;
        std::string r = read_all(fd, 50ms, &closed);
        // Refused clients must get a 503 status line and be closed, all within the 50 ms read.
        if (closed && r.rfind("HTTP/1.1 503", 0) == 0) ++refused;
    }
    EXPECT_GE(refused, 8u);
    // The others, and the slow one, are closed when their 5 seconds are up.
    bool slow_closed = false;
    // The 16 bytes of "GET / HTTP/1.1\r\n" sent one per 500 ms take up to 8 s, past the 5 s limit.
    // The server must close the slow client before the line is complete.
    for (const char* p = "GET / HTTP/1.1\r\n"; *p && !slow_closed; ++p) {
        if (write(slow, p, 1) != 1) break;
        read_all(slow, 500ms, &slow_closed);
    }
    EXPECT_TRUE(slow_closed);
    size_t closed_count = 0;
    for (int fd : idle) {
        bool closed = false;
        read_all(fd, 2s, &closed);
        if (closed) ++closed_count;
        close(fd);
    }
    close(slow);
    // Every idle client must end up closed, whether refused at once or timed out.
    EXPECT_EQ(closed_count, idle.size());
    // And the page is served again.
    EXPECT_EQ(get(page_port, "/").substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(Console, AnAddressInUseIsReportedAndTheServerRunsOn) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(page_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Holding the console's port with a listening socket makes the server's bind fail. The server
    // must log and report this, yet keep serving terminals.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_TRUE(start()) << site.message_file();
    const std::string setting = "HTTPSTATUS=127.0.0.1:" + std::to_string(page_port);
    EXPECT_TRUE(site.logged("Pagina de estado HTTP nao iniciada (" + setting + "): Address already in use"))
        << site.message_file();
    EXPECT_TRUE(site.wait_event("119 Pagina de estado HTTP nao iniciada (" + setting + "): Address already in use", 5s))
        << site.events();
    EXPECT_TRUE(passage()) << site.message_file();
    close(holder);
}

}  // namespace

// Two servers on one database, each holding half of the terminals
// (POSSETERM=1, an INSTANCIA each, the automatic fingerprint generation on in
// both). One is killed; its terminals connect to the other, as they do when
// the virtual address moves to the surviving host. Nothing handed out is
// handed out twice, nothing queued is left behind, and every passage the
// terminals got a "Z" for is stored once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::Fleet;
using tarvo::sim::Frame;
using tarvo::sim::ListStore;
using tarvo::sim::OfflineOptions;
using tarvo::sim::Terminal;

namespace {

constexpr int kPerServer = 4;
constexpr auto kWait = 40s;
// The time-out after which a command left in progress by a server that died
// is closed; the site's setting is 30 minutes.
constexpr int kStrandedSeconds = 15;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// One simulated terminal with its own driver thread: it connects to the port
// it is told (the address its server answers on), sends offline passages one
// after the other, keeps a passage it got no "Z" for and sends it again, and
// records every command and list it is sent.
struct Gate {
    int index = 0;
    std::string address;  // announced, "10.0.0.41"
    std::string end_ip;   // as the database keeps it, "010.000.000.041"
    std::string matricula;
    Terminal* t = nullptr;

    std::atomic<uint16_t> port{0};
    std::atomic<bool> away{false};  // its network is gone: it does not connect again
    std::atomic<bool> silent_commands{false};
    std::atomic<bool> silent_lists{false};
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};

    mutable std::mutex mu;
    std::map<int, int> commands;  // command parameter -> times the terminal got it
    std::set<int> acknowledged;   // passages (their number) the terminal got a "Z" for
    ListStore lists;
    std::thread driver;

    // A passage's event time: one minute apart from the next.
    static tarvo::sim::EventTime when(int n) {
        return tarvo::sim::EventTime{static_cast<unsigned>(n / 60 % 24), static_cast<unsigned>(n % 60),
                                     static_cast<unsigned>(1 + n / 1440), 11, 26};
    }
    // The record's date and time, DDMMYYHHMM.
    static std::string stamp(int n) {
        auto e = when(n);
        char b[16];
        std::snprintf(b, sizeof b, "%02u%02u%02u%02u%02u", e.day, e.month, e.year, e.hour, e.minute);
        return b;
    }

    void install() {
        t->on_action('q', [this](Terminal& terminal, const Frame& f) {
            if (f.body.size() < 2) return false;
            {
                std::lock_guard lk(mu);
                ++commands[static_cast<unsigned char>(f.body[1])];
            }
            if (!silent_commands) terminal.send_data("qOK");
            return true;
        });
        t->on_action('l', [this](Terminal& terminal, const Frame& f) {
            if (silent_lists) return true;
            return lists.answer(terminal, f);
        });
    }

    void run() {
        int next = 0;
        while (!stop) {
            if (t->closed()) {
                if (away) {
                    std::this_thread::sleep_for(100ms);
                    continue;
                }
                if (!t->connect("127.0.0.1", port, 5s) || !t->send_hello() || !t->wait_welcome(10s)) {
                    t->close();
                    std::this_thread::sleep_for(200ms);
                    continue;
                }
                ++connections;
            }
            OfflineOptions o;
            o.matricula = std::stoull(matricula);
            o.time = when(next);
            t->take_frames();  // what is left of earlier sessions and passages
            if (t->send_data(tarvo::sim::offline_body(o)) && t->wait_frame(20s, tarvo::sim::with_action('Z'))) {
                std::lock_guard lk(mu);
                acknowledged.insert(next++);
            }
            std::this_thread::sleep_for(400ms);
        }
    }

    size_t acknowledged_count() const {
        std::lock_guard lk(mu);
        return acknowledged.size();
    }
    int received(int param) const {
        std::lock_guard lk(mu);
        auto it = commands.find(param);
        return it == commands.end() ? 0 : it->second;
    }
};

struct TwoInstances : ::testing::Test {
    Site a, b;
    std::vector<std::unique_ptr<Gate>> gates;  // a's first, then b's
    Fleet fleet;  // goes first: its poller runs the gates' responders
    std::string tag = std::to_string(getpid());
    std::string name_a = "norte-" + tag, name_b = "sul-" + tag;
    int next_param = 40;
    int next_serial = 1;

    std::string in_list() const {
        std::string s;
        for (auto& g : gates) s += (s.empty() ? "'" : ", '") + g->end_ip + "'";
        return "(" + s + ")";
    }
    static bool clean(const std::string& addresses) {
        return pg_admin("DELETE FROM cp_nb WHERE end_ip IN " + addresses + "; DELETE FROM cp_bn WHERE end_ip IN " +
                        addresses + "; DELETE FROM pend_item WHERE end_ip IN " + addresses +
                        "; DELETE FROM pend_on002on WHERE end_ip IN " + addresses +
                        "; DELETE FROM terminal_lease WHERE end_ip IN " + addresses +
                        "; DELETE FROM passagem WHERE end_ip IN " + addresses +
                        "; DELETE FROM dig_geracao; DELETE FROM situacao_coletor WHERE servidor = '010.079.000.001';");
    }

    void SetUp() override {
        for (int i = 0; i < 2 * kPerServer; ++i) {
            auto g = std::make_unique<Gate>();
            g->index = i;
            int host = (i < kPerServer ? 41 : 51) + i % kPerServer;
            g->address = "10.0.0." + std::to_string(host);
            g->end_ip = "010.000.000.0" + std::to_string(host);
            g->matricula = "00000000" + std::to_string(9000 + i);
            gates.push_back(std::move(g));
        }
        ASSERT_TRUE(clean(in_list()));
        std::string rows, people;
        for (auto& g : gates) {
            rows += std::string(rows.empty() ? "" : ", ") + "('" + g->end_ip + "', '10000001000000000000', 'gate')";
            people += std::string(people.empty() ? "" : ", ") + "('" + g->matricula + "', 'Two servers', '2030-12-31 23:59')";
        }
        ASSERT_TRUE(pg_admin("INSERT INTO terminal (end_ip, config, name) VALUES " + rows +
                             " ON CONFLICT (end_ip) DO NOTHING; INSERT INTO pessoa (matricula, nome, validade) VALUES " +
                             people + " ON CONFLICT (matricula) DO NOTHING;"));
        // The way a site changes the time-out: replace the function. This
        // entry's database is its own; the servers plan their calls with it.
        ASSERT_TRUE(pg_admin("CREATE OR REPLACE FUNCTION cmd_stranded_after() RETURNS interval LANGUAGE sql IMMUTABLE"
                             " AS $$ SELECT interval '" + std::to_string(kStrandedSeconds) + " seconds' $$;"));
    }
    void TearDown() override {
        for (auto& g : gates) g->stop = true;
        for (auto& g : gates)
            if (g->driver.joinable()) g->driver.join();
        pg_admin("CREATE OR REPLACE FUNCTION cmd_stranded_after() RETURNS interval LANGUAGE sql IMMUTABLE"
                 " AS $$ SELECT interval '30 minutes' $$;");
    }

    // Queues one command (code 58, whose frame carries its parameter as one
    // byte, so the terminal can tell each apart) for each gate given.
    void queue_commands(const std::vector<Gate*>& to) {
        std::string values;
        for (Gate* g : to)
            values += std::string(values.empty() ? "" : ", ") + "('" + g->end_ip + "', '58', '" +
                      std::to_string(next_param) + "')";
        ++next_param;
        ASSERT_TRUE(pg_admin("INSERT INTO cp_nb (end_ip, cod, param) VALUES " + values + ";"));
    }
    // Queues two pending online entries for each gate given and marks their lists waiting.
    void queue_lists(const std::vector<Gate*>& to) {
        std::string items, marks;
        for (Gate* g : to) {
            for (int k = 0; k < 2; ++k, ++next_serial)
                items += std::string(items.empty() ? "" : ", ") + "('" + g->end_ip + "', '1', " +
                         std::to_string(next_serial) + ", '150326103" + std::to_string(10000 + next_serial) +
                         "', 7)";
            marks += std::string(marks.empty() ? "" : ", ") + "('" + g->end_ip + "', '1')";
        }
        ASSERT_TRUE(pg_admin("BEGIN; INSERT INTO pend_item (end_ip, lista, nserial, ident, hor_exp) VALUES " + items +
                             "; INSERT INTO pend_on002on (end_ip, status) VALUES " + marks +
                             " ON CONFLICT (end_ip) DO UPDATE SET status = '1'; COMMIT;"));
    }
    std::vector<Gate*> reachable() const {
        std::vector<Gate*> out;
        for (auto& g : gates)
            if (!g->away) out.push_back(g.get());
        return out;
    }
    std::string unsettled_commands(const std::string& addresses) const {
        return pg_query("SELECT coalesce(string_agg(end_ip || ':' || param || ':' || st, ' '), '') FROM cp_nb"
                        " WHERE end_ip IN " + addresses + " AND st IN ('1', '6')");
    }
    std::string unanswered_items() const {
        return pg_query("SELECT coalesce(string_agg(end_ip || ':' || nserial || ':' || st, ' '), '') FROM pend_item"
                        " WHERE end_ip IN " + in_list() + " AND st <> '0'");
    }
    std::string leases() const {
        return pg_query("SELECT string_agg(instancia, ',' ORDER BY end_ip) FROM terminal_lease WHERE end_ip IN " +
                        in_list());
    }
    std::string diagnostics() const {
        return "commands: " +
               pg_query("SELECT string_agg(end_ip || ':' || param || ':' || st || ':' || coalesce(taken_by, '-'), ' '"
                        " ORDER BY id) FROM cp_nb WHERE end_ip IN " + in_list()) +
               "\nitems: " + unanswered_items() + "\nleases: " + leases() + "\n--- a ---\n" + a.message_file() +
               "\n--- b ---\n" + b.message_file();
    }
};

TEST_F(TwoInstances, OneIsKilledAndTheOtherServesItsTerminalsWithoutLosingOrRepeatingWork) {
    const std::string common = "TEMPOSEMAF=0\nPOSSETERM=1\nDIGAUTO=1\nIPSCA=10.79.0.1\n";
    // Both start together, so that their generation timers fall due together.
    a.params(common + "INSTANCIA=" + name_a + "\n");
    b.params(common + "INSTANCIA=" + name_b + "\n");
    a.credentials();
    b.credentials();
    a.start();
    b.start();
    for (Site* s : {&a, &b}) {
        ASSERT_TRUE(s->wait_logged("===== Tarvo V.18.31.00  =====", 30s)) << s->message_file();
        ASSERT_TRUE(s->wait_logged("Setou timer_supervisao 601", 30s)) << s->message_file();
    }

    for (auto& g : gates) {
        g->t = &fleet.add(g->address, "127.0.0." + std::to_string(40 + g->index));
        g->install();
        g->port = g->index < kPerServer ? a.port : b.port;
        g->driver = std::thread([p = g.get()] { p->run(); });
    }
    Gate& held_command = *gates[0];  // has a command in progress when its server dies
    Gate& held_list = *gates[1];     // has a list out when its server dies
    Gate& lost = *gates[kPerServer - 1];  // its network goes with the server: it never comes back

    // Each gate is held by the server it logged on to.
    const std::string leases_before =
        name_a + "," + name_a + "," + name_a + "," + name_a + "," + name_b + "," + name_b + "," + name_b + "," + name_b;
    ASSERT_TRUE(wait_until([&] { return leases() == leases_before; }, kWait)) << diagnostics();

    // Work for everyone while both serve.
    std::vector<Gate*> all = reachable();
    queue_commands(all);
    queue_commands(all);
    queue_lists(all);
    ASSERT_TRUE(wait_until([&] { return unsettled_commands(in_list()).empty() && unanswered_items().empty(); }, kWait))
        << diagnostics();

    // The first generations fall due together: one of them generates.
    for (Site* s : {&a, &b})
        ASSERT_TRUE(s->wait_logged("LOAD_AUTO_DIG", 120s)) << s->message_file();
    wait_until([] { return pg_query("SELECT count(*) FROM dig_geracao") == "2"; }, 10s);
    EXPECT_EQ(pg_query("SELECT count(*) FROM dig_geracao WHERE gerada IS NOT NULL"), "1")
        << pg_query("SELECT caller || ' ' || chamada || ' ' || coalesce(gerada::text, '-') FROM dig_geracao");
    // A server row each in the collector status.
    const std::string servers = "SELECT string_agg(instancia, ',' ORDER BY instancia) FROM situacao_coletor"
                                " WHERE servidor = '010.079.000.001' AND tipo = '4'";
    EXPECT_TRUE(wait_until([&] { return pg_query(servers) == name_a + "," + name_b; }, kWait)) << pg_query(servers);

    // Work in flight when a dies: a command the terminal got and has not
    // answered, on a gate that comes back and on the one that does not; a
    // list sent and not answered; the next commands and lists queued.
    held_command.silent_commands = true;
    lost.silent_commands = true;
    held_list.silent_lists = true;
    queue_commands(all);
    queue_lists(all);
    const int in_flight = next_param - 1;
    ASSERT_TRUE(wait_until([&] { return held_command.received(in_flight) == 1 && lost.received(in_flight) == 1; },
                           kWait))
        << diagnostics();
    ASSERT_TRUE(wait_until([&] {
        return pg_query("SELECT count(*) FROM pend_item WHERE st = '2' AND end_ip = '" + held_list.end_ip + "'") == "2";
    }, kWait)) << diagnostics();
    queue_commands(all);
    held_command.silent_commands = false;
    held_list.silent_lists = false;
    lost.away = true;
    for (int i = 0; i < kPerServer; ++i) gates[i]->port = b.port;
    std::map<Gate*, size_t> acknowledged_before;
    for (auto& g : gates) acknowledged_before[g.get()] = g->acknowledged_count();
    a.tarvo.signal(SIGKILL);
    ASSERT_TRUE(a.tarvo.wait(10s));

    // Its terminals log on to b and b takes them over.
    all = reachable();
    const std::string leases_after =
        name_b + "," + name_b + "," + name_b + "," + name_a + "," + name_b + "," + name_b + "," + name_b + "," + name_b;
    ASSERT_TRUE(wait_until([&] { return leases() == leases_after; }, kWait)) << diagnostics();
    queue_commands(all);
    queue_lists(all);

    // The command the lost gate's dead server had in progress is closed once
    // the time-out has passed, when b next hands a command out.
    const std::string lost_command = "SELECT st FROM cp_nb WHERE end_ip = '" + lost.end_ip + "' AND param = '" +
                                     std::to_string(in_flight) + "'";
    ASSERT_TRUE(wait_until([&] {
        return pg_query("SELECT now() > taken_at + cmd_stranded_after() FROM cp_nb WHERE end_ip = '" + lost.end_ip +
                        "' AND param = '" + std::to_string(in_flight) + "'") == "t";
    }, kWait)) << diagnostics();
    queue_commands(all);
    ASSERT_TRUE(wait_until([&] { return pg_query(lost_command) == "3"; }, kWait)) << diagnostics();

    // Everything queued for a reachable gate is done; nothing is left in
    // progress by the dead server.
    std::string reachable_in = "(";
    for (Gate* g : all) reachable_in += std::string(reachable_in.size() > 1 ? ", '" : "'") + g->end_ip + "'";
    reachable_in += ")";
    EXPECT_TRUE(wait_until([&] { return unsettled_commands(reachable_in).empty(); }, kWait)) << diagnostics();
    EXPECT_TRUE(wait_until([&] { return unanswered_items().empty(); }, kWait)) << diagnostics();
    EXPECT_EQ(pg_query("SELECT count(*) FROM cp_nb WHERE st = '6' AND taken_by = '" + name_a + "'"), "0");

    // Passages go on at every reachable gate after the kill.
    EXPECT_TRUE(wait_until([&] {
        for (Gate* g : all)
            if (g->acknowledged_count() < acknowledged_before[g] + 3) return false;
        return true;
    }, kWait)) << diagnostics();
    for (auto& g : gates) g->stop = true;
    for (auto& g : gates) g->driver.join();

    // Every command was sent at most once. A command is done ('0') only
    // after the one delivery; one that failed ('3') is one the dead server had
    // in progress (at most one per terminal), with its failure notice.
    for (const std::string& row :
         lines(pg_query("SELECT end_ip || '|' || param || '|' || st FROM cp_nb WHERE end_ip IN " + in_list() +
                        " ORDER BY id"))) {
        SCOPED_TRACE(row);
        const std::string end_ip = row.substr(0, 15);
        const int param = std::stoi(row.substr(16, row.rfind('|') - 16));
        const std::string st = row.substr(row.rfind('|') + 1);
        Gate* g = nullptr;
        for (auto& x : gates)
            if (x->end_ip == end_ip) g = x.get();
        ASSERT_NE(g, nullptr);
        if (g == &lost && param > in_flight) {
            EXPECT_EQ(st, "1");  // queued for a terminal no server reaches
            EXPECT_EQ(g->received(param), 0);
        } else if (st == "0") {
            EXPECT_EQ(g->received(param), 1);
        } else {
            EXPECT_EQ(st, "3");
            EXPECT_LT(g->index, kPerServer);
            EXPECT_LE(g->received(param), 1);
        }
    }
    EXPECT_EQ(held_command.received(in_flight), 1);
    EXPECT_EQ(pg_query("SELECT st FROM cp_nb WHERE end_ip = '" + held_command.end_ip + "' AND param = '" +
                       std::to_string(in_flight) + "'"),
              "3");
    for (auto& g : gates) {
        SCOPED_TRACE(g->end_ip);
        const std::string failed = pg_query("SELECT count(*) FROM cp_nb WHERE st = '3' AND end_ip = '" + g->end_ip + "'");
        EXPECT_LE(std::stoi(failed), 1);
        EXPECT_EQ(pg_query("SELECT count(*) FROM cp_bn WHERE st = '9' AND end_ip = '" + g->end_ip + "'"), failed);
    }

    // Every list entry was answered, and the terminal got each one.
    for (const std::string& row :
         lines(pg_query("SELECT end_ip || '|' || nserial FROM pend_item WHERE end_ip IN " + in_list()))) {
        SCOPED_TRACE(row);
        Gate* g = nullptr;
        for (auto& x : gates)
            if (x->end_ip == row.substr(0, 15)) g = x.get();
        ASSERT_NE(g, nullptr);
        const uint32_t serial = static_cast<uint32_t>(std::stoul(row.substr(16)));
        bool got = false;
        for (const auto& l : g->lists.received())
            for (const auto& e : l.entries) got = got || e.serial == serial;
        EXPECT_TRUE(got);
    }

    // Every acknowledged passage is stored, once.
    std::map<std::string, int> stored;
    for (const std::string& row :
         lines(pg_query("SELECT end_ip || substr(registro, 13, 10) || '|' || count(*) FROM passagem WHERE end_ip IN " +
                        in_list() + " GROUP BY end_ip, substr(registro, 13, 10)")))
        stored[row.substr(0, 25)] = std::stoi(row.substr(26));
    size_t acknowledged = 0;
    for (auto& g : gates) {
        std::lock_guard lk(g->mu);
        for (int n : g->acknowledged) {
            ++acknowledged;
            EXPECT_EQ(stored[g->end_ip + Gate::stamp(n)], 1) << g->end_ip << " passage " << Gate::stamp(n);
        }
    }
    EXPECT_GT(acknowledged, 0u);
    for (auto& g : gates) EXPECT_GE(g->connections.load(), 1) << g->end_ip;
    for (int i = 0; i < kPerServer - 1; ++i) EXPECT_GE(gates[i]->connections.load(), 2) << gates[i]->end_ip;

    EXPECT_TRUE(b.stop()) << b.message_file();
}

}  // namespace

// Faults from outside the server: foreign bytes from a terminal or the
// database never break the message file's lines, and a database connection
// that died is closed when a call sees it, not left half-closed.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "sim/kelvo_sim.h"
#include "support/passage_steps.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::BadgeOptions;
using tarvo::sim::EventTime;
using tarvo::sim::Fleet;
using tarvo::sim::InputOptions;
using tarvo::sim::Terminal;

namespace {

constexpr auto kWait = 20s;

// Lines of the message file that hold a bare CR or LF (each line must end
// with CR LF, the file with its 0x1A marker).
std::vector<std::string> broken_lines(const std::string& file) {
    std::vector<std::string> bad;
    size_t start = 0;
    for (;;) {
        const size_t end = file.find("\r\n", start);
        const std::string line = file.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.find_first_of("\r\n") != std::string::npos) bad.push_back(line);
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return bad;
}

// The server's sockets whose peer has gone while they stay open: TCP in
// CLOSE_WAIT, or a Unix stream socket whose peer is no more (as ss shows it,
// peer inode 0). The test cluster is reached over a Unix socket.
size_t half_closed_sockets(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = opendir(fd_dir.c_str())) {
        while (dirent* e = readdir(d)) {
            char target[64] = {};
            const std::string link = fd_dir + "/" + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const std::string t(target, n > 0 ? static_cast<size_t>(n) : 0);
            if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
        }
        closedir(d);
    }
    size_t count = 0;
    std::istringstream unix_sockets(run_capture("ss -xan 2>/dev/null"));
    for (std::string line; std::getline(unix_sockets, line);) {
        std::istringstream f(line);
        std::string netid, state, rq, sq, local, local_ino, peer, peer_ino;
        if (!(f >> netid >> state >> rq >> sq >> local >> local_ino >> peer >> peer_ino)) continue;
        if (netid == "u_str" && inodes.count(local_ino) && peer_ino == "0") ++count;
    }
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream tcp(read_file("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(tcp, line);
        while (std::getline(tcp, line)) {
            std::istringstream f(line);
            std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
            if (!(f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode)) continue;
            if (st == "08" && inodes.count(inode)) ++count;
        }
    }
    return count;
}

class OutsideFaults : public ::testing::Test {
protected:
    void TearDown() override {
        if (!ended) {
            EXPECT_TRUE(site.stop()) << site.message_file();
        }
        // Whatever a test replaced comes back.
        ASSERT_TRUE(pg_reload_procedures());
    }
    bool log_on(Terminal& t) {
        const size_t before = site.count_logged("fim ok de inicializacao");
        return t.connect("127.0.0.1", site.port) && t.send_hello() &&
               site.wait_logged("fim ok de inicializacao", kWait, before + 1);
    }
    // Presents a badge; the "Y" body, or "" when none came. The terminal
    // reports a refusal after a reply so that the next badge is free to go.
    std::string badge(Terminal& t, uint64_t matricula, EventTime when, std::chrono::milliseconds wait = kWait) {
        BadgeOptions b;
        b.matricula = matricula;
        b.time = when;
        const std::string y = badge_then_refuse(t, b, wait);
        return y == "send failed" || y == "no reply" ? "" : y;
    }

    Site site;
    Fleet fleet;
    bool ended = false;
};

TEST_F(OutsideFaults, ForeignBytesAreEscapedAndEveryLineEndsWithCrLf) {
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n")) << site.message_file();

    // A hello whose address characters hold CR LF, a control byte and DEL.
    Terminal& odd = fleet.add("10.55.0.9", "127.0.0.3");
    ASSERT_TRUE(odd.connect("127.0.0.1", site.port));
    ASSERT_TRUE(odd.send_frame(tarvo::sim::kHello, std::string("KELVOSM1.2.3\r\n_X\x01\x7F") + '\0'));
    ASSERT_TRUE(odd.wait_welcome(kWait));
    const std::string shown = "001.002.3\\x0D\\x0A_X\\x01\\x7F";  // the stored 15 characters, escaped
    EXPECT_TRUE(site.wait_logged("_" + shown + "End Kelvo -> " + shown + "\r\n", kWait)) << site.message_file();
    EXPECT_TRUE(site.wait_event("4 113 Terminal " + shown + "-0 Inicio de Conexao.", kWait)) << site.events();
    // The status page shows the hello's text escaped too; the server's own tab stays.
    site.tarvo.signal(SIGUSR1);
    EXPECT_TRUE(site.wait_logged("KELVOSM1.2.3\\x0D\\x0A_X\\x01\\x7F\tCONECTADO    \r\n", kWait))
        << site.message_file();

    // A well-formed terminal's lines stay as they were.
    Terminal& good = fleet.add("10.55.0.1", "127.0.0.2");
    ASSERT_TRUE(log_on(good)) << site.message_file();
    EXPECT_TRUE(site.logged("_010.055.000.001End Kelvo -> 010.055.000.001\r\n"));

    // A database error whose text has line breaks in it. Two failures in a
    // row end the process: its launcher starts it again.
    ASSERT_TRUE(pg_admin("CREATE OR REPLACE FUNCTION sqlentrada_kelvo(OUT nretorno integer, IN norigem integer,"
                         " IN pt_ent text) LANGUAGE plpgsql AS $$ BEGIN"
                         " RAISE EXCEPTION E'disco cheio\\nsegunda linha\\r\\nterceira'; END $$;"));
    InputOptions s;
    s.time = EventTime{12, 10, 5, 3, 26};
    ASSERT_TRUE(good.send_data(tarvo::sim::input_body(s)));
    EXPECT_TRUE(site.wait_logged("disco cheio\\x0Asegunda linha\\x0D\\x0Aterceira\r\n", kWait))
        << site.message_file();
    EXPECT_TRUE(site.wait_event("disco cheio\\x0Asegunda linha\\x0D\\x0Aterceira", kWait)) << site.events();
    site.tarvo.signal(15);
    ASSERT_TRUE(site.tarvo.wait(60s));
    ended = true;

    const std::string file = site.message_file();
    ASSERT_GE(file.size(), 3u);
    EXPECT_EQ(file.substr(file.size() - 3), "\r\n\x1A");
    const std::vector<std::string> bad = broken_lines(file.substr(0, file.size() - 1));
    EXPECT_TRUE(bad.empty()) << bad.size() << " broken lines, the first: " << bad.front();
    // Every event is on its own line.
    for (char c : site.events()) EXPECT_NE(c, '\r');
}

TEST_F(OutsideFaults, ADeadDatabaseConnectionIsClosedAtOnceAndRepaired) {
    // The instance's name is every session's application_name: the pool's
    // backends are found by it below.
    ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\nINSTANCIA=tarvo\n")) << site.message_file();
    // Two terminals, each on a database connection of its own.
    Terminal& t = fleet.add("10.55.0.2", "127.0.0.2");
    ASSERT_TRUE(log_on(t)) << site.message_file();
    Terminal& idle = fleet.add("10.55.0.3", "127.0.0.3");
    ASSERT_TRUE(log_on(idle)) << site.message_file();
    const std::string granted = badge(t, 1001, EventTime{9, 0, 16, 12, 26});
    ASSERT_FALSE(granted.empty()) << site.message_file();
    EXPECT_EQ(half_closed_sockets(site.tarvo.pid), 0u);

    // The terminal user's backends end (as at a database restart); the
    // start-up user's stay, so that what is left half-closed is the pool's.
    ASSERT_TRUE(pg_admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                         " WHERE application_name = 'tarvo' AND usename ILIKE 'ydjnla32'"
                         " AND datname = current_database();"));
    ASSERT_TRUE(wait_until([&] { return half_closed_sockets(site.tarvo.pid) > 0; }, 10s));

    // The next call on one fails: that connection is closed then and there,
    // and so is the idle terminal's, which the server ended too.
    badge(t, 1001, EventTime{9, 1, 16, 12, 26}, 5s);
    EXPECT_TRUE(site.wait_logged("terminating connection due to administrator command", kWait))
        << site.message_file();
    EXPECT_TRUE(wait_until([&] { return half_closed_sockets(site.tarvo.pid) == 0; }, 5s))
        << half_closed_sockets(site.tarvo.pid) << " half-closed\n" << site.message_file();

    // The repair pass (once a minute) logs the context on again and the
    // terminal's badges are decided as before.
    std::string again;
    EXPECT_TRUE(wait_until(
        [&] {
            if (!t.connected() && !log_on(t)) return false;
            static unsigned minute = 2;
            again = badge(t, 1001, EventTime{9, minute++, 16, 12, 26}, 3s);
            return !again.empty();
        },
        100s))
        << site.message_file();
    EXPECT_EQ(again, granted);
    EXPECT_EQ(half_closed_sockets(site.tarvo.pid), 0u);
}

}  // namespace

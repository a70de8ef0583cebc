// tarvo-load: load benchmark of the access road.
//
//   tarvo-load --server HOST:PORT [options]      terminals against a running tarvo
//   tarvo-load --baseline --db CONNINFO [options] the same database calls, no server
//   tarvo-load --setup --db CONNINFO --terminals N [--copies K]
//                                                configures the terminals and
//                                                copies the demo people
//
// Every run prints a report and one line starting with "result " that holds
// its figures as key=value pairs. Exit status: 0 when every measured passage
// went right, 1 when one was wrong or missing or the run could not be set up,
// 2 for a bad command line.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "load_common.h"
#include "load_runs.h"

namespace {

using tarvo::bench::Options;

// Prints the reason, if there is one, and the option summary to standard error. It returns 2, the
// bad-command-line status, so parse and main can pass its value straight through.
int usage(const char* why = nullptr) {
    if (why) std::fprintf(stderr, "tarvo-load: %s\n", why);
    std::fprintf(stderr,
                 "usage: tarvo-load --server HOST:PORT [options]\n"
                 "       tarvo-load --baseline --db CONNINFO [options]\n"
                 "       tarvo-load --setup --db CONNINFO --terminals N [--copies K] [--first-address A]\n"
                 "  --terminals N          terminals (100); terminal i announces --first-address + i\n"
                 "                         and connects from 127.1.(i/250).(i%%250+1)\n"
                 "  --rate R               passages per second per terminal (0.5); a terminal\n"
                 "                         waits for the end of a passage before the next\n"
                 "  --saturate             each terminal starts its next passage as soon as the\n"
                 "                         last one ended\n"
                 "  --warmup S             seconds of load before the measured window (5)\n"
                 "  --duration S           seconds measured (30); passages started in the\n"
                 "                         window are counted, however late they end\n"
                 "  --notice-share P       percent of the passages sent as registration notices\n"
                 "                         \"I\" (0)\n"
                 "  --offline-share P      percent sent as offline registrations \"O\" (0)\n"
                 "  --benefit-share P      percent of the terminals that are benefit terminals\n"
                 "                         (0); --setup makes them type \"5\" with the list \"1\"\n"
                 "                         and gives every demo person and copy 99 credits.\n"
                 "                         Their badges go the benefit road (a credit is used\n"
                 "                         per granted entry); their notices are sent as badges\n"
                 "  --connect-rate N       terminals connected per second (100)\n"
                 "  --connect-limit S      seconds for all terminals to log on (120)\n"
                 "  --timeout S            a passage not ended after S seconds is missing (10)\n"
                 "  --first-address A      address of the first terminal (10.1.0.1)\n"
                 "  --day N                event dates start N days after 02/03/2026 (0); give\n"
                 "                         each run on one database its own days, so that no\n"
                 "                         passage repeats an earlier one\n"
                 "  --copies K             copies of each demo person (1: the demo people alone);\n"
                 "                         copy c of matricula M is M + 10000 c, made by --setup.\n"
                 "                         Terminal i presents the five people in turn, each time\n"
                 "                         another copy, so that passages do not queue on one\n"
                 "                         person's rows\n"
                 "  --no-quiet-check       skip the quiet passage of each demo person before the load\n"
                 "  --no-prime             skip priming: by default every terminal (baseline: every\n"
                 "                         connection) first goes once through every kind of\n"
                 "                         passage, so that its database backend has compiled and\n"
                 "                         planned the stored functions, as a running server's have\n"
                 "  --server-pid PID       read tarvo's CPU time, peak memory and threads\n"
                 "  --pg-pid PID           read the CPU time of the PostgreSQL postmaster and\n"
                 "                         its backends\n"
                 "  --connections C        baseline: database connections, one thread each\n"
                 "                         (default: one per terminal)\n"
                 "  --unprepared           baseline: send the text of every call to be parsed\n"
                 "                         afresh (the server prepares each call once per\n"
                 "                         connection)\n"
                 "  --begin-commit         baseline: the passage log write of one entry inside\n"
                 "                         BEGIN and COMMIT (the server makes it one call)\n"
                 "  --db CONNINFO          libpq connection string (PGUSER, PGPASSWORD, ... apply)\n"
                 "  --label NAME           name of the run in the report\n"
                 "  --soak                 road run under faults (scripts/soak.sh): terminals are\n"
                 "                         killed in bursts and connect again, misbehaving peers\n"
                 "                         run beside them, and at the end every passage the\n"
                 "                         terminals hold as acknowledged is checked against the\n"
                 "                         passage log in --db; prints a line starting \"soak \"\n"
                 "  --kill-every S         soak: seconds between kill bursts (20)\n"
                 "  --kill-count N         soak: terminals killed per burst (10)\n"
                 "  --garbage-peers N      soak: peers sending random frames, reconnecting at once (4)\n"
                 "  --slow-peers N         soak: peers sending partial frames a byte every 3 s (4)\n"
                 "  --no-deaf              soak: leave out the terminal that never reads its socket\n"
                 "  --logon-garbage N      N garbage peers run from 3 s before the terminals connect\n"
                 "                         until every terminal has logged on (0)\n");
    return 2;
}

bool number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    // Accepts only a whole-string, finite value of zero or more: "5x", "", "-1" and "inf" fail,
    // while "1e3" passes as 1000.
    return end != text && *end == '\0' && std::isfinite(out) && out >= 0;
}

// Fills o and setup from argv and returns 0, or usage's nonzero status at the first bad option.
// Flags that take no value are matched first. Every other option takes the next argument as its
// value. Checks that involve several options wait until the loop has seen all of them.
int parse(int argc, char** argv, Options& o, bool& setup) {
    bool saturate = false;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--help" || opt == "-h") {
            usage();
            // Help is not an error: the summary is printed and the process ends here with status
            // 0.
            std::exit(0);
        }
        if (opt == "--baseline") { o.baseline = true; continue; }
        if (opt == "--saturate") { saturate = true; continue; }
        if (opt == "--setup") { setup = true; continue; }
        if (opt == "--no-quiet-check") { o.quiet_check = false; continue; }
        if (opt == "--no-prime") { o.prime = false; continue; }
        if (opt == "--unprepared") { o.unprepared = true; continue; }
        if (opt == "--begin-commit") { o.begin_commit = true; continue; }
        if (opt == "--soak") { o.soak = true; continue; }
        if (opt == "--no-deaf") { o.deaf = false; continue; }
        // Any option not matched above that comes last in argv is reported as missing its value,
        // even an unknown one.
        if (i + 1 >= argc) return usage(("missing value for " + opt).c_str());
        const char* v = argv[++i];
        double n = 0;
        // Gives 0 when ok; otherwise prints "OPT wants WHAT" and gives usage's 2.
        auto want = [&](bool ok, const char* what) { return ok ? 0 : usage((opt + " wants " + what).c_str()); };
        int bad = 0;
        if (opt == "--server") {
            const std::string s = v;
            const size_t colon = s.rfind(':');
            bad = want(colon != std::string::npos && number(s.c_str() + colon + 1, n) && n >= 1 && n <= 65535 &&
                           n == std::floor(n),
                       "HOST:PORT");
            if (!bad) {
                o.host = s.substr(0, colon);
                o.port = static_cast<uint16_t>(n);
            }
        } else if (opt == "--terminals" || opt == "--connections") {
            // The field is written even when the value is rejected, but the check at the end of
            // this pass returns before that value is used.
            bad = want(number(v, n) && n >= 1 && n <= 60000 && n == std::floor(n), "a whole number from 1");
            (opt == "--terminals" ? o.terminals : o.connections) = static_cast<size_t>(n);
        } else if (opt == "--rate") {
            bad = want(number(v, n) && n > 0, "a positive number");
            o.rate = n;
        } else if (opt == "--warmup" || opt == "--duration" || opt == "--connect-limit" || opt == "--timeout") {
            // Only the warmup may be zero; duration, connect limit and timeout must be positive.
            bad = want(number(v, n) && (n > 0 || opt == "--warmup"), "seconds");
            (opt == "--warmup" ? o.warmup_s : opt == "--duration" ? o.duration_s
                                          : opt == "--timeout"    ? o.timeout_s
                                                                  : o.connect_limit_s) = n;
        } else if (opt == "--benefit-share") {
            bad = want(number(v, n) && n >= 0 && n <= 100, "a percentage");
            o.benefit_share = n;
        } else if (opt == "--notice-share" || opt == "--offline-share") {
            // number already rules out negatives, so only the upper bound is tested here; the two
            // shares' sum is checked after the loop.
            bad = want(number(v, n) && n <= 100, "a percentage");
            (opt == "--notice-share" ? o.notice_share : o.offline_share) = n;
        } else if (opt == "--connect-rate") {
            bad = want(number(v, n), "a number");
            o.connect_rate = n;
        } else if (opt == "--first-address") {
            // An offset of zero only tests that the text parses as an address. Whether the last
            // terminal still fits is checked after the loop, once the terminal count is final.
            bad = want(tarvo::sim::offset_address(v, 0).has_value(), "a dotted IPv4 address");
            o.first_address = v;
        } else if (opt == "--copies") {
            bad = want(number(v, n) && n >= 1 && n <= 10000 && n == std::floor(n), "a whole number from 1 to 10000");
            o.copies = static_cast<size_t>(n);
        } else if (opt == "--day") {
            // At most 3000 days after the base date, and whole days only.
            bad = want(number(v, n) && n <= 3000 && n == std::floor(n), "a whole number of days up to 3000");
            o.day = static_cast<unsigned>(n);
        } else if (opt == "--server-pid" || opt == "--pg-pid") {
            // The floor test rejects fractions such as 12.5.
            bad = want(number(v, n) && n >= 1 && n == std::floor(n), "a process id");
            (opt == "--server-pid" ? o.server_pid : o.pg_pid) = static_cast<pid_t>(n);
        } else if (opt == "--kill-every") {
            bad = want(number(v, n) && n > 0, "seconds");
            o.kill_every_s = n;
        } else if (opt == "--kill-count" || opt == "--garbage-peers" || opt == "--slow-peers" ||
                   opt == "--logon-garbage") {
            // The four soak counts share one bound of 1000.
            bad = want(number(v, n) && n <= 1000 && n == std::floor(n), "a whole number up to 1000");
            (opt == "--kill-count"      ? o.kill_count
             : opt == "--garbage-peers" ? o.garbage_peers
             : opt == "--slow-peers"    ? o.slow_peers
                                        : o.logon_garbage) = static_cast<size_t>(n);
        } else if (opt == "--db") {
            o.db = v;
        } else if (opt == "--label") {
            o.label = v;
        } else {
            return usage(("unknown option " + opt).c_str());
        }
        // The first rejected value ends parsing with usage's status.
        if (bad) return bad;
    }
    // Applied after the loop, so --saturate overrides --rate whichever comes first; a rate of 0 is
    // saturation.
    if (saturate) o.rate = 0;
    // For example, 60 percent notices and 50 percent offline make 110 and are refused.
    if (o.notice_share + o.offline_share > 100) return usage("the shares add up to more than 100");
    if (!tarvo::sim::offset_address(o.first_address, static_cast<uint32_t>(o.terminals - 1))) {
        return usage("too many terminals for --first-address");
    }
    // Bounds the count to the 250 by 250 loopback sources the terminals connect from.
    if (o.terminals > 250 * 250) return usage("at most 62500 terminals (loopback sources)");
    // Baseline and setup work on the database directly, so they need --db. A road run needs a
    // server port. The soak's final check reads the passage log, so it needs --db as well.
    if ((o.baseline || setup) && o.db.empty()) return usage("--db is required here");
    if (!o.baseline && !setup && o.port == 0) return usage("--server is required");
    if (o.soak && o.db.empty()) return usage("--soak needs --db for its check");
    return 0;
}

}  // namespace

// Exit status is parse's 2 for a bad command line, setup's own status, or else 1 or 0 from the
// run's report.
int main(int argc, char** argv) {
    Options o;
    bool setup = false;
    if (int bad = parse(argc, argv, o, setup)) return bad;
    // Signal dispositions are process-wide, so once this is set, a send on a socket the server has
    // closed fails with EPIPE in every thread instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // Setup ends the program here with its own status; no run follows.
    if (setup) return tarvo::bench::setup(o);
    const tarvo::bench::Report r = o.baseline ? tarvo::bench::run_baseline(o) : tarvo::bench::run_road(o);
    // Under the soak's faults passages under way are lost by design: what
    // counts is its check of the acknowledged ones (counted as wrong).
    if (o.soak) return r.setup_failed || r.wrong > 0 ? 1 : 0;
    // Outside the soak, a missing passage fails the run just as a wrong one does.
    return r.setup_failed || r.wrong > 0 || r.missing > 0 ? 1 : 0;
}

/*
 * Gives the load runs their shared helpers: the demo people and the rule choosing which person and
 * copy a terminal's k-th passage presents. It also supplies terminal addresses, per-terminal
 * benefit selection, and event times (minutes from a base day, packed in BCD). It summarizes
 * latencies by nearest rank and reads CPU, memory and thread counts from /proc for the server
 * process, the database's process tree, this process and the whole machine. Meter needs
 * window_start() before window_end(); its values are read afterwards. print_report writes a
 * readable summary followed by one key=value line for scripts.
 */
#include "load_common.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace tarvo::bench {

namespace {

std::string reply(std::string_view head, std::string_view tail) {
    return std::string(head) + std::string(tail);
}

std::string message32(const std::string& text) { return text + std::string(32 - text.size(), ' '); }

// Base date of the event times: Monday 02/03/2026.
constexpr int kBaseYear = 2026, kBaseMonth = 3, kBaseDay = 2;
constexpr uint64_t kMinutesPerDay = 1380;  // 00:30 to 23:29
// Passage k lands on minute 30 + k mod 1380 of its day, so times run from 00:30 to 23:29.
constexpr unsigned kFirstMinute = 30;

}  // namespace

// The list is built once on first use.
const std::vector<Person>& demo_people() {
    using namespace std::string_view_literals;
    // Status 1, status 2, area level 99h (no area control), block flags, then
    // the fields the flags announce and the two closing flag bytes.
    static const std::vector<Person> people = {
        {1001, "Ana", reply("Y\x30\x00\x99\x02"sv, message32("BEM-VINDA, ANA") + std::string(2, '\0')), true,
         true, true, 1},
        {1002, "Bruno", std::string("Y\x34\x00\x99\x00\x00\x00", 7), true, false, false, 46},
        {1003, "Carla", std::string("Y\x10\x00\x99\x00\x00\x00", 7), true, false, false, 15},
        {1004, "Davi", std::string("Y\x70\x00\x99\x00\x00\x00", 7), true, false, false, 17},
        {1005, "Eva", std::string("Y\x38\x00\x99\x00\x00\x00", 7), false, false, false, 1},
    };
    return people;
}

// This is a linear search over the demo list. Copies, whose matriculas are 10000 or more higher,
// are not found.
const Person* find_person(uint64_t matricula) {
    for (const Person& p : demo_people())
        if (p.matricula == matricula) return &p;
    return nullptr;
}

uint64_t copy_matricula(const Person& p, size_t c) { return p.matricula + 10000 * c; }

// The person rotates with (i + k) mod 5 and the copy with (i·31 + k/5) mod copies. For example, i
// = 2 and k = 7 with 10 copies pick the fifth person, 1005, as copy (62 + 1) mod 10 = 3, which is
// 31005. A given `kind` replaces the person but keeps the copy rule.
Presented presented(const Options& o, size_t i, uint64_t k, const Person* kind) {
    const std::vector<Person>& people = demo_people();
    const Person& p = kind ? *kind : people[(i + k) % people.size()];
    const size_t copies = std::max<size_t>(o.copies, 1);
    return {&p, copy_matricula(p, (i * 31 + k / people.size()) % copies)};
}

std::string terminal_address(const Options& o, size_t i) {
    return sim::offset_address(o.first_address, static_cast<uint32_t>(i)).value_or("");
}

// Benefit terminals are spread evenly: terminal i is one when floor((i+1)·share/100) exceeds
// floor(i·share/100). A share of 25 picks 3, 7, 11, and so on; 100 picks every terminal and 0 or
// less picks none.
bool benefit_terminal(const Options& o, size_t i) {
    if (o.benefit_share <= 0) return false;
    const auto count = [&](size_t n) { return static_cast<long long>(std::floor(static_cast<double>(n) * o.benefit_share / 100)); };
    return count(i + 1) > count(i);
}

std::string padded_address(const std::string& dotted) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return {};
    char out[24];
    std::snprintf(out, sizeof out, "%03u.%03u.%03u.%03u", a % 1000, b % 1000, c % 1000, d % 1000);
    return out;
}

// timegm normalizes the overflowing day and minute. k = 0 gives 00:30 on the base day plus `day`,
// k = 1379 gives 23:29, and k = 1380 gives 00:30 on the next day.
sim::EventTime passage_time(unsigned day, uint64_t k) {
    std::tm tm{};
    tm.tm_year = kBaseYear - 1900;
    tm.tm_mon = kBaseMonth - 1;
    tm.tm_mday = kBaseDay + static_cast<int>(day + k / kMinutesPerDay);
    tm.tm_min = static_cast<int>(kFirstMinute + k % kMinutesPerDay);
    const std::time_t t = timegm(&tm);
    std::tm n{};
    gmtime_r(&t, &n);
    // The demo holiday (25/12) is skipped.
    if (n.tm_mon == 11 && n.tm_mday == 25) {
        const std::time_t next = t + 86400;
        gmtime_r(&next, &n);
    }
    return sim::EventTime{static_cast<unsigned>(n.tm_hour), static_cast<unsigned>(n.tm_min),
                          static_cast<unsigned>(n.tm_mday), static_cast<unsigned>(n.tm_mon + 1),
                          static_cast<unsigned>(n.tm_year % 100)};
}

// The two-digit year is read as 2000 plus that year. The result runs from 1 for Sunday to 7 for
// Saturday.
unsigned weekday_of(const sim::EventTime& t) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(t.year) + 100;
    tm.tm_mon = static_cast<int>(t.month) - 1;
    tm.tm_mday = static_cast<int>(t.day);
    tm.tm_hour = 12;
    const std::time_t when = timegm(&tm);
    std::tm n{};
    gmtime_r(&when, &n);
    return static_cast<unsigned>(n.tm_wday) + 1;
}

// Each value becomes BCD from its last two decimal digits: 45 becomes 0x45 and 9 becomes 0x09.
void pack_time(const sim::EventTime& t, uint8_t* time5) {
    const unsigned v[5] = {t.hour, t.minute, t.day, t.month, t.year};
    for (int i = 0; i < 5; ++i) time5[i] = static_cast<uint8_t>((v[i] / 10 % 10) << 4 | v[i] % 10);
}

// An empty input returns a count of 0 and the other fields at their defaults.
Latency summarize(std::vector<double> ms) {
    Latency l;
    l.count = ms.size();
    if (ms.empty()) return l;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double p) {
        // Nearest rank.
        size_t rank = static_cast<size_t>(p / 100 * static_cast<double>(ms.size()) + 0.999999);
        return ms[std::clamp<size_t>(rank, 1, ms.size()) - 1];
    };
    l.p50 = at(50);
    l.p95 = at(95);
    l.p99 = at(99);
    l.max = ms.back();
    return l;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

namespace {

// Fields of /proc/<pid>/stat after the command name: [0] is the state
// (field 3), so field n is at n - 3.
bool stat_fields(pid_t pid, std::vector<std::string>& out) {
    // Splitting after the last ')' keeps spaces or parentheses in the command name from shifting
    // fields. At least 18 fields are required so that indexes 1, 11 and 12 exist.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 1));
    out.clear();
    for (std::string f; rest >> f;) out.push_back(f);
    return out.size() > 17;
}

double ticks_to_seconds(const std::string& utime, const std::string& stime) {
    static const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::strtod(utime.c_str(), nullptr) + std::strtod(stime.c_str(), nullptr)) / hz;
}

}  // namespace

// A pid of 0 or less, or an unreadable stat file, returns `ok` false. CPU is user plus system time
// from fields 14 and 15, and memory comes from the kB values in the status file.
ProcReading read_proc(pid_t pid) {
    ProcReading r;
    if (pid <= 0) return r;
    std::vector<std::string> f;
    if (!stat_fields(pid, f)) return r;
    r.cpu_s = ticks_to_seconds(f[14 - 3], f[15 - 3]);
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) r.rss_kb = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) r.hwm_kb = std::atol(line.c_str() + 6);
        if (line.rfind("Threads:", 0) == 0) r.threads = std::atol(line.c_str() + 8);
    }
    r.ok = true;
    return r;
}

// Sums the CPU time of the root and its direct children only, those whose parent field (field 4)
// is the root. Processes that have already exited are no longer counted.
double tree_cpu_seconds(pid_t root) {
    if (root <= 0) return 0;
    double total = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    const std::string root_text = std::to_string(root);
    std::vector<std::string> f;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
        if (!stat_fields(pid, f)) continue;
        if (pid == root || f[4 - 3] == root_text) total += ticks_to_seconds(f[14 - 3], f[15 - 3]);
    }
    closedir(d);
    return total;
}

double own_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The first line of /proc/stat: ticks of all cores since boot. User time
// includes nice; system includes interrupts and soft interrupts (where the
// loopback sockets' work lands); idle includes I/O wait.
Meter::MachineTicks Meter::read_machine() {
    // The first eight counters are user, nice, system, idle, iowait, irq, softirq and steal; steal
    // is counted in system. `ok` is false unless all eight were read.
    MachineTicks t;
    FILE* f = std::fopen("/proc/stat", "r");
    if (!f) return t;
    unsigned long long v[8] = {};
    t.ok = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                       &v[6], &v[7]) == 8;
    std::fclose(f);
    t.user = v[0] + v[1];
    t.system = v[2] + v[5] + v[6] + v[7];
    t.idle = v[3] + v[4];
    return t;
}

// The start readings are taken back to back, and sample() starts tracking the peak thread count.
void Meter::window_start() {
    machine_start_ = read_machine();
    start_ = read_proc(o_.server_pid);
    pg_start_ = tree_cpu_seconds(o_.pg_pid);
    own_start_ = own_cpu_seconds();
    sample();
}

void Meter::window_end() {
    end_ = read_proc(o_.server_pid);
    // A CPU figure is set only when its readings exist; otherwise it keeps its earlier value.
    if (start_.ok && end_.ok) server_cpu_ = end_.cpu_s - start_.cpu_s;
    if (o_.pg_pid > 0) pg_cpu_ = tree_cpu_seconds(o_.pg_pid) - pg_start_;
    own_cpu_ = own_cpu_seconds() - own_start_;
    const MachineTicks m = read_machine();
    if (machine_start_.ok && m.ok) {
        const double user = static_cast<double>(m.user - machine_start_.user);
        const double system = static_cast<double>(m.system - machine_start_.system);
        const double idle = static_cast<double>(m.idle - machine_start_.idle);
        const double all = user + system + idle;
        // Each share is that counter's tick change over the total change. A zero total leaves the
        // machine figures untouched.
        if (all > 0) machine_ = {100 * user / all, 100 * system / all, 100 * idle / all};
    }
    sample();
}

void Meter::sample() {
    const ProcReading r = read_proc(o_.server_pid);
    if (r.ok) peak_threads_ = std::max(peak_threads_, r.threads);
}

void print_report(const Report& r) {
    // A window of 0 or less is divided as 1 second, so per-second rates never divide by zero.
    const double w = r.window_s > 0 ? r.window_s : 1;
    char rate_text[64] = "saturation";
    if (r.rate > 0) std::snprintf(rate_text, sizeof rate_text, "%g passages/s per terminal", r.rate);
    std::printf("== %s (%s): %zu terminals, %zu connections, %s, %.0f s measured\n", r.label.c_str(),
                r.mode.c_str(), r.terminals, r.connections,
                rate_text,
                r.window_s);
    std::printf("   passages %llu (%.1f/s), whole road %llu (%.1f/s), decisions %llu (%.1f/s)\n",
                static_cast<unsigned long long>(r.passages), static_cast<double>(r.passages) / w,
                static_cast<unsigned long long>(r.completed), static_cast<double>(r.completed) / w,
                static_cast<unsigned long long>(r.decisions), static_cast<double>(r.decisions) / w);
    std::printf("   wrong %llu  missing %llu  closed by server %llu  busy retries %llu\n",
                static_cast<unsigned long long>(r.wrong), static_cast<unsigned long long>(r.missing),
                static_cast<unsigned long long>(r.closes), static_cast<unsigned long long>(r.retries));
    auto line = [](const char* what, const Latency& l) {
        if (l.count == 0) return;
        std::printf("   %-22s p50 %7.1f  p95 %7.1f  p99 %7.1f  max %7.1f ms  (%zu)\n", what, l.p50, l.p95, l.p99,
                    l.max, l.count);
    };
    // Only the "tarvo" mode uses road labels and prints the server's CPU, memory and log-on lines.
    const bool road = r.mode == "tarvo";
    line(road ? "V->Y" : "lookup calls", r.first);
    line(road ? "V->Z (whole road)" : "whole sequence", r.whole);
    line("I->J", r.notice);
    line("O->Z", r.offline);
    if (road && r.server_rss_peak_kb > 0) {
        std::printf("   tarvo: CPU %.1f s (%.0f%% of one core), peak RSS %.1f MB, peak threads %ld\n", r.server_cpu_s,
                    100 * r.server_cpu_s / w, static_cast<double>(r.server_rss_peak_kb) / 1024, r.server_threads_peak);
    }
    if (road && r.logon_s > 0) std::printf("   log-on of every terminal: %.1f s\n", r.logon_s);
    if (r.pg_cpu_s > 0) std::printf("   postgres: CPU %.1f s (%.0f%% of one core)\n", r.pg_cpu_s, 100 * r.pg_cpu_s / w);
    std::printf("   load generator: CPU %.1f s\n", r.own_cpu_s);
    std::printf("   machine: user %.0f%%, system %.0f%%, idle %.0f%% of all cores\n", r.machine.user,
                r.machine.system, r.machine.idle);
    if (!r.note.empty()) std::printf("   note: %s\n", r.note.c_str());
    // One machine-readable line for scripts.
    std::printf(
        "result label=%s mode=%s terminals=%zu connections=%zu rate=%g window_s=%.1f passages=%llu "
        "passages_per_s=%.1f completed_per_s=%.1f decisions_per_s=%.1f wrong=%llu missing=%llu closes=%llu "
        "retries=%llu first_p50=%.2f first_p95=%.2f first_p99=%.2f first_max=%.2f whole_p50=%.2f whole_p95=%.2f "
        "whole_p99=%.2f whole_max=%.2f server_cpu_s=%.2f pg_cpu_s=%.2f gen_cpu_s=%.2f rss_peak_mb=%.1f "
        "threads_peak=%ld setup_failed=%d logon_s=%.1f machine_user_pct=%.1f machine_system_pct=%.1f "
        "machine_idle_pct=%.1f\n",
        r.label.c_str(), r.mode.c_str(), r.terminals, r.connections, r.rate, r.window_s,
        static_cast<unsigned long long>(r.passages), static_cast<double>(r.passages) / w,
        static_cast<double>(r.completed) / w, static_cast<double>(r.decisions) / w,
        static_cast<unsigned long long>(r.wrong), static_cast<unsigned long long>(r.missing),
        static_cast<unsigned long long>(r.closes), static_cast<unsigned long long>(r.retries), r.first.p50,
        r.first.p95, r.first.p99, r.first.max, r.whole.p50, r.whole.p95, r.whole.p99, r.whole.max, r.server_cpu_s,
        r.pg_cpu_s, r.own_cpu_s, static_cast<double>(r.server_rss_peak_kb) / 1024, r.server_threads_peak,
        r.setup_failed ? 1 : 0, r.logon_s, r.machine.user, r.machine.system, r.machine.idle);
    std::fflush(stdout);
}

}  // namespace tarvo::bench

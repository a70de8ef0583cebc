// Shared parts of the load generator tarvo-load: options, the demo people
// and their expected replies, event times that make every passage distinct,
// latency summaries and /proc readings of the server and the database.
#pragma once
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/kelvo_sim.h"

namespace tarvo::bench {

using Clock = std::chrono::steady_clock;

struct Options {
    // What to run.
    bool baseline = false;
    std::string label = "run";
    // Road mode: the server. Baseline mode and terminal setup: the database.
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::string db;  // libpq connection string; PGUSER/PGPASSWORD fill in the rest
    // Load.
    size_t terminals = 100;
    size_t connections = 0;   // baseline: 0 means one per terminal
    bool unprepared = false;  // baseline: the call texts parsed at every call
    bool begin_commit = false; // baseline: the passage log write inside BEGIN/COMMIT
    double rate = 0.5;        // passages per second per terminal; 0: saturation
    double warmup_s = 5;
    double duration_s = 30;
    double notice_share = 0;  // percent of the passages sent as "I"
    double offline_share = 0; // percent sent as "O"
    double benefit_share = 0; // percent of the terminals that are benefit terminals
    double connect_rate = 100;  // terminals started per second
    double connect_limit_s = 120;  // all terminals must be up by then
    double timeout_s = 10;    // a passage not ended by then is missing
    std::string first_address = "10.1.0.1";
    unsigned day = 0;         // first event day, in days after the base date
    // Copies of each demo person (the first is the person): the same data
    // under other matriculas, so that the load does not queue on one
    // person's rows as no site's does.
    size_t copies = 1;
    bool quiet_check = true;  // one quiet passage per person before the load
    bool prime = true;        // every connection goes once through every kind of passage first
    // Soak (road run): faults beside the load, and at the end every
    // acknowledged passage checked against the passage log in --db.
    bool soak = false;
    double kill_every_s = 20;   // a burst of terminals killed every so often
    size_t kill_count = 10;     // terminals per burst
    size_t garbage_peers = 4;   // peers sending random frames
    size_t slow_peers = 4;      // peers sending partial frames a byte at a time
    bool deaf = true;           // one terminal that never reads its socket
    // Garbage peers that run from before the terminals connect until every
    // one has logged on: the log-on time beside them (scripts/bench.sh admission).
    size_t logon_garbage = 0;
    // /proc readings.
    pid_t server_pid = 0;
    pid_t pg_pid = 0;         // the postmaster: its children are the backends
};

// A demo person and what the reference database does with one entry badge
// of theirs at a type-1 terminal of plant 001 in sector 1.
struct Person {
    uint64_t matricula;
    const char* name;
    std::string reply;     // the whole expected "Y" body
    bool registered;       // found by the matricula lookup (else the accepted list)
    bool updates_table;    // the passage writes the person's access data
    bool shows_message;    // the reply carries the person's message
    uint8_t event_code;    // event code of the passage record
};
const std::vector<Person>& demo_people();
const Person* find_person(uint64_t matricula);
// Matricula of copy c (0: the person) of a demo person.
uint64_t copy_matricula(const Person& p, size_t c);
// Who terminal i presents at its passage k: the kind goes round the demo
// people, the copies are spread over the terminals.
struct Presented {
    const Person* person;
    uint64_t matricula;
};
Presented presented(const Options& o, size_t i, uint64_t k, const Person* kind = nullptr);
// Priming: the people (indexes into demo_people()) whose online passages
// between them make every stored-function call an online passage can make:
// a granted registered person and the one on the accepted list.
inline constexpr std::array<size_t, 2> kPrimeKinds = {0, 4};

// Terminal i of a run: the address it announces (first_address + i) and the
// 15-character form the server and the database use for it.
std::string terminal_address(const Options& o, size_t i);
std::string padded_address(const std::string& dotted);
// Whether terminal i is one of the --benefit-share benefit terminals (spread
// evenly: terminal i is one when the share's running count steps up at i).
bool benefit_terminal(const Options& o, size_t i);

// Event time of passage k of a terminal: one minute per passage from 00:30 of
// the run's first day (the base date plus `day`), 1380 minutes a day, so that
// no two passages of one terminal share the minute the passage log keys on.
// Days stay clear of the demo holiday.
sim::EventTime passage_time(unsigned day, uint64_t k);
// 1 Sunday ... 7 Saturday.
unsigned weekday_of(const sim::EventTime& t);
// Hour, minute, day, month, year as packed decimal bytes.
void pack_time(const sim::EventTime& t, uint8_t* time5);

// Latencies in milliseconds.
struct Latency {
    size_t count = 0;
    double p50 = 0, p95 = 0, p99 = 0, max = 0;
};
Latency summarize(std::vector<double> ms);
double millis(Clock::duration d);

// A process's CPU seconds (user + system), resident memory, its peak, threads.
struct ProcReading {
    bool ok = false;
    double cpu_s = 0;
    long rss_kb = 0;
    long hwm_kb = 0;
    long threads = 0;
};
ProcReading read_proc(pid_t pid);
// CPU seconds of a process and its direct children (the postmaster and its
// backends); backends that ended meanwhile are not counted.
double tree_cpu_seconds(pid_t root);
double own_cpu_seconds();

// Samples the server and the database around a measured window.
class Meter {
public:
    explicit Meter(const Options& o) : o_(o) {}
    void window_start();
    void window_end();
    // Peak threads; call now and then.
    void sample();
    ProcReading server_end() const { return end_; }
    double server_cpu_s() const { return server_cpu_; }
    double pg_cpu_s() const { return pg_cpu_; }
    double own_cpu_s() const { return own_cpu_; }
    // The whole machine over the window (every process and the kernel), in
    // percent of all cores: user, system (interrupts included) and idle.
    struct MachineShare { double user = 0, system = 0, idle = 0; };
    MachineShare machine() const { return machine_; }
    long peak_threads() const { return peak_threads_; }

private:
    const Options& o_;
    ProcReading start_, end_;
    double pg_start_ = 0, own_start_ = 0;
    double server_cpu_ = 0, pg_cpu_ = 0, own_cpu_ = 0;
    struct MachineTicks { unsigned long long user = 0, system = 0, idle = 0; bool ok = false; };
    static MachineTicks read_machine();
    MachineTicks machine_start_;
    MachineShare machine_;
    long peak_threads_ = 0;
};

// What one run measured, for the report and the machine-readable line.
struct Report {
    std::string label, mode;
    size_t terminals = 0, connections = 0;
    double rate = 0, window_s = 0;
    uint64_t passages = 0;     // started in the window
    uint64_t completed = 0;    // of those, went the whole road
    uint64_t decisions = 0;    // "Y" received (road) or lookups made (baseline)
    uint64_t wrong = 0;        // wrong reply, another frame, or a failed call
    uint64_t missing = 0;      // timed out or connection ended
    uint64_t closes = 0;       // connections the server closed during the load
    uint64_t retries = 0;      // baseline: busy answers tried again
    Latency first;             // road: V -> Y; baseline: the lookup calls
    Latency whole;             // road: V -> Z; baseline: through the commit
    Latency notice, offline;   // road: I -> J, O -> Z
    double server_cpu_s = 0, pg_cpu_s = 0, own_cpu_s = 0;
    Meter::MachineShare machine;
    long server_rss_peak_kb = 0, server_threads_peak = 0;
    double logon_s = 0;        // road: from the first connect until every terminal had logged on
    bool setup_failed = false;
    std::string note;
};

void print_report(const Report& r);

}  // namespace tarvo::bench

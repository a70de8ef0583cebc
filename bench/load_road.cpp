// The road run: N simulated terminals against a running tarvo, each going
// the whole road for the demo people at a set rate (or back to back), timed
// from the first message sent to the reply and to the closing answer.
#include <libpq-fe.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <random>
#include <deque>
#include <cstdio>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "load_common.h"
#include "load_faults.h"
#include "load_runs.h"

namespace tarvo::bench {

namespace {

using namespace sim;

// judge sets missing when the road timed out or was closed, and wrong for any other end short of
// done or for an online reply that does not match. All other passages are ok.
enum class Outcome : uint8_t { ok, wrong, missing };

// One finished passage as judge records it. The report's numbers take only the measured ones, and
// soak_check matches the acknowledged ones against the passage log by terminal, matricula and k.
struct Sample {
    Errand errand;
    Outcome outcome;
    bool measured;    // started inside the measured window
    bool replied;     // online: a "Y" came
    double to_reply;  // ms
    // The numbers count a passage as completed, and take its whole-road time, only when this is
    // positive.
    double to_ack;    // ms, when the road was completed
    // Which passage: terminal, passage number (its event time), who.
    size_t term = 0;
    // The passage number that passage_time turns into the event minute; soak_check keys on it
    // through minute_key.
    uint64_t k = 0;
    uint64_t matricula = 0;
    bool acked = false;  // the server acknowledged it ("Z" or "J")
};

// A passage a terminal sent (its first message went out).
struct Sent {
    size_t term;
    uint64_t k;
    uint64_t matricula;
    const Person* person;
};

// What the done callbacks (on the fleet's poller) hand to the driver.
struct Shared {
    // mu guards every field here: the done callbacks push under it, and the driver takes finished
    // by swapping it out under it.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<size_t> finished;  // terminals whose passage has ended
    std::vector<Sample> samples;
    // Caps the wrong answers printed to stderr at five; judge counts it while its callers hold mu.
    uint64_t wrong_shown = 0;
};

// The driver's own per-terminal state, indexed like fleet and roads. It is only touched on the
// driver's thread; the callbacks report through Shared instead.
struct Term {
    uint64_t k = 0;               // passages started; the event minute and the person go by it
    Clock::time_point next_at{};  // when the next passage is due
    bool busy = false;            // a passage is under way (driver's view)
    bool up = false;              // logged on: the start-up request came this session
    // Set the first time a close is noticed, so that the close is counted and its reconnect
    // scheduled once; launch clears it.
    bool down_counted = false;
    Clock::time_point retry_at{};
    // Start of the current connect attempt, for kConnectTimeout.
    Clock::time_point launched_at{};
    ErrandMix mix;  // the kind of the next passage
};

// A terminal still connecting this long after its launch is closed, and then retried like any
// closed one.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kReconnectPause = std::chrono::seconds(1);
// Period of the load loop's sweep: road expiry, meter sample, frame draining and reconnects.
constexpr auto kHousekeeping = std::chrono::milliseconds(100);
// At most this many priming passages are under way at once.
constexpr size_t kPrimeInFlight = 50;

// All three message kinds get the same matricula and event time, so whichever errand the road runs
// carries them. The timeout goes from seconds to whole milliseconds: 2.5 becomes 2500.
PassageOptions passage_for(const Options& o, Errand errand, uint64_t matricula, uint64_t k) {
    PassageOptions p;
    p.errand = errand;
    p.timeout = std::chrono::milliseconds(static_cast<long>(o.timeout_s * 1000));
    const EventTime when = passage_time(o.day, k);
    p.badge.matricula = p.notice.matricula = p.offline.matricula = matricula;
    p.badge.time = p.notice.time = p.offline.time = when;
    return p;
}

// Turns a road's result into a Sample. Callers hold shared.mu, since this writes
// shared.wrong_shown. A null person skips the reply comparison on non-benefit terminals.
Sample judge(const PassageResult& r, const Person* person, uint64_t matricula, bool measured, Shared& shared,
             bool benefit = false) {
    Sample s{r.errand, Outcome::ok, measured, r.reply.has_value(), millis(r.to_reply), millis(r.to_ack)};
    s.matricula = matricula;
    s.acked = r.end == RoadEnd::done;
    bool wrong = false;
    // A timed-out or closed road returns here, before any reply check, so a missing passage is
    // never also counted wrong.
    if (r.end == RoadEnd::timed_out || r.end == RoadEnd::closed) {
        s.outcome = Outcome::missing;
        return s;
    }
    // Any end other than done, timed_out or closed is wrong, whatever the reply.
    if (r.end != RoadEnd::done) wrong = true;
    if (r.errand == Errand::online && r.reply && benefit) {
        // Every person has credits in the list: found, with or without a credit left.
        auto b = tarvo::sim::decode_benefit_reply(std::string_view(r.reply->raw));
        if (!b || b->result() != 0) wrong = true;
    } else if (r.errand == Errand::online && r.reply && person && r.reply->raw != person->reply) {
        wrong = true;
    }
    if (wrong) {
        s.outcome = Outcome::wrong;
        if (shared.wrong_shown < 5) {
            ++shared.wrong_shown;
            std::fprintf(stderr, "tarvo-load: wrong answer for %012llu (%s, %s): %s\n",
                         static_cast<unsigned long long>(matricula), errand_name(r.errand), road_end_name(r.end),
                         r.reply ? printable(r.reply->raw).c_str()
                                 : r.unexpected ? printable(r.unexpected->body).c_str() : "-");
        }
    }
    return s;
}

// Counts of the injected faults, passed to soak_check only to appear on its printed line.
struct SoakFaults {
    uint64_t kill_bursts = 0, killed = 0;
    uint64_t garbage_connections = 0, garbage_frames = 0, slow_connections = 0;
    uint64_t deaf_connections = 0, deaf_badges = 0;
};

// Event time of passage k as the passage log's data_hora shows it, YYMMDDHHMI.
std::string minute_key(const Options& o, uint64_t k) {
    const EventTime t = passage_time(o.day, k);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02u%02u%02u%02u%02u", t.year % 100, t.month, t.day, t.hour, t.minute);
    return buf;
}

// Compares what the terminals hold as acknowledged with the passage log:
// every acknowledged passage stored exactly once, nothing stored that no
// terminal sent, every stored event code and every reply the reference
// one. Prints the "soak" line; false when a check failed.
bool soak_check(const Options& o, const std::vector<Sent>& sent, const std::vector<Sample>& samples,
                const SoakFaults& f) {
    // Builds the key padded terminal address, 12-digit zero-padded matricula and minute key,
    // joined by '|'. It has the same shape as the query's first column, so map lookups line up
    // with rows.
    auto key = [&](size_t term, uint64_t matricula, uint64_t k) {
        char m[16];
        std::snprintf(m, sizeof m, "%012llu", static_cast<unsigned long long>(matricula));
        return padded_address(terminal_address(o, term)) + "|" + m + "|" + minute_key(o, k);
    };
    std::map<std::string, const Person*> sent_keys;
    // If two sent passages give the same key, the later one's person replaces the earlier one.
    for (const Sent& s : sent) sent_keys[key(s.term, s.matricula, s.k)] = s.person;
    std::map<std::string, size_t> acked;
    uint64_t wrong_replies = 0, unacked = 0;
    // Samples include the quiet and priming passages recorded under soak. Unacknowledged ones are
    // only counted and never fail the check.
    for (const Sample& s : samples) {
        if (s.outcome == Outcome::wrong) ++wrong_replies;
        if (s.acked) ++acked[key(s.term, s.matricula, s.k)];
        else ++unacked;
    }

    PGconn* db = PQconnectdb(o.db.c_str());
    if (PQstatus(db) != CONNECTION_OK) {
        std::fprintf(stderr, "tarvo-load: soak check: %s", PQerrorMessage(db));
        PQfinish(db);
        return false;
    }
    const std::string first = padded_address(terminal_address(o, 0));
    const std::string last = padded_address(terminal_address(o, o.terminals - 1));
    // The BETWEEN bounds are the padded addresses of terminal 0 and of the last terminal, so only
    // rows inside that address range are read.
    const char* params[] = {first.c_str(), last.c_str()};
    PGresult* res = PQexecParams(db,
                                 "SELECT end_ip || '|' || matricula || '|' || to_char(data_hora, 'YYMMDDHH24MI'),"
                                 " cod_evento FROM passagem WHERE end_ip BETWEEN $1 AND $2",
                                 2, nullptr, params, nullptr, nullptr, 0);
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "tarvo-load: soak check: %s", PQerrorMessage(db));
        PQclear(res);
        PQfinish(db);
        return false;
    }
    std::map<std::string, size_t> stored;
    uint64_t unsent = 0, wrong_stored = 0, shown = 0;
    // Every row counts toward stored. A row whose key no terminal sent is counted unsent;
    // otherwise its event code must equal the person's, printed as two digits.
    for (int r = 0; r < PQntuples(res); ++r) {
        const std::string k = PQgetvalue(res, r, 0);
        ++stored[k];
        auto it = sent_keys.find(k);
        if (it == sent_keys.end()) {
            ++unsent;
            // shown is one cap of five messages shared by all three kinds of complaint, not five
            // each.
            if (shown++ < 5) std::fprintf(stderr, "tarvo-load: stored but never sent: %s\n", k.c_str());
            continue;
        }
        char code[8];
        std::snprintf(code, sizeof code, "%02u", static_cast<unsigned>(it->second->event_code));
        if (code != std::string(PQgetvalue(res, r, 1))) {
            ++wrong_stored;
            if (shown++ < 5)
                std::fprintf(stderr, "tarvo-load: %s stored with event code %s, the reference is %s\n", k.c_str(),
                             PQgetvalue(res, r, 1), code);
        }
    }
    const uint64_t rows = static_cast<uint64_t>(PQntuples(res));
    PQclear(res);
    PQfinish(db);

    uint64_t missing = 0, duplicated = 0, acked_total = 0;
    // A key acknowledged by a terminal but absent from the log counts as missing once, however
    // many samples acknowledged it.
    for (const auto& [k, n] : acked) {
        acked_total += n;
        auto it = stored.find(k);
        if (it == stored.end()) {
            ++missing;
            if (shown++ < 5) std::fprintf(stderr, "tarvo-load: acknowledged but not stored: %s\n", k.c_str());
        }
    }
    for (const auto& [k, n] : stored)
        if (n > 1) duplicated += n - 1;
    std::printf("soak sent=%zu acknowledged=%llu unacknowledged=%llu stored=%llu missing=%llu duplicated=%llu"
                " unsent_stored=%llu wrong_replies=%llu wrong_stored=%llu kill_bursts=%llu killed=%llu"
                " garbage_connections=%llu garbage_frames=%llu slow_connections=%llu deaf_connections=%llu"
                " deaf_badges=%llu\n",
                sent.size(), static_cast<unsigned long long>(acked_total), static_cast<unsigned long long>(unacked),
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(duplicated), static_cast<unsigned long long>(unsent),
                static_cast<unsigned long long>(wrong_replies), static_cast<unsigned long long>(wrong_stored),
                static_cast<unsigned long long>(f.kill_bursts), static_cast<unsigned long long>(f.killed),
                static_cast<unsigned long long>(f.garbage_connections),
                static_cast<unsigned long long>(f.garbage_frames), static_cast<unsigned long long>(f.slow_connections),
                static_cast<unsigned long long>(f.deaf_connections), static_cast<unsigned long long>(f.deaf_badges));
    std::fflush(stdout);
    // unacked does not enter this condition.
    return missing == 0 && duplicated == 0 && unsent == 0 && wrong_replies == 0 && wrong_stored == 0;
}

}  // namespace

// Runs the whole road load. It connects and logs on every terminal, optionally paced and beside
// garbage peers. It can then make one quiet passage per person and prime each terminal's database
// calls. Next it drives passages for warmup_s plus duration_s, with soak faults when asked, and
// waits for the passages under way. Last it checks the passage log under soak and prints and
// returns the report built from the measured samples.
Report run_road(const Options& o) {
    Report rep;
    rep.label = o.label;
    rep.mode = "tarvo";
    rep.terminals = o.terminals;
    rep.connections = o.terminals;
    rep.rate = o.rate;
    const std::vector<Person>& people = demo_people();
    // The meter is told when the window opens and closes and is sampled each housekeeping sweep.
    // Its readings fill the report's CPU, machine and thread figures.
    Meter meter(o);

    // Declared before the fleet: its poller may run the callbacks until it stops.
    Shared shared;
    std::vector<Term> terms(o.terminals);
    Fleet fleet;
    for (size_t i = 0; i < o.terminals; ++i) {
        TerminalOptions t;
        t.address = terminal_address(o, i);
        t.source = loopback_source(i);
        t.queue_limit = 64;
        fleet.add(t);
        // Terminals start at points spread over the whole credit, so that the
        // shares hold from the first passages of a run, however few each makes.
        if (o.notice_share > 0) terms[i].mix.notice_credit = static_cast<double>(i * 37 % 100);
        if (o.offline_share > 0) terms[i].mix.offline_credit = static_cast<double>(i * 53 % 100);
    }
    fleet.set_default_responder(answer_command);
    std::vector<std::unique_ptr<Road>> roads;
    // roads[i] drives the passages of fleet[i]. They are cleared before the terminals are closed
    // at the end.
    for (size_t i = 0; i < o.terminals; ++i) roads.push_back(std::make_unique<Road>(fleet[i]));

    // Resets the terminal's up and down flags and stamps the attempt time. The hello goes out only
    // when start_connect succeeds.
    auto launch = [&](size_t i, Clock::time_point now) {
        Term& t = terms[i];
        t.up = t.down_counted = false;
        t.launched_at = now;
        if (fleet[i].start_connect(o.host, o.port)) fleet[i].send_hello();
    };

    // Peers in a reconnect loop, sending garbage, beside the log-on.
    std::unique_ptr<FaultPeers> logon_faults;
    // These peers run only during the log-on phase. They get three seconds' start so they are
    // already busy when the terminals connect.
    if (o.logon_garbage > 0) {
        logon_faults = std::make_unique<FaultPeers>(o.host, o.port, o.logon_garbage, 0, false, "");
        logon_faults->start();
        std::this_thread::sleep_for(std::chrono::seconds(3));
    }

    // ---- Connect everything and wait until every terminal has logged on.
    const Clock::time_point begin = Clock::now();
    size_t launched = 0, up = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        // Terminal n is launched no earlier than begin + n/connect_rate seconds: with connect_rate
        // 200, terminal 50 goes at 0.25 s. A rate of zero or less launches all of them on the
        // first pass.
        while (launched < o.terminals &&
               (o.connect_rate <= 0 || now >= begin + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(launched / o.connect_rate)))) {
            launch(launched++, now);
        }
        // Recounted on every pass, since a terminal that was up can close again.
        up = 0;
        for (size_t i = 0; i < launched; ++i) {
            Terminal& term = fleet[i];
            Term& t = terms[i];
            if (term.state() == State::connecting && now - t.launched_at > kConnectTimeout) term.close();
            if (term.connected() && term.startup_requested()) t.up = true;
            if (term.closed() && !t.down_counted) {
                t.down_counted = true;
                t.up = false;
                t.retry_at = now + kReconnectPause;
            }
            // Relaunches once the pause has passed; launch clears down_counted, so each close
            // leads to one relaunch.
            if (t.down_counted && now >= t.retry_at) launch(i, now);
            term.take_frames();
            if (t.up) ++up;
        }
        if (up == o.terminals) break;
        // After connect_limit_s the run goes on with whatever terminals are up, marked as a failed
        // setup. Only when none is up does it stop just below.
        if (now - begin > std::chrono::duration<double>(o.connect_limit_s)) {
            rep.setup_failed = true;
            rep.note = "only " + std::to_string(up) + " of " + std::to_string(o.terminals) + " terminals logged on";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rep.logon_s = std::chrono::duration<double>(Clock::now() - begin).count();
    std::fprintf(stderr, "tarvo-load: %zu/%zu terminals logged on in %.1f s\n", up, o.terminals, rep.logon_s);
    if (logon_faults) {
        logon_faults->stop();
        std::fprintf(stderr, "tarvo-load: beside %zu garbage peers (%llu connections)\n", o.logon_garbage,
                     static_cast<unsigned long long>(logon_faults->counts().garbage_connections.load()));
        logon_faults.reset();
    }
    if (rep.setup_failed && up == 0) {
        print_report(rep);
        return rep;
    }
    // Let the last logons finish their start-up dialogue.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Every passage sent, for the soak's check (the driver's thread only).
    std::vector<Sent> sent;

    // ---- One quiet passage per person on the first terminal that is up.
    if (o.quiet_check) {
        size_t first = 0;
        while (first < o.terminals && (!terms[first].up || benefit_terminal(o, first))) ++first;
        for (const Person& p : people) {
            if (first == o.terminals) break;
            Term& t = terms[first];
            sent.push_back({first, t.k, p.matricula, &p});
            // Runs synchronously on the driver's thread; the passage number is used, then
            // advanced.
            PassageResult r = roads[first]->run(passage_for(o, Errand::online, p.matricula, t.k++));
            // Recorded only under soak, so soak_check can match its acknowledgement. It is not
            // measured, so it never enters the numbers.
            if (o.soak) {
                std::lock_guard lk(shared.mu);
                shared.samples.push_back(judge(r, &p, p.matricula, false, shared));
                shared.samples.back().term = first;
                shared.samples.back().k = t.k - 1;
            }
            const bool ok = r.end == RoadEnd::done && r.reply && r.reply->raw == p.reply;
            std::fprintf(stderr, "tarvo-load: quiet passage %012llu (%s): %s, Y %s in %.1f ms\n",
                         static_cast<unsigned long long>(p.matricula), p.name, ok ? "as expected" : "WRONG",
                         r.reply ? printable(r.reply->raw.substr(0, 7)).c_str() : road_end_name(r.end),
                         millis(r.to_reply));
            // A wrong quiet passage marks the setup failed but does not stop the run.
            if (!ok) {
                rep.setup_failed = true;
                rep.note = "the quiet passage of " + std::string(p.name) + " was not answered as expected";
            }
        }
    }

    // Starts passage t.k of terminal i; false when the terminal is not connected.
    auto begin_passage = [&](size_t i, Errand errand, bool measured, const Person* kind = nullptr) {
        Term& t = terms[i];
        const Presented who = presented(o, i, t.k, kind);
        const bool benefit = benefit_terminal(o, i);
        // A benefit terminal answers a notice with its badge reply: it sends badges.
        if (benefit && errand == Errand::notice) errand = Errand::online;
        t.busy = true;
        const uint64_t k = t.k;
        const bool started = roads[i]->start(passage_for(o, errand, who.matricula, t.k),
                                             [&shared, i, k, who, measured, benefit](const PassageResult& r) {
                                                 std::lock_guard lk(shared.mu);
                                                 shared.samples.push_back(
                                                     judge(r, who.person, who.matricula, measured, shared, benefit));
                                                 shared.samples.back().term = i;
                                                 shared.samples.back().k = k;
                                                 shared.finished.push_back(i);
                                                 shared.cv.notify_one();
                                             });
        if (!started) {
            t.busy = false;
            t.up = false;
            return false;
        }
        sent.push_back({i, t.k, who.matricula, who.person});
        ++t.k;
        return true;
    };

    // ---- Priming: every terminal's database connection is a backend of its
    // own, which compiles and plans the stored functions on their first calls
    // (tens of milliseconds). A running server's connections are past that:
    // each terminal goes through the kinds of passage that make every call
    // before the load (kPrimeKinds, then "I" and "O" when the load has them),
    // a limited number at a time.
    if (o.prime) {
        // The errands each terminal goes through, in order; done[i] is the index of terminal i's
        // next one.
        std::vector<std::pair<Errand, const Person*>> round;
        for (size_t kind : kPrimeKinds) round.push_back({Errand::online, &people[kind]});
        if (o.notice_share > 0) round.push_back({Errand::notice, &people[0]});
        if (o.offline_share > 0) round.push_back({Errand::offline, &people[0]});
        const Clock::time_point prime_start = Clock::now();
        std::vector<size_t> done(o.terminals, 0);
        std::deque<size_t> pending;
        for (size_t i = 0; i < o.terminals; ++i)
            if (terms[i].up) pending.push_back(i);
        size_t in_flight = 0;
        std::vector<size_t> ended;
        // Ends when every terminal has finished its round or connect_limit_s has passed since
        // priming began.
        while (!pending.empty() || in_flight > 0) {
            const Clock::time_point now = Clock::now();
            if (now - prime_start > std::chrono::duration<double>(o.connect_limit_s)) break;
            {
                std::unique_lock lk(shared.mu);
                shared.cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return !shared.finished.empty(); });
                ended.swap(shared.finished);
            }
            for (size_t i : ended) {
                terms[i].busy = false;
                --in_flight;
                // A terminal returns to the queue until it has made round.size() passages. One
                // whose passage cannot start is dropped from priming.
                if (++done[i] < round.size()) pending.push_back(i);
            }
            ended.clear();
            while (in_flight < kPrimeInFlight && !pending.empty()) {
                const size_t i = pending.front();
                pending.pop_front();
                if (begin_passage(i, round[done[i]].first, false, round[done[i]].second)) ++in_flight;
            }
            for (size_t i = 0; i < o.terminals; ++i) {
                // Ends overdue passages on busy terminals, so their callbacks fire and free the
                // in-flight slots.
                if (terms[i].busy) roads[i]->expire(Clock::now());
                fleet[i].take_frames();
            }
        }
        uint64_t failed = 0;
        {
            std::lock_guard lk(shared.mu);
            // Counts every sample so far, so under soak the quiet passages are included too.
            for (const Sample& s : shared.samples) failed += s.outcome != Outcome::ok;
        }
        std::fprintf(stderr, "tarvo-load: primed %zu terminals with %zu passages each in %.1f s (%llu not right)\n",
                     static_cast<size_t>(std::count_if(done.begin(), done.end(),
                                                       [&](size_t d) { return d >= round.size(); })),
                     round.size(), std::chrono::duration<double>(Clock::now() - prime_start).count(),
                     static_cast<unsigned long long>(failed));
    }

    // ---- The soak's faults: misbehaving peers beside the terminals, and
    // bursts of terminals killed (they connect again as after a power cut).
    std::unique_ptr<FaultPeers> faults;
    if (o.soak) {
        faults = std::make_unique<FaultPeers>(o.host, o.port, o.garbage_peers, o.slow_peers, o.deaf,
                                              terminal_address(o, o.terminals));
        faults->start();
    }
    // Fixed seed: each run draws the same sequence of terminal picks.
    std::mt19937 kill_rng(7);
    uint64_t kill_bursts = 0, killed = 0;
    const auto kill_every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.kill_every_s));

    // ---- The load.
    const auto interval = o.rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / o.rate))
                                     : Clock::duration::zero();
    const Clock::time_point load_start = Clock::now();
    // Passages started from warmup_s after the load begins, for duration_s, are the measured ones.
    const Clock::time_point window_start =
        load_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup_s));
    const Clock::time_point window_end =
        window_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration_s));
    using Due = std::pair<Clock::time_point, size_t>;
    // Min-heap of due times. A terminal can have stale entries; start_passage ignores them.
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    // Spread the first passages over one interval (saturation: over one second).
    const auto spread = o.rate > 0 ? interval : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
    for (size_t i = 0; i < o.terminals; ++i) {
        // With 100 terminals and a 2 s interval, terminal 25's first passage is due 0.5 s after
        // load_start.
        terms[i].next_at = load_start + spread * static_cast<long>(i) / static_cast<long>(o.terminals);
        due.push({terms[i].next_at, i});
    }

    // Does not requeue the terminal; the finish callback's entry in the main loop does that. The
    // passage counts as measured by its start time.
    auto start_passage = [&](size_t i, Clock::time_point now) {
        Term& t = terms[i];
        // An entry older than the terminal's due time was overtaken by a later one.
        if (!t.up || t.busy || now < t.next_at) return;
        // Not connected right now: housekeeping brings it back when it is.
        if (!begin_passage(i, t.mix.next(o.notice_share, o.offline_share), now >= window_start && now < window_end)) return;
        // With a rate, the next due time advances one interval but never before now. From next_at
        // 10.0 s, a 2 s interval and now 13.1 s, the next is due at 13.1, so a late terminal does
        // not burst to catch up.
        t.next_at = o.rate > 0 ? std::max(t.next_at + interval, now) : now;
    };

    bool window_open = false, window_closed = false;
    Clock::time_point next_housekeeping = load_start;
    Clock::time_point next_kill = load_start + kill_every;
    std::vector<size_t> finished;
    for (;;) {
        Clock::time_point now = Clock::now();
        // Each window edge is passed to the meter exactly once.
        if (!window_open && now >= window_start) {
            window_open = true;
            meter.window_start();
        }
        if (!window_closed && now >= window_end) {
            window_closed = true;
            meter.window_end();
        }
        {
            std::lock_guard lk(shared.mu);
            finished.swap(shared.finished);
        }
        // A finished terminal is requeued at its next_at; with a rate, the entry waits in the heap
        // until then.
        for (size_t i : finished) {
            terms[i].busy = false;
            due.push({terms[i].next_at, i});
        }
        finished.clear();
        // No passage starts after the window ends; the ones under way are only drained.
        if (!window_closed) {
            while (!due.empty() && due.top().first <= now) {
                const size_t i = due.top().second;
                due.pop();
                start_passage(i, now);
            }
        }
        if (o.soak && !window_closed && now >= next_kill) {
            next_kill = now + kill_every;
            ++kill_bursts;
            for (size_t n = 0; n < o.kill_count; ++n) {
                // Picks are drawn with replacement, and picks that are not connected are skipped,
                // so killed can be below kill_count times the bursts. The killed terminals come
                // back through housekeeping.
                const size_t i = std::uniform_int_distribution<size_t>(0, o.terminals - 1)(kill_rng);
                if (!fleet[i].connected()) continue;
                fleet[i].close();
                ++killed;
            }
        }
        if (now >= next_housekeeping) {
            next_housekeeping = now + kHousekeeping;
            meter.sample();
            size_t busy = 0;
            for (size_t i = 0; i < o.terminals; ++i) {
                Terminal& term = fleet[i];
                Term& t = terms[i];
                // Ends overdue passages; their callbacks free the terminal and requeue it.
                roads[i]->expire(now);
                if (t.busy) ++busy;
                term.take_frames();
                if (term.closed() && !t.down_counted) {
                    t.down_counted = true;
                    t.up = false;
                    t.retry_at = now + kReconnectPause;
                    // Only closes inside the measured window enter the report.
                    if (now >= window_start && now < window_end) ++rep.closes;
                }
                // Reconnects stop once the window has closed.
                if (t.down_counted && now >= t.retry_at && !window_closed) launch(i, now);
                // A terminal back on line gets a due entry unless a passage is still under way,
                // whose finish will queue it.
                if (!t.up && term.connected() && term.startup_requested()) {
                    t.up = true;
                    if (!t.busy) due.push({std::max(now, t.next_at), i});
                }
            }
            // The run ends when nothing is under way after the window. It also ends timeout_s + 2
            // s past the window's end regardless.
            if (window_closed && busy == 0) break;
            if (window_closed && now > window_end + std::chrono::duration<double>(o.timeout_s + 2)) break;
        }
        std::unique_lock lk(shared.mu);
        Clock::time_point wake = next_housekeeping;
        if (!window_closed && !due.empty()) wake = std::min(wake, due.top().first);
        if (!window_closed && !window_open) wake = std::min(wake, window_start);
        // Wakes for the earliest of the sweep, the next due passage, the window's start and its
        // end, or at once for a finished passage. If the window's end has passed unnoticed, the
        // wait does not block.
        if (!window_closed) wake = std::min(wake, std::max(window_end, now));
        shared.cv.wait_until(lk, wake, [&] { return !shared.finished.empty(); });
    }
    // Read before the faults stop and the terminals close; its high-water mark becomes the
    // server's peak RSS.
    const ProcReading server = read_proc(o.server_pid);
    if (faults) faults->stop();
    roads.clear();
    for (size_t i = 0; i < o.terminals; ++i) fleet[i].close();
    if (o.soak) {
        std::lock_guard lk(shared.mu);
        SoakFaults f;
        f.kill_bursts = kill_bursts;
        f.killed = killed;
        f.garbage_connections = faults->counts().garbage_connections;
        f.garbage_frames = faults->counts().garbage_frames;
        f.slow_connections = faults->counts().slow_connections;
        f.deaf_connections = faults->counts().deaf_connections;
        f.deaf_badges = faults->counts().deaf_badges;
        // A failed soak check adds a single wrong to the report, whatever it found.
        if (!soak_check(o, sent, shared.samples, f)) rep.wrong += 1;
    }

    // ---- The numbers.
    rep.window_s = o.duration_s;
    std::vector<double> first, whole, notice, offline;
    std::lock_guard lk(shared.mu);
    for (const Sample& s : shared.samples) {
        if (!s.measured) continue;
        ++rep.passages;
        if (s.outcome == Outcome::wrong) ++rep.wrong;
        if (s.outcome == Outcome::missing) ++rep.missing;
        // Reply latency is taken for every measured passage that got a reply, including those that
        // then went missing.
        if (s.replied) {
            ++rep.decisions;
            first.push_back(s.to_reply);
        }
        if (s.outcome == Outcome::missing) continue;
        // Whole-road times go by errand, only for passages that were not missing and have a
        // positive acknowledgement time.
        if (s.to_ack > 0) ++rep.completed;
        if (s.to_ack <= 0) continue;
        switch (s.errand) {
            case Errand::online: whole.push_back(s.to_ack); break;
            case Errand::notice: notice.push_back(s.to_ack); break;
            case Errand::offline: offline.push_back(s.to_ack); break;
        }
    }
    rep.first = summarize(std::move(first));
    rep.whole = summarize(std::move(whole));
    rep.notice = summarize(std::move(notice));
    rep.offline = summarize(std::move(offline));
    rep.server_cpu_s = meter.server_cpu_s();
    rep.pg_cpu_s = meter.pg_cpu_s();
    rep.machine = meter.machine();
    rep.own_cpu_s = meter.own_cpu_s();
    rep.server_rss_peak_kb = server.hwm_kb;
    rep.server_threads_peak = meter.peak_threads();
    print_report(rep);
    return rep;
}

}  // namespace tarvo::bench

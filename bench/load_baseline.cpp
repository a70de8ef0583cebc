// The baseline: the stored-function calls one online passage makes, issued
// straight through libpq the way the server issues them (SELECT * FROM
// name($1, ...) prepared once per connection, untyped text values, every call
// committed on its own), from one thread per connection. It is
// the database work a passage cannot avoid, with no server between.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "session/passage_records.h"
#include "session/rules.h"
#include "load_common.h"
#include "load_runs.h"

namespace tarvo::bench {

namespace {

// Result columns of sqlcon_acesso_seg: retsql, registro, seven weekly
// windows, break windows, six meal windows, cposic, regisnovo, regisha.
constexpr int kColRegistro = 1, kColPosic = 16, kColRegisnovo = 17, kColRegisha = 18, kLookupColumns = 19;
constexpr int kRegistroSize = 600;
constexpr int kPosicSize = 25;
constexpr int kBusyTries = 5;  // the server's retries of a busy access-table write

// The person record positions the access-table update writes.
constexpr int kAreaLevel = 23, kLastPassageDate = 237, kLastPassageTime = 243, kLastTerminal = 247;
constexpr int kMessageCount = 355, kGroupSaturday = 484, kGroupSunday = 487, kDayGroup = 12;

constexpr size_t kShownErrors = 5;

// Opens one connection from the options' database name, with the LATIN1 client encoding and a
// 10-second connect timeout; the final 1 lets `o.db` be a whole connection string. On failure it
// frees the handle and returns nullptr, so callers only test for null. `show_error` lets a caller
// silence repeated failure messages.
PGconn* connect(const Options& o, bool show_error = true) {
    const char* keys[] = {"dbname", "client_encoding", "fallback_application_name", "connect_timeout", nullptr};
    const char* values[] = {o.db.c_str(), "LATIN1", "tarvo-load", "10", nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 1);
    if (PQstatus(c) != CONNECTION_OK) {
        if (show_error) std::fprintf(stderr, "tarvo-load: connection failed: %s", PQerrorMessage(c));
        PQfinish(c);
        return nullptr;
    }
    return c;
}

// As the server: this thread's connection has each call's text prepared once
// under a name of its own (--unprepared: the text is sent to be parsed at
// every call, as the server did before).
bool g_prepared = true;
// As the server: the passage log write of one entry is one call committed on
// its own (--begin-commit: inside BEGIN and COMMIT, as the server did before).
bool g_single_call = true;
// Maps SQL text to the name it was prepared under on this thread's connection. It is thread_local
// because each thread owns one connection, and a prepared name exists only on the connection that
// prepared it. Names run "s0", "s1", ... in order of first use.
thread_local std::map<std::string, std::string> t_statements;

// With `g_prepared`, the first call of a given text prepares it under the next free name and later
// calls execute that name. If the prepare fails, the entry is erased so the next call tries again,
// and this call falls back to sending the text. Parameters go as text with no types, leaving the
// types to the server.
PGresult* execute(PGconn* c, const char* sql, const std::vector<const char*>& v) {
    const int n = static_cast<int>(v.size());
    if (!g_prepared) return PQexecParams(c, sql, n, nullptr, v.data(), nullptr, nullptr, 0);
    // The name is built from the map size before the insert, so the first statement is "s0" and
    // the second "s1".
    auto [it, fresh] = t_statements.try_emplace(sql, "s" + std::to_string(t_statements.size()));
    if (fresh) {
        PGresult* r = PQprepare(c, it->second.c_str(), sql, n, nullptr);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) {
            t_statements.erase(it);
            return PQexecParams(c, sql, n, nullptr, v.data(), nullptr, nullptr, 0);
        }
    }
    return PQexecPrepared(c, it->second.c_str(), n, v.data(), nullptr, nullptr, 0);
}

// One call; the result when it returned one row of at least `columns`.
class Call {
public:
    // A call counts as ok only with a tuples result of exactly one row and at least `columns`
    // fields. Otherwise `error_` holds the SQL text and the server message, which passage()
    // reports as the failure reason.
    Call(PGconn* c, const char* sql, std::initializer_list<const char*> params, int columns = 1) {
        const std::vector<const char*> v(params);
        res_ = execute(c, sql, v);
        ok_ = PQresultStatus(res_) == PGRES_TUPLES_OK && PQntuples(res_) == 1 && PQnfields(res_) >= columns;
        if (!ok_) error_ = std::string(sql) + ": " + PQresultErrorMessage(res_);
    }
    // Copying is deleted so the result is cleared exactly once. Views from text() point into
    // `res_` and stay valid only while this Call lives.
    ~Call() { PQclear(res_); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // A null value, and text atoi cannot read, both give 0, so callers cannot tell them apart from
    // a real 0.
    int number(int col) const { return PQgetisnull(res_, 0, col) ? 0 : std::atoi(PQgetvalue(res_, 0, col)); }
    // A null value gives an empty view, so the exact-size checks in write_access_table and passage
    // treat null as a wrong size.
    std::string_view text(int col) const {
        return PQgetisnull(res_, 0, col) ? std::string_view()
                                         : std::string_view(PQgetvalue(res_, 0, col),
                                                            static_cast<size_t>(PQgetlength(res_, 0, col)));
    }

private:
    PGresult* res_ = nullptr;
    bool ok_ = false;
    std::string error_;
};

// Runs a parameterless command such as BEGIN, COMMIT or ROLLBACK. Only a failure writes `error`,
// prefixed with the SQL text.
bool statement(PGconn* c, const char* sql, std::string& error) {
    PGresult* r = PQexec(c, sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) error = std::string(sql) + ": " + PQresultErrorMessage(r);
    PQclear(r);
    return ok;
}

// Reads two ASCII decimal digits and gives 0 unless both are digits. For example "07" gives 7,
// while "7 " and "  " give 0.
int two_digits(const char* s) {
    if (s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return 0;
    return (s[0] - '0') * 10 + (s[1] - '0');
}

// A statement with parameters that returns no rows.
bool command(PGconn* c, const char* sql, std::initializer_list<const char*> params, std::string& error) {
    // Unlike execute(), this always sends the text unprepared, and `error` gets only the server
    // message without the SQL.
    const std::vector<const char*> v(params);
    PGresult* r = PQexecParams(c, sql, static_cast<int>(v.size()), nullptr, v.data(), nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) error = PQresultErrorMessage(r);
    PQclear(r);
    return ok;
}

// Copies `from` into a fixed field, space padded; false when it does not fit.
bool put(char* field, size_t width, std::string_view from) {
    if (from.size() > width) return false;
    // The whole width is padded before copying, so a shorter value leaves trailing spaces and no
    // terminator is written.
    std::memset(field, ' ', width);
    std::memcpy(field, from.data(), from.size());
    return true;
}

// `lookup` is the time from the start of the passage to the end of the lookup calls, and `whole`
// is the time to the end of the log write. `retries` counts busy answers from the access-table
// call, and `error` keeps the first reason given.
struct Outcome {
    bool ok = true;
    int retries = 0;
    Clock::duration lookup{}, whole{};
    std::string error;
};

// The person's access data after the passage, as the server writes it for an
// entry at a type-1 terminal that reported no area level (99h), then the
// access-table call with its retries on a busy answer.
bool write_access_table(PGconn* c, const std::string& addr, const std::string& config, const Person& p,
                        const Call& lookup, const uint8_t* time5, unsigned weekday, Outcome& out) {
    // Each buffer has one extra byte for a terminator. The person buffer starts as spaces, so any
    // positions past the copied registro stay spaces.
    char person[kPersonRecordSize + 1];
    char regisnovo[kRegisnovoSize + 1];
    char regisha[kRegisHaSize + 1];
    std::memset(person, ' ', sizeof person);
    person[kPersonRecordSize] = 0;
    const std::string_view registro = lookup.text(kColRegistro), novo = lookup.text(kColRegisnovo),
                           ha = lookup.text(kColRegisha), posic_in = lookup.text(kColPosic);
    // Exact sizes are required because the copies below fill fixed buffers. The config positions
    // read below must also exist.
    if (registro.size() != kRegistroSize || novo.size() != kRegisnovoSize || ha.size() != kRegisHaSize ||
        posic_in.size() > kPosicSize || config.size() < 8) {
        out.error = "lookup record of unexpected size";
        return false;
    }
    std::memcpy(person, registro.data(), registro.size());
    std::memcpy(regisnovo, novo.data(), novo.size());
    regisnovo[kRegisnovoSize] = 0;
    std::memcpy(regisha, ha.data(), ha.size());
    regisha[kRegisHaSize] = 0;

    char digits[16];
    // The time5 bytes are BCD (see pack_time), so printing them as hex gives their decimal digits.
    // This writes day, month and year as six characters.
    std::snprintf(digits, sizeof digits, "%02x%02x%02x", time5[2], time5[3], time5[4]);
    std::memcpy(person + kLastPassageDate, digits, 6);
    // The hour and minute follow the same way, for example bytes 0x09 and 0x45 give "0945".
    std::snprintf(digits, sizeof digits, "%02x%02x", time5[0], time5[1]);
    std::memcpy(person + kLastPassageTime, digits, 4);
    std::memcpy(regisnovo + 27, "99", 2);  // the badge's tag FA
    std::memcpy(person + kAreaLevel, "99", 2);
    // For a person who shows a message, the two-digit count is lowered by one and stops at "00". A
    // count that is not two digits is read as 0 and written back as "00".
    if (p.shows_message) {
        const int count = two_digits(person + kMessageCount);
        std::snprintf(digits, sizeof digits, "%02d", count > 0 ? count - 1 : 0);
        std::memcpy(person + kMessageCount, digits, 2);
    }
    const PassageDateTime when = passage_date_time(time5);
    HistoryInputs in;
    in.direction = 0;
    // The extra rule is on only when configuration character 12 is '1'.
    in.extra_rule = config[12] == '1';
    in.passage = when;
    // When break_occurrence gives false, both occurrence bounds become ten zeros; the 11-byte copy
    // also writes the string's terminator.
    if (!break_occurrence(person, static_cast<int>(weekday), time5, in.occurrence_start, in.occurrence_end)) {
        std::memcpy(in.occurrence_start, "0000000000", 11);
        std::memcpy(in.occurrence_end, "0000000000", 11);
    }
    update_history(person, regisha, regisnovo, in);
    put(person + kLastTerminal, 15, addr);
    // Configuration characters 1–3 go to person positions 25–27, and characters 5–7 go to 28–30.
    // passage() sends the same characters 5–7 as the plant.
    std::memcpy(person + 25, config.data() + 1, 3);
    std::memcpy(person + 28, config.data() + 5, 3);
    update_area_level_slot(regisha, person, 0, when);

    const CRegistro reg = build_cRegistro(person, regisnovo);
    const CRegistroDthora history = build_cRegistro_dthora(regisha);
    // Each parameter is cut at the first NUL or at the buffer size, whichever comes first.
    const std::string creg(reg.data(), strnlen(reg.data(), kCRegistroSize));
    const std::string hist(history.data(), strnlen(history.data(), kCRegistroDthoraSize));
    std::string posic(posic_in);
    // The position is padded with spaces, or kept, to exactly kPosicSize characters.
    posic.resize(kPosicSize, ' ');
    // Each attempt is a new call with no pause between attempts. Column 0 answers 0 for done and
    // -3 for busy, which is retried; any other value fails at once. After kBusyTries busy answers
    // the write fails with `out.retries` equal to kBusyTries.
    for (int attempt = 0; attempt < kBusyTries; ++attempt) {
        Call w(c, "SELECT * FROM sqlat_tab_acesso_intjseg($1, $2, $3)", {creg.c_str(), posic.c_str(), hist.c_str()});
        if (!w.ok()) {
            out.error = w.error();
            return false;
        }
        if (w.number(0) == 0) return true;
        if (w.number(0) != -3) {
            out.error = "sqlat_tab_acesso_intjseg answered " + std::to_string(w.number(0));
            return false;
        }
        ++out.retries;
    }
    out.error = "the access table stayed busy";
    return false;
}

// Runs one passage's calls in order and stops at the first failure. First come the terminal
// configuration and the person lookup. Then a registered person gets the group and plant calls,
// and anyone else gets the list call. Last come the optional access-table write and the passage
// log call. Each call runs on its own, outside any transaction, unless --begin-commit wraps the
// log call.
Outcome passage(PGconn* c, const std::string& addr, const Person& p, uint64_t presented_matricula,
                const sim::EventTime& t) {
    Outcome out;
    const Clock::time_point t0 = Clock::now();
    // The first error wins. write_access_table and statement set `out.error` themselves, so
    // fail("") keeps their text.
    auto fail = [&](const std::string& why) {
        out.ok = false;
        if (out.error.empty()) out.error = why;
        return out;
    };
    char matricula[16], date6[8];
    // The matricula is 12 digits, zero padded: 1001 gives "000000001001". date6 is day, month and
    // year, two digits each.
    std::snprintf(matricula, sizeof matricula, "%012llu", static_cast<unsigned long long>(presented_matricula));
    std::snprintf(date6, sizeof date6, "%02u%02u%02u", t.day, t.month, t.year);
    uint8_t time5[5];
    pack_time(t, time5);
    const unsigned weekday = weekday_of(t);

    // The "V": terminal configuration with the event date, the person, the rules.
    std::string config;
    {
        Call cfg(c, "SELECT * FROM sqlcons_term_fer_tcp718($1, $2)", {addr.c_str(), date6}, 2);
        if (!cfg.ok()) return fail(cfg.error());
        // Column 0 below 1 means the address has no configuration.
        if (cfg.number(0) < 1) return fail("terminal " + addr + " is not configured");
        config = std::string(cfg.text(1));
    }
    // Asking for kLookupColumns columns keeps text() reads up to kColRegisha in range.
    Call lookup(c, "SELECT * FROM sqlcon_acesso_seg($1, $2, $3, $4, $5)", {matricula, "1", addr.c_str(), "0", ""},
                kLookupColumns);
    if (!lookup.ok()) return fail(lookup.error());
    if (p.registered) {
        if (lookup.number(0) != 1) return fail("person lookup answered " + std::to_string(lookup.number(0)));
        const std::string_view registro = lookup.text(kColRegistro);
        if (registro.size() != kRegistroSize || config.size() < 8) return fail("lookup record of unexpected size");
        // weekday_of gives 1 for Sunday through 7 for Saturday. Those two days read their own
        // group offset, and every other day reads kDayGroup.
        const int group_at = weekday == 1 ? kGroupSunday : weekday == 7 ? kGroupSaturday : kDayGroup;
        const std::string group(registro.substr(static_cast<size_t>(group_at), 3));
        Call g(c, "SELECT * FROM sqlgrp_set_fx_tcp($1, $2)", {addr.c_str(), group.c_str()}, 2);
        if (!g.ok()) return fail(g.error());
        // The plant is configuration characters 5–7.
        const std::string plant = config.substr(5, 3);
        Call v(c, "SELECT * FROM sqlcons_contplanta($1, $2)", {matricula, plant.c_str()}, 2);
        if (!v.ok()) return fail(v.error());
    } else {
        Call l(c, "SELECT * FROM sqlcon_lista_negra($1)", {matricula}, 2);
        if (!l.ok()) return fail(l.error());
    }
    // Lookup time covers every call made so far, including the configuration call.
    out.lookup = Clock::now() - t0;

    // The "W": the person's access data, then the passage log in one transaction.
    if (p.updates_table && !write_access_table(c, addr, config, p, lookup, time5, weekday, out)) return fail("");
    PassageFields f;
    f.matricula = matricula;
    std::memcpy(f.time, time5, 5);
    f.event_code = p.event_code;
    f.terminal_address = addr;
    const PassageRecord record = build_passage_record(f);
    const BlockEntry entry = passage_entry(record);
    const std::string creg(entry.creg);
    const std::string ntipo = std::to_string(entry.ntipo);
    // A block of one entry needs no transaction of its own.
    if (!g_single_call && !statement(c, "BEGIN", out.error)) return fail("");
    {
        // In --begin-commit mode a failed call is rolled back. The rollback's own error is
        // discarded so the call's message is the one reported.
        Call w(c, "SELECT * FROM sqlbloco_col_dam00_tcp1($1, $2)", {creg.c_str(), ntipo.c_str()});
        if (!w.ok()) {
            std::string ignored;
            if (!g_single_call) statement(c, "ROLLBACK", ignored);
            return fail(w.error());
        }
    }
    if (!g_single_call && !statement(c, "COMMIT", out.error)) return fail("");
    // The whole time runs from the start of the configuration call to the end of the log write or
    // commit.
    out.whole = Clock::now() - t0;
    return out;
}

// One recorded passage, with both times in milliseconds; failed passages are kept only to be
// counted.
struct Sample {
    bool ok;
    double lookup, whole;  // ms
};

// A terminal served by one connection.
struct Mine {
    // `index` is the terminal number used for its address and for presented(). `k` counts that
    // terminal's passages, including priming ones, so its k-th passage gets the k-th minute from
    // passage_time. `next_at` is when it is due.
    size_t index;
    uint64_t k = 0;
    Clock::time_point next_at;
};

}  // namespace

// The connection count is the option, or the terminal count when the option is 0, and never more
// than the terminal count. For example, 100 terminals give 100 connections with the option at 0, 8
// with it at 8, and 100 with it at 200.
Report run_baseline(const Options& o) {
    Report rep;
    rep.label = o.label;
    rep.mode = "baseline";
    rep.terminals = o.terminals;
    const size_t conns = std::min(o.connections ? o.connections : o.terminals, o.terminals);
    rep.connections = conns;
    rep.rate = o.rate;
    const std::vector<Person>& people = demo_people();
    Meter meter(o);
    // The globals are set before any thread starts, so every thread reads the same mode.
    g_prepared = !o.unprepared;
    g_single_call = !o.begin_commit;
    if (o.unprepared || o.begin_commit) {
        rep.mode = std::string("baseline") + (o.unprepared ? "-unprepared" : "") + (o.begin_commit ? "-begin-commit" : "");
    }

    std::vector<std::string> addresses(o.terminals);
    for (size_t i = 0; i < o.terminals; ++i) addresses[i] = padded_address(terminal_address(o, i));

    std::mutex mu;
    std::vector<Sample> samples;
    std::atomic<size_t> connected{0}, failed_connects{0}, prime_failures{0};
    std::atomic<uint64_t> retries{0}, shown{0};
    std::atomic<bool> go{false};
    Clock::time_point load_start{}, window_start{}, window_end{};
    // The barrier counts every worker plus this thread and is passed three times by all of them.
    // The first pass means connected and primed, the second means times set, and the third means
    // the window has been read.
    std::barrier ready(static_cast<std::ptrdiff_t>(conns + 1));
    // At most 8 threads are inside connect() at once.
    std::counting_semaphore<> connect_gate(8);

    // The load of one connection.
    auto run = [&](PGconn* c, std::vector<Mine>& mine, std::vector<Sample>& local) {
        // At rate r each terminal makes a passage every 1/r seconds. A rate of 0 means saturation:
        // no interval, and the next passage starts as soon as the previous one ends.
        const auto interval = o.rate > 0 ? std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(1 / o.rate))
                                         : Clock::duration::zero();
        const auto spread = o.rate > 0 ? interval : std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1));
        // Terminal starts are staggered across one interval, or across one second at saturation.
        // For example, at rate 2 (500 ms) with 100 terminals, terminal 50 first fires 250 ms after
        // load_start.
        for (Mine& m : mine) m.next_at = load_start + spread * static_cast<long>(m.index) / static_cast<long>(o.terminals);
        for (;;) {
            // The thread serves whichever of its terminals is due first. It stops once even that
            // one is due at or after window_end.
            auto next = std::min_element(mine.begin(), mine.end(),
                                         [](const Mine& a, const Mine& b) { return a.next_at < b.next_at; });
            if (next->next_at >= window_end) break;
            std::this_thread::sleep_until(next->next_at);
            const Clock::time_point now = Clock::now();
            if (now >= window_end) break;
            const uint64_t k = next->k++;
            const Presented who = presented(o, next->index, k);
            const Person& p = *who.person;
            Outcome out = passage(c, addresses[next->index], p, who.matricula, passage_time(o.day, k));
            // A terminal that fell behind is due again at once, but it does not carry a backlog of
            // missed slots. At saturation it is due immediately.
            next->next_at = o.rate > 0 ? std::max(next->next_at + interval, now) : Clock::now();
            retries += static_cast<uint64_t>(out.retries);
            // The shared counter limits printed failures to kShownErrors across all threads.
            if (!out.ok && shown++ < kShownErrors) {
                std::fprintf(stderr, "tarvo-load: baseline passage of %s at %s failed: %s\n", p.name,
                             addresses[next->index].c_str(), out.error.c_str());
            }
            // Only passages started inside the window are recorded; warm-up passages run but are
            // dropped. A recorded passage may finish after window_end.
            if (now >= window_start) local.push_back({out.ok, millis(out.lookup), millis(out.whole)});
        }
    };

    auto worker = [&](size_t w) {
        // This connection's terminals: w, w + conns, ...
        std::vector<Mine> mine;
        // Terminals are dealt out round-robin: with 4 connections and 10 terminals, worker 1
        // serves 1, 5 and 9. Because conns is at most the terminal count, every worker gets at
        // least one terminal.
        for (size_t i = w; i < o.terminals; i += conns) mine.push_back({i, 0, {}});
        PGconn* c = nullptr;
        {
            // A few logons at a time: the postmaster's listen queue is short.
            connect_gate.acquire();
            // The error text is printed only while fewer than kShownErrors connections have
            // failed.
            c = connect(o, failed_connects.load() < kShownErrors);
            connect_gate.release();
        }
        ++(c ? connected : failed_connects);
        // Priming: the backend compiles and plans the functions on their first calls.
        for (size_t n = 0; c && o.prime && n < kPrimeKinds.size(); ++n) {
            Mine& m = mine.front();
            const uint64_t k = m.k++;
            const Presented who = presented(o, m.index, k, &people[kPrimeKinds[n]]);
            Outcome out = passage(c, addresses[m.index], *who.person, who.matricula, passage_time(o.day, k));
            if (!out.ok) ++prime_failures;
        }
        ready.arrive_and_wait();  // everyone connected (or failed) and primed
        ready.arrive_and_wait();  // the times are set
        std::vector<Sample> local;
        // `go` is read after the second barrier, so it holds the main thread's decision. A thread
        // with no connection still arrives at every barrier, so the counts stay matched.
        if (c && go) run(c, mine, local);
        ready.arrive_and_wait();  // the window has been read: the backends may end
        if (c) PQfinish(c);
        std::lock_guard lk(mu);
        // Samples from all threads are merged under the mutex once each connection is closed.
        samples.insert(samples.end(), local.begin(), local.end());
    };

    std::vector<std::thread> threads;
    threads.reserve(conns);
    const Clock::time_point begin = Clock::now();
    for (size_t w = 0; w < conns; ++w) threads.emplace_back(worker, w);
    // Once past this point every worker has connected or failed, and has finished priming.
    ready.arrive_and_wait();
    std::fprintf(stderr, "tarvo-load: %zu/%zu baseline connections%s in %.1f s (%zu priming passages failed)\n",
                 connected.load(), conns, o.prime ? ", primed," : "",
                 std::chrono::duration<double>(Clock::now() - begin).count(), prime_failures.load());
    if (failed_connects > 0) {
        rep.setup_failed = true;
        rep.note = std::to_string(failed_connects.load()) + " connections failed";
    }
    // With no connection at all, workers skip the load and the meter is never read.
    go = connected > 0;
    load_start = Clock::now();
    // Passages run through a warm-up of `warmup_s` seconds, then the measured window of
    // `duration_s` seconds.
    window_start = load_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup_s));
    window_end = window_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration_s));
    ready.arrive_and_wait();
    if (go) {
        std::this_thread::sleep_until(window_start);
        meter.window_start();
        std::this_thread::sleep_until(window_end);
        meter.window_end();
    }
    // Workers can close their backends only after this pass, so the meter's end readings are taken
    // while the backends still exist.
    ready.arrive_and_wait();
    for (std::thread& t : threads) t.join();

    // The reported window is the configured duration, not a measured time.
    rep.window_s = o.duration_s;
    rep.retries = retries;
    std::vector<double> lookup, whole;
    // In this mode a passage that reached the end counts as both a decision and a completed
    // passage, and every failure counts as wrong.
    for (const Sample& s : samples) {
        ++rep.passages;
        if (!s.ok) {
            ++rep.wrong;
            continue;
        }
        ++rep.decisions;
        ++rep.completed;
        lookup.push_back(s.lookup);
        whole.push_back(s.whole);
    }
    rep.first = summarize(std::move(lookup));
    rep.whole = summarize(std::move(whole));
    rep.pg_cpu_s = meter.pg_cpu_s();
    rep.machine = meter.machine();
    rep.own_cpu_s = meter.own_cpu_s();
    print_report(rep);
    return rep;
}

// All setup runs in one transaction. The first failure skips every later step and COMMIT, so
// closing the connection leaves nothing written. Terminal rows are upserted, so setup can be run
// again.
int setup(const Options& o) {
    PGconn* c = connect(o);
    if (!c) return 1;
    std::string error;
    bool ok = statement(c, "BEGIN", error);
    for (size_t i = 0; ok && i < o.terminals; ++i) {
        const std::string addr = padded_address(terminal_address(o, i));
        const std::string name = "Carga " + std::to_string(i);
        // Benefit terminals get a different first configuration character; the rest of the string
        // is the same.
        const char* config = benefit_terminal(o, i) ? "50000001000000000000" : "10000001000000000000";
        // On an existing address only the configuration changes; the name keeps its earlier value.
        ok = command(c,
                     "INSERT INTO terminal (end_ip, config, name) VALUES ($1, $3, $2) "
                     "ON CONFLICT (end_ip) DO UPDATE SET config = excluded.config",
                     {addr.c_str(), name.c_str(), config}, error) &&
             command(c,
                     "INSERT INTO terminal_setor (end_ip, setor) VALUES ($1, 1) "
                     "ON CONFLICT (end_ip) DO UPDATE SET setor = excluded.setor",
                     {addr.c_str()}, error);
    }
    // The copies: every row of a demo person in the people tables again
    // under the copy's matricula (the parent table first; a table the
    // database does not have is skipped). Copy c of matricula m is m + 10000 c.
    static const char* const tables[] = {
        "pessoa", "pessoa_janela", "pessoa_intervalo", "pessoa_refeicao", "pessoa_mensagem", "pessoa_grupo_aux",
        "afastamento", "cartao_dados", "validade_planta", "pessoa_funcao", "pessoa_veiculo", "matkelvo",
        "matkelvo_janela", "mensagem_diaria", "lista_aceitos"};
    // This builds a PostgreSQL array literal of the demo matriculas, 12 digits each, as in
    // "{000000001001,...}".
    std::string demo;
    for (const Person& p : demo_people()) {
        char m[16];
        std::snprintf(m, sizeof m, "%012llu", static_cast<unsigned long long>(p.matricula));
        demo += demo.empty() ? "{" : ",";
        demo += m;
    }
    demo += "}";
    const std::string copies = std::to_string(o.copies);
    for (const char* table : tables) {
        // With copies n, copy numbers 1 to n-1 are inserted, since the demo rows are copy 0. A
        // value of 0 or 1 makes no copies.
        if (!ok || o.copies < 2) break;
        // to_regclass gives null for a table that does not exist, so the test is false and the
        // table is skipped.
        Call exists(c, "SELECT to_regclass($1) IS NOT NULL", {table});
        if (!exists.ok() || exists.text(0) != "t") continue;
        // The CPF is unique: copies have none.
        const std::string sql =
            std::string("INSERT INTO ") + table + " SELECT (jsonb_populate_record(NULL::" + table +
            ", to_jsonb(x) || jsonb_build_object('matricula', lpad((x.matricula::bigint + 10000 * j)::text, 12, '0'))" +
            (std::string(table) == "pessoa" ? " || jsonb_build_object('cpf', NULL)" : "") + ")).* FROM " + table +
            " AS x, generate_series(1, $1::integer - 1) AS j WHERE x.matricula = ANY ($2::text[]) ON CONFLICT DO NOTHING";
        // Each row is rebuilt from the original's jsonb with the matricula replaced. For example,
        // 1001 as copy 2 becomes "000000021001". ON CONFLICT DO NOTHING lets a rerun keep the rows
        // it already has.
        ok = command(c, sql.c_str(), {copies.c_str(), demo.c_str()}, error);
    }
    // Benefit terminals: list "1", and 99 credits for every demo person and copy.
    if (ok && o.benefit_share > 0) {
        ok = statement(c, "INSERT INTO beneficio_lista (indice, nome) VALUES ('1', 'Almoco') ON CONFLICT DO NOTHING",
                       error);
        for (size_t i = 0; ok && i < o.terminals; ++i) {
            if (!benefit_terminal(o, i)) continue;
            const std::string addr = padded_address(terminal_address(o, i));
            ok = command(c,
                         "INSERT INTO beneficio_terminal (end_ip, indice) VALUES ($1, '1') "
                         "ON CONFLICT (end_ip) DO UPDATE SET indice = excluded.indice",
                         {addr.c_str()}, error);
        }
        // Credits cover copy 0 through max(copies, 1) - 1, so the demo people themselves are
        // included. A rerun resets every balance to 99.
        ok = ok && command(c,
                           "INSERT INTO beneficio_credito (indice, matricula, creditos) "
                           "SELECT '1', lpad((m::bigint + 10000 * j)::text, 12, '0'), 99 "
                           "FROM unnest($2::text[]) AS m, generate_series(0, $1::integer - 1) AS j "
                           "ON CONFLICT (indice, matricula) DO UPDATE SET creditos = 99",
                           {std::to_string(std::max<size_t>(o.copies, 1)).c_str(), demo.c_str()}, error);
    }
    ok = ok && statement(c, "COMMIT", error);
    if (!ok) std::fprintf(stderr, "tarvo-load: setup failed: %s", error.c_str());
    PQfinish(c);
    return ok ? 0 : 1;
}

}  // namespace tarvo::bench

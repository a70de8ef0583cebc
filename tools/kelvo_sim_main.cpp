// kelvo-sim: connects a number of simulated Kelvo terminals to a server, has
// them announce themselves and answer the start-up dialogue and the server's
// commands, optionally presents badges ("V") at a steady rate and times the
// access replies ("Y"), keeps them connected for a while and reports what
// happened.
//
//   kelvo-sim --server HOST:PORT [options]
//
// Exit status: 0 when every terminal connected, was welcomed and stayed
// connected for the whole run, 1 otherwise, 2 for a bad command line.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/kelvo_sim.h"

namespace {

using namespace tarvo::sim;
using Clock = std::chrono::steady_clock;

constexpr int kBadUsage = 2;
constexpr auto kTick = std::chrono::milliseconds(50);
// A connect the server's backlog keeps waiting longer than this is given up.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A badge without its reply after this long counts as missing.
constexpr auto kReplyTimeout = std::chrono::seconds(10);
constexpr uint64_t kLargestMatricula = 999'999'999'999;

std::atomic<bool> interrupted{false};

void on_signal(int) { interrupted = true; }

int usage(const char* why = nullptr) {
    if (why) std::fprintf(stderr, "kelvo-sim: %s\n", why);
    std::fprintf(stderr,
                 "usage: kelvo-sim --server HOST:PORT [options]\n"
                 "  --count N               terminals to run (1)\n"
                 "  --first-address A.B.C.D address announced by the first terminal, the\n"
                 "                          others count up from it (10.0.0.1)\n"
                 "  --source-base A.B.C.D   bind terminal i to this address plus i\n"
                 "  --source auto|none      auto: bind terminal i to 127.1.(i/250).(i%%250+1);\n"
                 "                          default auto for several terminals and a loopback\n"
                 "                          server, else none\n"
                 "  --hold SECONDS          stay connected this long after the last terminal\n"
                 "                          started; 0: until interrupted (10)\n"
                 "  --capability HEX        capability word sent after \".\" in the start-up\n"
                 "                          answer (none)\n"
                 "  --hello-type 1|10       frame type of the hello (1)\n"
                 "  --connect-rate N        terminals started per second, 0: all at once (100)\n"
                 "  --reconnect-pause MS    pause before reconnecting a closed terminal (1000)\n"
                 "  --no-reconnect          leave terminals the server closed disconnected\n"
                 "  --no-answer             do not answer the server's commands (they are\n"
                 "                          answered with their action byte and \"OK\")\n"
                 "  --badge-rate R          badges (\"V\") per second per started-up terminal,\n"
                 "                          fractions allowed; a terminal waits for the reply\n"
                 "                          (\"Y\", at most 10 s) before its next badge (0: none)\n"
                 "  --first-matricula N     matricula of terminal 0; terminal i presents\n"
                 "                          N + i*K ... N + i*K + K-1 in turn (1)\n"
                 "  --matriculas-per-terminal K\n"
                 "                          distinct matriculas each terminal cycles through (1)\n"
                 "  --verbose               log every connection event and received frame\n");
    return kBadUsage;
}

enum class SourceMode { unset, none, automatic, base };

struct Config {
    std::string host;
    uint16_t port = 0;
    size_t count = 1;
    std::string first_address = "10.0.0.1";
    SourceMode source_mode = SourceMode::unset;
    std::string source_base;
    double hold_seconds = 10;
    std::optional<uint16_t> capability;
    uint8_t hello_type = kHello;
    double connect_rate = 100;
    std::chrono::milliseconds reconnect_pause{1000};
    bool reconnect = true;
    bool answer = true;
    double badge_rate = 0;
    uint64_t first_matricula = 1;
    uint64_t matriculas_per_terminal = 1;
    bool verbose = false;
};

bool parse_number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= 0;
}

// Returns 0 when the command line is usable.
int parse(int argc, char** argv, Config& cfg) {
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        double number = 0;
        if (opt == "--help" || opt == "-h") {
            usage();
            std::exit(0);
        } else if (opt == "--verbose") {
            cfg.verbose = true;
        } else if (opt == "--no-reconnect") {
            cfg.reconnect = false;
        } else if (opt == "--no-answer") {
            cfg.answer = false;
        } else {
            const char* v = value();
            if (!v) return usage(("missing value for " + opt).c_str());
            if (opt == "--server") {
                std::string s = v;
                size_t colon = s.rfind(':');
                if (colon == std::string::npos || !parse_number(s.c_str() + colon + 1, number) || number < 1 ||
                    number > 65535 || number != static_cast<int>(number)) {
                    return usage("--server wants HOST:PORT");
                }
                cfg.host = s.substr(0, colon);
                cfg.port = static_cast<uint16_t>(number);
            } else if (opt == "--count") {
                if (!parse_number(v, number) || number < 1 || number != static_cast<size_t>(number)) {
                    return usage("--count wants a positive whole number");
                }
                cfg.count = static_cast<size_t>(number);
            } else if (opt == "--first-address") {
                if (!offset_address(v, 0)) return usage("--first-address wants a dotted IPv4 address");
                cfg.first_address = v;
            } else if (opt == "--source-base") {
                if (!offset_address(v, 0)) return usage("--source-base wants a dotted IPv4 address");
                cfg.source_mode = SourceMode::base;
                cfg.source_base = v;
            } else if (opt == "--source") {
                if (std::string(v) == "auto") {
                    cfg.source_mode = SourceMode::automatic;
                } else if (std::string(v) == "none") {
                    cfg.source_mode = SourceMode::none;
                } else {
                    return usage("--source wants auto or none");
                }
            } else if (opt == "--hold") {
                if (!parse_number(v, cfg.hold_seconds)) return usage("--hold wants seconds");
            } else if (opt == "--capability") {
                char* end = nullptr;
                unsigned long word = std::strtoul(v, &end, 16);
                if (end == v || *end != '\0' || word > 0xFFFF) return usage("--capability wants 0 to FFFF");
                cfg.capability = static_cast<uint16_t>(word);
            } else if (opt == "--hello-type") {
                if (std::string(v) != "1" && std::string(v) != "10") return usage("--hello-type wants 1 or 10");
                cfg.hello_type = static_cast<uint8_t>(std::atoi(v));
            } else if (opt == "--connect-rate") {
                if (!parse_number(v, cfg.connect_rate)) return usage("--connect-rate wants a number");
            } else if (opt == "--badge-rate") {
                if (!parse_number(v, cfg.badge_rate) || !std::isfinite(cfg.badge_rate)) {
                    return usage("--badge-rate wants badges per second");
                }
            } else if (opt == "--first-matricula") {
                char* end = nullptr;
                const unsigned long long n = std::strtoull(v, &end, 10);
                if (end == v || *end != '\0' || *v == '-' || n > kLargestMatricula) {
                    return usage("--first-matricula wants at most 12 decimal digits");
                }
                cfg.first_matricula = n;
            } else if (opt == "--matriculas-per-terminal") {
                if (!parse_number(v, number) || number < 1 || number > kLargestMatricula ||
                    number != static_cast<uint64_t>(number)) {
                    return usage("--matriculas-per-terminal wants a positive whole number");
                }
                cfg.matriculas_per_terminal = static_cast<uint64_t>(number);
            } else if (opt == "--reconnect-pause") {
                if (!parse_number(v, number)) return usage("--reconnect-pause wants milliseconds");
                cfg.reconnect_pause = std::chrono::milliseconds(static_cast<long>(number));
            } else {
                return usage(("unknown option " + opt).c_str());
            }
        }
    }
    if (cfg.host.empty()) return usage("--server is required");
    if (!offset_address(cfg.first_address, static_cast<uint32_t>(cfg.count - 1))) {
        return usage("too many terminals for --first-address");
    }
    if (cfg.source_mode == SourceMode::base &&
        !offset_address(cfg.source_base, static_cast<uint32_t>(cfg.count - 1))) {
        return usage("too many terminals for --source-base");
    }
    if (cfg.badge_rate > 0 &&
        (kLargestMatricula - cfg.first_matricula) / cfg.matriculas_per_terminal < cfg.count) {
        return usage("matriculas beyond 12 digits: lower --first-matricula or --matriculas-per-terminal");
    }
    if (cfg.source_mode == SourceMode::unset) {
        const bool loopback = cfg.host == "localhost" || cfg.host.rfind("127.", 0) == 0;
        cfg.source_mode = cfg.count > 1 && loopback ? SourceMode::automatic : SourceMode::none;
    }
    return 0;
}

// What the run loop keeps per terminal beside the terminal itself.
struct Track {
    Clock::time_point launched_at{};
    bool was_connected = false;
    bool session_ended = false;     // its end has been counted
    Clock::time_point retry_at{};
};

// Badge dialogue of one terminal; the "Y" responder on the poller thread and
// the run loop share it.
struct Badges {
    std::mutex mu;
    bool scheduled = false;        // next_at is set for this session
    Clock::time_point next_at{};
    bool waiting = false;          // a "V" is out and its "Y" has not come
    Clock::time_point sent_at{};
    uint64_t next_matricula = 0;   // index within the terminal's matriculas
    uint64_t sent = 0, replies = 0, missing = 0, unexpected = 0;
    std::vector<Clock::duration> latencies;
};

struct Totals {
    size_t connected = 0, welcomed = 0, started_up = 0;
    uint64_t closed_by_server = 0, connect_failures = 0, reconnects = 0, frames_in = 0, frames_out = 0;
    uint64_t badges = 0, replies = 0, missing = 0, unexpected = 0;
};

void print_totals(const char* label, const Totals& t, size_t count, bool badges) {
    std::printf("%s connected %zu/%zu  welcomed %zu  started-up %zu  closed-by-server %llu  "
                "connect-failures %llu  reconnects %llu  frames in %llu out %llu",
                label, t.connected, count, t.welcomed, t.started_up,
                static_cast<unsigned long long>(t.closed_by_server),
                static_cast<unsigned long long>(t.connect_failures),
                static_cast<unsigned long long>(t.reconnects), static_cast<unsigned long long>(t.frames_in),
                static_cast<unsigned long long>(t.frames_out));
    if (badges) {
        std::printf("  badges %llu  Y %llu  missing %llu", static_cast<unsigned long long>(t.badges),
                    static_cast<unsigned long long>(t.replies), static_cast<unsigned long long>(t.missing));
        if (t.unexpected) std::printf("  unexpected-Y %llu", static_cast<unsigned long long>(t.unexpected));
    }
    std::printf("\n");
    std::fflush(stdout);
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile of sorted samples.
Clock::duration percentile(const std::vector<Clock::duration>& sorted, double p) {
    const size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

int run(const Config& cfg) {
    // Before the fleet: its poller runs the responders that use these.
    std::vector<Badges> badges(cfg.count);
    const bool badging = cfg.badge_rate > 0;
    const auto badge_interval = badging ? std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(1 / cfg.badge_rate))
                                        : Clock::duration::zero();
    Fleet fleet;
    for (size_t i = 0; i < cfg.count; ++i) {
        TerminalOptions opts;
        opts.address = *offset_address(cfg.first_address, static_cast<uint32_t>(i));
        if (cfg.source_mode == SourceMode::automatic) opts.source = loopback_source(i);
        if (cfg.source_mode == SourceMode::base) opts.source = *offset_address(cfg.source_base, static_cast<uint32_t>(i));
        opts.startup_answer = startup_answer(cfg.capability);
        opts.queue_limit = 256;  // the run loop drains the queues every tick
        fleet.add(opts);
    }
    if (cfg.verbose) {
        fleet.on_action(kStartupAction, [](Terminal& t, const Frame& f) {
            std::fprintf(stderr, "%s: start-up request, answered\n", t.options().address.c_str());
            return answer_startup(t, f);
        });
    }
    if (cfg.answer) {
        if (cfg.verbose) {
            fleet.set_default_responder([](Terminal& t, const Frame& f) {
                const bool answered = answer_command(t, f);
                if (answered) {
                    std::fprintf(stderr, "%s: command %s, answered\n", t.options().address.c_str(),
                                 printable(f.body).c_str());
                }
                return answered;
            });
        } else {
            fleet.set_default_responder(answer_command);
        }
    }
    // Times the reply on the poller thread, as soon as it is decoded.
    fleet.on_action(kReplyAction, [&badges, verbose = cfg.verbose](Terminal& t, const Frame& f) {
        const Clock::time_point now = Clock::now();
        Badges& b = badges[t.index()];
        std::lock_guard lk(b.mu);
        ++b.replies;
        if (b.waiting) {
            b.waiting = false;
            b.latencies.push_back(now - b.sent_at);
        } else {
            ++b.unexpected;
        }
        if (verbose) {
            std::optional<AccessReply> r = decode_reply(f);
            std::fprintf(stderr, "%s: reply %s, status %02X %02X, level %02X, flags %02X\n",
                         t.options().address.c_str(), printable(f.body).c_str(), r ? r->status1 : 0,
                         r ? r->status2 : 0, r ? r->area_level : 0, r ? r->block_flags : 0);
        }
        return true;
    });

    std::vector<Track> tracks(cfg.count);
    Totals totals;
    uint64_t failures_seen = 0;  // sessions lost: closed by the server or never connected

    // Presents the terminal's next badge when it is due and the last one is
    // answered or given up. Terminals start out spread over one interval.
    auto badge = [&](size_t i, Terminal& t, Clock::time_point now) {
        Badges& b = badges[i];
        std::lock_guard lk(b.mu);
        if (!b.scheduled) {
            b.scheduled = true;
            b.next_at = now + std::chrono::duration_cast<Clock::duration>(badge_interval *
                                                                          (static_cast<double>(i) / cfg.count));
        }
        if (b.waiting && now - b.sent_at >= kReplyTimeout) {
            b.waiting = false;
            ++b.missing;
        }
        if (b.waiting || now < b.next_at) return;
        BadgeOptions o;
        o.matricula = cfg.first_matricula + i * cfg.matriculas_per_terminal +
                      b.next_matricula++ % cfg.matriculas_per_terminal;
        // The reply may come before send_data returns; the responder waits for b.mu.
        b.sent_at = Clock::now();
        if (!t.send_data(badge_body(o))) return;
        b.waiting = true;
        ++b.sent;
        b.next_at = std::max(b.next_at + badge_interval, now);
        if (cfg.verbose) {
            std::fprintf(stderr, "%s: badge %012llu\n", t.options().address.c_str(),
                         static_cast<unsigned long long>(o.matricula));
        }
    };
    // A session that ended takes its unanswered badge with it.
    auto end_badges = [&](size_t i) {
        Badges& b = badges[i];
        std::lock_guard lk(b.mu);
        if (b.waiting) ++b.missing;
        b.waiting = false;
        b.scheduled = false;
    };

    auto launch = [&](size_t i) {
        Terminal& t = fleet[i];
        tracks[i] = Track{Clock::now()};
        if (t.start_connect(cfg.host, cfg.port)) t.send_hello(cfg.hello_type);  // sent once connected
    };

    const Clock::time_point begin = Clock::now();
    Clock::time_point all_started = begin;
    bool launching = true;
    Clock::time_point next_report = begin + std::chrono::seconds(1);
    // Finer ticks for fast badge rates, so that badges keep to their times.
    const Clock::duration tick =
        badging ? std::clamp<Clock::duration>(badge_interval / 5, std::chrono::milliseconds(5), kTick) : kTick;
    size_t next_launch = 0;

    for (;;) {
        const Clock::time_point now = Clock::now();
        // Start terminals at the configured rate.
        while (next_launch < cfg.count &&
               (cfg.connect_rate <= 0 ||
                now >= begin + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(next_launch / cfg.connect_rate)))) {
            launch(next_launch++);
        }
        if (launching && next_launch == cfg.count) {
            launching = false;
            all_started = now;
        }

        Totals now_totals;
        for (size_t i = 0; i < next_launch; ++i) {
            Terminal& t = fleet[i];
            Track& k = tracks[i];
            std::string gave_up;
            if (t.state() == State::connecting && now - k.launched_at > kConnectTimeout) {
                t.close();
                gave_up = "connect: timed out";
            }
            if (t.connected()) {
                if (!k.was_connected && cfg.verbose) {
                    std::fprintf(stderr, "%s: connected%s%s\n", t.options().address.c_str(),
                                 t.options().source.empty() ? "" : " from ", t.options().source.c_str());
                }
                k.was_connected = true;
                ++now_totals.connected;
                if (t.welcomed()) ++now_totals.welcomed;
                if (t.startup_requested()) {
                    ++now_totals.started_up;
                    if (badging && !interrupted) badge(i, t, now);
                }
            }
            for (const Frame& f : t.take_frames()) {
                if (cfg.verbose) {
                    std::fprintf(stderr, "%s: frame type %u, %zu bytes: %s\n", t.options().address.c_str(),
                                 f.type, f.body.size(), printable(f.body).c_str());
                }
            }
            if (t.closed() && !k.session_ended) {
                k.session_ended = true;
                end_badges(i);
                ++failures_seen;
                if (t.closed_by_server()) {
                    if (cfg.verbose) std::fprintf(stderr, "%s: closed by the server\n", t.options().address.c_str());
                } else {
                    ++totals.connect_failures;
                    if (cfg.verbose) {
                        std::fprintf(stderr, "%s: %s\n", t.options().address.c_str(),
                                     gave_up.empty() ? t.last_error().c_str() : gave_up.c_str());
                    }
                }
                k.retry_at = now + cfg.reconnect_pause;
            }
            if (k.session_ended && cfg.reconnect && now >= k.retry_at && !interrupted) {
                ++totals.reconnects;
                launch(i);
            }
            const Counters c = t.counters();
            now_totals.closed_by_server += c.closed_by_server;
            now_totals.frames_in += c.frames_in;
            now_totals.frames_out += c.frames_out;
            Badges& b = badges[i];
            std::lock_guard lk(b.mu);
            now_totals.badges += b.sent;
            now_totals.replies += b.replies;
            now_totals.missing += b.missing;
            now_totals.unexpected += b.unexpected;
        }
        now_totals.connect_failures = totals.connect_failures;
        now_totals.reconnects = totals.reconnects;
        totals = now_totals;

        if (now >= next_report) {
            char label[32];
            std::snprintf(label, sizeof label, "[%4llds]",
                          static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - begin).count()));
            print_totals(label, totals, cfg.count, badging);
            next_report += std::chrono::seconds(1);
        }
        if (interrupted) break;
        if (!launching && cfg.hold_seconds > 0 &&
            now >= all_started + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(cfg.hold_seconds))) {
            break;
        }
        std::this_thread::sleep_for(tick);
    }

    for (size_t i = 0; i < cfg.count; ++i) fleet[i].close();
    const bool all_stayed = failures_seen == 0 && next_launch == cfg.count && totals.connected == cfg.count &&
                            totals.welcomed == cfg.count;
    print_totals(all_stayed ? "final (all stayed connected):" : "final (NOT all stayed connected):", totals,
                 cfg.count, badging);
    if (badging) {
        std::vector<Clock::duration> all;
        uint64_t outstanding = 0;
        for (Badges& b : badges) {
            std::lock_guard lk(b.mu);
            all.insert(all.end(), b.latencies.begin(), b.latencies.end());
            if (b.waiting) ++outstanding;
        }
        std::sort(all.begin(), all.end());
        if (all.empty()) {
            std::printf("latency V->Y: no replies");
        } else {
            std::printf("latency V->Y: p50 %.1f ms  p95 %.1f ms  max %.1f ms  (%zu replies)",
                        millis(percentile(all, 50)), millis(percentile(all, 95)), millis(all.back()), all.size());
        }
        std::printf("  missing %llu  unanswered at the end %llu\n",
                    static_cast<unsigned long long>(totals.missing), static_cast<unsigned long long>(outstanding));
    }
    return all_stayed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    if (int bad = parse(argc, argv, cfg)) return bad;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return run(cfg);
}

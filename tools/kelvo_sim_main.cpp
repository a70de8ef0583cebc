// kelvo-sim: connects a number of simulated Kelvo terminals to a server, has
// them announce themselves and answer the start-up dialogue and the server's
// commands, optionally runs passages at a steady rate (badges going the whole
// road "V" -> "Y" -> "W" -> "Z", and shares of registration notices "I" -> "J"
// and offline registrations "O" -> "Z") and times them, keeps them connected
// for a while and reports what happened.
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
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/kelvo_sim.h"
#include "sim/transfers.h"

namespace {

using namespace tarvo::sim;
using Clock = std::chrono::steady_clock;

// Exit status for a command line that parse refuses. usage returns it, so every error path can be
// written as return usage(...).
constexpr int kBadUsage = 2;
// The default run-loop sleep, and the longest tick when passages ask for a finer one.
constexpr auto kTick = std::chrono::milliseconds(50);
// A connect the server's backlog keeps waiting longer than this is given up.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A passage not ended after this long counts as missing.
constexpr auto kPassageTimeout = std::chrono::seconds(10);
// Twelve nines, the largest matricula of at most 12 digits. --first-matricula,
// --matriculas-per-terminal and the per-terminal ranges are checked against it.
constexpr uint64_t kLargestMatricula = 999'999'999'999;

// Set by on_signal on SIGINT or SIGTERM and polled by the run loop. Once it is set, no terminal
// reconnects or sends passages or statuses, and the loop ends after the tick under way.
std::atomic<bool> interrupted{false};

// The handler only stores the flag; everything else happens on the run loop.
void on_signal(int) { interrupted = true; }

// Prints the optional reason, then the help text, to stderr. The help text is passed to fprintf as
// its format, so "%%250" prints as "%250" and any new percent sign in it must be doubled.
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
                 "  --badge-rate R          passages per second per started-up terminal,\n"
                 "                          fractions allowed (0: none). A badge goes the whole\n"
                 "                          road: \"V\", the reply \"Y\", the action report \"W\"\n"
                 "                          (access granted or refused as the reply says), \"Z\".\n"
                 "                          A terminal waits for the end of a passage (at most\n"
                 "                          10 s) before its next. At a benefit terminal\n"
                 "                          (type \"5\" in the database, e.g. the demo's\n"
                 "                          10.0.0.16) the reply is the benefit one and the\n"
                 "                          summary counts it: credit used, credit exhausted,\n"
                 "                          not in the list, minimum time not reached\n"
                 "  --notice-share P        percent of the passages sent as registration\n"
                 "                          notices (\"I\", answered by \"J\") (0)\n"
                 "  --offline-share P       percent of the passages sent as offline\n"
                 "                          registrations (\"O\", answered by \"Z\") (0)\n"
                 "  --people M1,M2,...      matriculas (at most 12 digits each) to present;\n"
                 "                          terminal i presents them in turn from the i-th on\n"
                 "  --first-matricula N     without --people: matricula of terminal 0; terminal\n"
                 "                          i presents N + i*K ... N + i*K + K-1 in turn (1)\n"
                 "  --matriculas-per-terminal K\n"
                 "                          distinct matriculas each terminal cycles through (1)\n"
                 "  --alarm KIND            once per terminal, when started up: an emergency\n"
                 "                          alarm \"E\" of this kind (1-4; any other 0-99 is\n"
                 "                          \"other\"). The server does not answer it\n"
                 "  --alarm-rate R          emergency alarms per second per terminal (0)\n"
                 "  --input short|long      once per terminal, when started up: the state of\n"
                 "                          the 24 inputs \"F\" in that form (long: with the\n"
                 "                          extension item), answered by \"Z\"\n"
                 "  --input-rate R          input states per second per terminal, in the\n"
                 "                          --input form (short when not given) (0)\n"
                 "  --free-space N[,M]      after the start-up, report free list space \"7\" once\n"
                 "  --ask-message M         after the start-up, ask for the text message \"8\"\n"
                 "                          of matricula M once\n"
                 "  --ask-update SERIAL[,ID] after the start-up, ask for the pending update \"G\"\n"
                 "                          of the record SERIAL (identifier ID, 14 digits;\n"
                 "                          default all zeros) once; a found update is\n"
                 "                          confirmed with \"H\" (result 0)\n"
                 "  --finger-hex HEX        present this fingerprint sample (hexadecimal bytes)\n"
                 "                          instead of a badge: the \"V\" carries matricula 0 and\n"
                 "                          the sample as its FDh item, and every reply is\n"
                 "                          reported (identified or not). Without --badge-rate\n"
                 "                          each terminal presents it once, after its start-up\n"
                 "  Lists (\"l\") are stored and answered as loaded (load result \"0\").\n"
                 "  File transfers (\"B\", \"C\", \"D\", \"g\"), template loads and deletes\n"
                 "  (\"t\", \"k\", \"n\") and smartcard collections are taken part in (a\n"
                 "  terminal-wide biometric level \"k\" received is printed at the end):\n"
                 "  --drop-block N          leave data block N unanswered the first time (the\n"
                 "                          server resends it after its command time-out)\n"
                 "  --refuse-block N        answer data block N with \"X\" the first time\n"
                 "  --upload HEX            a stored record frame to upload in a collection,\n"
                 "                          its bytes after the action byte in hexadecimal\n"
                 "                          (repeat for several; \"]\" follows the last)\n"
                 "  --received DIR          at the end write each file received as\n"
                 "                          DIR/<address>-<sub>.bin (the converted blocks)\n"
                 "  --enrol M,TECH[,TYPE]   after the start-up, send a template registration \"T\"\n"
                 "                          of person M: a synthetic template of the template\n"
                 "                          technology TECH (1-8), type 0 titular (default),\n"
                 "                          1 alternate, 2 duress\n"
                 "  --ask-templates M,REQ   after the start-up, ask for the templates of person\n"
                 "                          M (\"y\"): REQ 1 alternate, 2 titular, 3 both, plus 4\n"
                 "                          for the message\n"
                 "  --card-passage M[,DDMMYYhhmm[,BAND]]  after the start-up, send a card\n"
                 "                          registration \"K\" of matricula M once (access\n"
                 "                          granted, entry; the local time now; meal band 0)\n"
                 "  --card-report ID,SERIAL[,FREE]  after the start-up, report once that the\n"
                 "                          card ID (14 digits) was updated \"L\" (with the free\n"
                 "                          count when given)\n"
                 "  Lists (\"l\") are stored and answered as loaded (load result \"0\").\n"
                 "  Card updates (66: \"u\", \"v\") and identifiers (67: \"o\") are written\n"
                 "  to the terminal's cards and acknowledged.\n"
                 "  --verbose               log every connection event and received frame\n");
    return kBadUsage;
}

// unset means neither --source nor --source-base was given. parse turns it into none or automatic
// before returning.
enum class SourceMode { unset, none, automatic, base };

// Filled by parse. Each request body (free space, message, enrolment, templates, update, card
// passage, card report) is built once here, and every terminal sends the same bytes.
struct Config {
    std::string host;
    uint16_t port = 0;
    size_t count = 1;
    std::string first_address = "10.0.0.1";
    SourceMode source_mode = SourceMode::unset;
    std::string source_base;
    double hold_seconds = 10;
    // Empty means the start-up answer carries no capability word.
    std::optional<uint16_t> capability;
    uint8_t hello_type = kHello;
    double connect_rate = 100;
    std::chrono::milliseconds reconnect_pause{1000};
    bool reconnect = true;
    bool answer = true;
    double badge_rate = 0;
    double notice_share = 0;   // percent
    double offline_share = 0;  // percent
    std::vector<uint64_t> people;
    uint64_t first_matricula = 1;
    uint64_t matriculas_per_terminal = 1;
    bool verbose = false;
    // When set, each session sends one "E" of this kind.
    std::optional<uint8_t> alarm_once;   // kind
    double alarm_rate = 0;
    // When set, each session sends one "F" in this form: true long, false short.
    std::optional<bool> input_once_long; // form of the one-shot "F"
    bool input_long = false;             // form of the "F" at a rate
    double input_rate = 0;
    std::optional<std::string> free_space;   // "7" body
    std::optional<std::string> ask_message;  // "8" body
    std::optional<std::string> enrol;        // "T" body
    std::optional<std::string> ask_templates;  // "y" body
    std::optional<std::string> ask_update;   // "G" body
    std::optional<std::string> finger;       // sample presented instead of a badge
    tarvo::sim::TransferOptions transfers;   // the multi-frame commands
    std::string received_dir;
    std::optional<std::string> card_passage; // "K" body
    std::optional<std::string> card_report;  // "L" body
};

// Accepts a whole strtod parse with nothing after it and a non-negative value. Fractions pass, and
// so does infinity, which is why the rate options add an isfinite check. NaN fails the out >= 0
// comparison.
bool parse_number(const char* text, double& out) {
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end != text && *end == '\0' && out >= 0;
}

// One to twelve decimal digits.
bool parse_matricula(const std::string& text, uint64_t& out) {
    // At most twelve digits, so stoull cannot overflow. Leading zeros vanish from the value: "007"
    // is 7.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoull(text);
    return true;
}

// Returns 0 when the command line is usable.
int parse(int argc, char** argv, Config& cfg) {
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Takes the next argument and consumes it, or gives nullptr when opt is the last argument.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        double number = 0;
        if (opt == "--help" || opt == "-h") {
            usage();
            // --help exits with 0 at once, skipping the checks after the loop.
            std::exit(0);
        } else if (opt == "--free-space") {
            const char* v = value();
            if (!v) return usage("--free-space needs N[,M]");
            std::string text = v;
            // With no comma, substr(0, npos) takes the whole text and M stays unset in the body.
            size_t comma = text.find(',');
            double a = 0, b = 0;
            if (!parse_number(text.substr(0, comma).c_str(), a) || a > 65535 ||
                (comma != std::string::npos && (!parse_number(text.substr(comma + 1).c_str(), b) || b > 65535)))
                return usage("--free-space needs N[,M] (0-65535)");
            cfg.free_space = free_space_body(static_cast<uint16_t>(a), comma == std::string::npos
                                                                           ? std::nullopt
                                                                           : std::optional<uint16_t>(b));
        } else if (opt == "--ask-message") {
            const char* v = value();
            uint64_t m = 0;
            if (!v || !parse_matricula(v, m)) return usage("--ask-message needs a matricula");
            cfg.ask_message = message_request_body(m, true);
        } else if (opt == "--enrol") {
            const char* v = value();
            std::string text = v ? v : "";
            // c1 and c2 split M,TECH[,TYPE]. With no second comma the technology runs to the end
            // of the text and the type defaults to "0". A missing value leaves text empty, which
            // fails below like any other bad value.
            size_t c1 = text.find(',');
            size_t c2 = c1 == std::string::npos ? c1 : text.find(',', c1 + 1);
            uint64_t m = 0;
            std::string tech = c1 == std::string::npos ? "" : text.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1);
            std::string type = c2 == std::string::npos ? "0" : text.substr(c2 + 1);
            // registration_layout gives the template size of a one-character technology. An
            // unknown technology gives no layout and is refused below.
            auto layout = tech.size() == 1 ? registration_layout(tech[0]) : std::nullopt;
            if (!parse_matricula(text.substr(0, c1).c_str(), m) || !layout || type.size() != 1 || type[0] < '0' ||
                type[0] > '2')
                return usage("--enrol needs M,TECH[,TYPE] (TECH 1-8, TYPE 0-2)");
            TemplateRegistration r;
            r.matricula = m;
            r.template_type = static_cast<uint8_t>(type[0] - '0');
            // The synthetic template has the technology's size and is seeded with the matricula
            // cut to 32 bits.
            r.templ = synthetic_template(layout->size, static_cast<uint32_t>(m));
            cfg.enrol = template_registration_body(r);
        } else if (opt == "--ask-templates") {
            const char* v = value();
            std::string text = v ? v : "";
            size_t comma = text.find(',');
            uint64_t m = 0;
            double req = 0;
            // REQ must be a number from 0 to 7; it is cast to a byte for the request.
            if (comma == std::string::npos || !parse_matricula(text.substr(0, comma).c_str(), m) ||
                !parse_number(text.substr(comma + 1).c_str(), req) || req > 7)
                return usage("--ask-templates needs M,REQ (REQ 0-7)");
            cfg.ask_templates = template_request_body(m, static_cast<uint8_t>(req));
        } else if (opt == "--ask-update") {
            const char* v = value();
            if (!v) return usage("--ask-update needs SERIAL[,ID]");
            std::string text = v;
            size_t comma = text.find(',');
            // Without a comma the identifier is 14 zeros. When given, it must be exactly 14
            // digits.
            std::string id = comma == std::string::npos ? std::string(14, '0') : text.substr(comma + 1);
            double serial = 0;
            // The serial must fit 32 bits: 4294967295 is the largest accepted.
            if (!parse_number(text.substr(0, comma).c_str(), serial) || serial > 4294967295.0 || id.size() != 14 ||
                id.find_first_not_of("0123456789") != std::string::npos)
                return usage("--ask-update needs SERIAL[,ID] (ID 14 digits)");
            cfg.ask_update = update_request_body(id, static_cast<uint32_t>(serial));
        } else if (opt == "--finger-hex") {
            const char* v = value();
            std::string text = v ? v : "";
            std::string sample;
            // The sample must be non-empty, of even length, hexadecimal, and at most
            // kMaxFingerprintSample bytes. The decoding loop below runs only when all of that
            // holds.
            bool ok = !text.empty() && text.size() % 2 == 0 && text.size() / 2 <= kMaxFingerprintSample &&
                      text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
            for (size_t k = 0; ok && k < text.size(); k += 2)
                sample += static_cast<char>(std::stoi(text.substr(k, 2), nullptr, 16));
            if (!ok) return usage("--finger-hex wants 1 to 1021 bytes in hexadecimal");
            cfg.finger = sample;
        } else if (opt == "--card-passage") {
            const char* v = value();
            if (!v) return usage("--card-passage needs M[,DDMMYYhhmm[,BAND]]");
            std::string text = v;
            size_t c1 = text.find(',');
            CardPassageOptions o;
            // The date-time defaults to the local time now and is replaced only when a second
            // field is given. A meal band can only follow a date-time.
            o.time = local_event_time(std::time(nullptr));
            if (!parse_matricula(text.substr(0, c1).c_str(), o.matricula))
                return usage("--card-passage needs a matricula");
            if (c1 != std::string::npos) {
                size_t c2 = text.find(',', c1 + 1);
                std::string dt = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
                if (dt.size() != 10 || dt.find_first_not_of("0123456789") != std::string::npos)
                    return usage("--card-passage wants the date-time as DDMMYYhhmm");
                auto two = [&dt](size_t at) { return static_cast<unsigned>(std::stoi(dt.substr(at, 2))); };
                // The fields are cut from fixed positions of DDMMYYhhmm and passed in the order
                // hh, mm, DD, MM, YY, so "2503261430" gives 14, 30, 25, 3, 26.
                o.time = EventTime{two(6), two(8), two(0), two(2), two(4)};
                double band = 0;
                if (c2 != std::string::npos) {
                    if (!parse_number(text.substr(c2 + 1).c_str(), band) || band > 255)
                        return usage("--card-passage wants a meal band of 0-255");
                    o.meal_band = static_cast<uint8_t>(band);
                }
            }
            // The body builders may throw std::exception for values they refuse. The message is
            // passed on to usage, and the exit status is 2.
            try {
                cfg.card_passage = card_passage_body(o);
            } catch (const std::exception& e) {
                return usage((std::string("--card-passage: ") + e.what()).c_str());
            }
        } else if (opt == "--card-report") {
            const char* v = value();
            if (!v) return usage("--card-report needs ID,SERIAL[,FREE]");
            std::string text = v;
            size_t c1 = text.find(',');
            if (c1 == std::string::npos) return usage("--card-report needs ID,SERIAL[,FREE]");
            size_t c2 = text.find(',', c1 + 1);
            CardReportOptions o;
            // The identifier is everything before the first comma, passed on unchecked here for
            // card_report_body to judge.
            o.identifier = text.substr(0, c1);
            o.time = local_event_time(std::time(nullptr));
            double serial = 0, free = 0;
            if (!parse_number(text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1).c_str(),
                              serial) || serial > 4294967295.0)
                return usage("--card-report wants a serial number of 0-4294967295");
            o.serial = static_cast<uint32_t>(serial);
            if (c2 != std::string::npos) {
                if (!parse_number(text.substr(c2 + 1).c_str(), free) || free > 65535)
                    return usage("--card-report wants a free count of 0-65535");
                // A free count also sets expiry to 0. Without one, both keep their
                // CardReportOptions defaults.
                o.expiry = 0;
                o.free = static_cast<uint16_t>(free);
            }
            try {
                cfg.card_report = card_report_body(o);
            } catch (const std::exception& e) {
                return usage((std::string("--card-report: ") + e.what()).c_str());
            }
        } else if (opt == "--verbose") {
            cfg.verbose = true;
        } else if (opt == "--no-reconnect") {
            cfg.reconnect = false;
        } else if (opt == "--no-answer") {
            cfg.answer = false;
        } else {
            // Every option below takes a value, so it is read once here and a missing one is
            // reported under the option's name.
            const char* v = value();
            if (!v) return usage(("missing value for " + opt).c_str());
            if (opt == "--drop-block" || opt == "--refuse-block") {
                // A block number must be a whole number from 1 to 65535.
                if (!parse_number(v, number) || number < 1 || number > 65535 || number != std::floor(number))
                    return usage((opt + " wants a block number 1-65535").c_str());
                (opt == "--drop-block" ? cfg.transfers.drop_blocks : cfg.transfers.refuse_blocks)
                    .insert(static_cast<unsigned>(number));
            } else if (opt == "--upload") {
                std::string hex = v, bytes;
                if (hex.empty() || hex.size() % 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    return usage("--upload wants an even number of hexadecimal digits");
                // Each pair of hex digits is one byte. Every --upload adds one record frame, in
                // command-line order.
                for (size_t k = 0; k < hex.size(); k += 2)
                    bytes.push_back(static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
                cfg.transfers.records.push_back(bytes);
            } else if (opt == "--received") {
                cfg.received_dir = v;
            } else if (opt == "--server") {
                std::string s = v;
                // rfind takes the last colon, so the port is what follows it and the host keeps
                // everything before it, colons included.
                size_t colon = s.rfind(':');
                if (colon == std::string::npos || !parse_number(s.c_str() + colon + 1, number) || number < 1 ||
                    number > 65535 || number != static_cast<int>(number)) {
                    return usage("--server wants HOST:PORT");
                }
                cfg.host = s.substr(0, colon);
                cfg.port = static_cast<uint16_t>(number);
            } else if (opt == "--count") {
                // Comparing with the size_t cast rejects fractions such as 2.5.
                if (!parse_number(v, number) || number < 1 || number != static_cast<size_t>(number)) {
                    return usage("--count wants a positive whole number");
                }
                cfg.count = static_cast<size_t>(number);
            } else if (opt == "--first-address") {
                // offset_address with offset 0 only checks that the text is a dotted IPv4 address.
                // The offset of the last terminal is checked after the loop, once --count is
                // known.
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
                // strtoul in base 16 also takes a leading 0x; any word above FFFF is refused.
                unsigned long word = std::strtoul(v, &end, 16);
                if (end == v || *end != '\0' || word > 0xFFFF) return usage("--capability wants 0 to FFFF");
                cfg.capability = static_cast<uint16_t>(word);
            } else if (opt == "--hello-type") {
                if (std::string(v) != "1" && std::string(v) != "10") return usage("--hello-type wants 1 or 10");
                // atoi gives 1 or 10, the two frame types the check above lets through.
                cfg.hello_type = static_cast<uint8_t>(std::atoi(v));
            } else if (opt == "--connect-rate") {
                if (!parse_number(v, cfg.connect_rate)) return usage("--connect-rate wants a number");
            } else if (opt == "--badge-rate") {
                if (!parse_number(v, cfg.badge_rate) || !std::isfinite(cfg.badge_rate)) {
                    return usage("--badge-rate wants badges per second");
                }
            } else if (opt == "--notice-share" || opt == "--offline-share") {
                // Each share is limited to 100 here; their sum is checked after the loop.
                if (!parse_number(v, number) || number > 100) return usage((opt + " wants a percentage").c_str());
                (opt == "--notice-share" ? cfg.notice_share : cfg.offline_share) = number;
            } else if (opt == "--people") {
                // A repeated --people replaces the earlier list rather than adding to it.
                cfg.people.clear();
                const std::string list = v;
                // The loop goes on while from <= size, so the text after the last comma is parsed
                // too. An empty item, from "1,,2" or a trailing comma, fails parse_matricula.
                for (size_t from = 0; from <= list.size();) {
                    size_t comma = list.find(',', from);
                    if (comma == std::string::npos) comma = list.size();
                    uint64_t m = 0;
                    if (!parse_matricula(list.substr(from, comma - from), m)) {
                        return usage("--people wants matriculas of 1 to 12 digits separated by commas");
                    }
                    cfg.people.push_back(m);
                    from = comma + 1;
                }
            } else if (opt == "--first-matricula") {
                char* end = nullptr;
                const unsigned long long n = std::strtoull(v, &end, 10);
                // strtoull would accept a leading minus and wrap the value around, so a '-' is
                // refused here. The limit keeps the matricula within 12 digits.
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
            } else if (opt == "--alarm") {
                if (!parse_number(v, number) || number > 99 || number != static_cast<int>(number)) {
                    return usage("--alarm wants a kind from 0 to 99");
                }
                cfg.alarm_once = static_cast<uint8_t>(number);
            } else if (opt == "--alarm-rate" || opt == "--input-rate") {
                if (!parse_number(v, number) || !std::isfinite(number)) {
                    return usage((opt + " wants messages per second").c_str());
                }
                (opt == "--alarm-rate" ? cfg.alarm_rate : cfg.input_rate) = number;
            } else if (opt == "--input") {
                if (std::string(v) != "short" && std::string(v) != "long") return usage("--input wants short or long");
                cfg.input_once_long = std::string(v) == "long";
                cfg.input_long = *cfg.input_once_long;
            } else if (opt == "--reconnect-pause") {
                if (!parse_number(v, number)) return usage("--reconnect-pause wants milliseconds");
                // Fractions of a millisecond are dropped by the cast.
                cfg.reconnect_pause = std::chrono::milliseconds(static_cast<long>(number));
            } else {
                return usage(("unknown option " + opt).c_str());
            }
        }
    }
    // These checks need every option, so they run only after the loop.
    if (cfg.host.empty()) return usage("--server is required");
    // The last terminal announces first_address plus count - 1, so that address must exist.
    if (!offset_address(cfg.first_address, static_cast<uint32_t>(cfg.count - 1))) {
        return usage("too many terminals for --first-address");
    }
    if (cfg.source_mode == SourceMode::base &&
        !offset_address(cfg.source_base, static_cast<uint32_t>(cfg.count - 1))) {
        return usage("too many terminals for --source-base");
    }
    if (cfg.notice_share + cfg.offline_share > 100) {
        return usage("--notice-share and --offline-share add up to more than 100");
    }
    // Terminal i presents up to first + i*K + K-1. For example, first 999999999990, K 5 and count
    // 3 give (999999999999 - 999999999990) / 5 = 1 < 3, which is refused, since terminal 2 would
    // reach 1000000000004, 13 digits.
    if (cfg.badge_rate > 0 && cfg.people.empty() &&
        (kLargestMatricula - cfg.first_matricula) / cfg.matriculas_per_terminal < cfg.count) {
        return usage("matriculas beyond 12 digits: lower --first-matricula or --matriculas-per-terminal");
    }
    if (cfg.source_mode == SourceMode::unset) {
        // Only "localhost" or an address starting "127." counts as loopback. Automatic binding is
        // chosen only when that holds and there is more than one terminal.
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
    bool requests_sent = false;     // the "7", "8", "G" of the command line went out
    Clock::time_point retry_at{};
    // Alarms and input states of this session.
    bool alarm_once_sent = false, input_once_sent = false;
    Clock::time_point next_alarm_at{}, next_input_at{};
    bool status_scheduled = false;
    std::optional<Clock::time_point> input_sent_at;  // an "F" waits for its "Z"
};

// Alarms and input states of the whole run.
struct StatusCounts {
    // Shared by all terminals and touched only on the run loop. alarms and inputs also number the
    // messages, selecting alarm kinds and input patterns.
    uint64_t alarms = 0, inputs = 0, input_acks = 0, input_missing = 0;
    std::vector<Clock::duration> to_ack;  // F -> Z
};

// The "F" of terminal i: a moving pattern of states and flags.
std::string status_input_body(size_t i, uint64_t n, bool long_form) {
    InputOptions o;
    o.long_form = long_form;
    for (size_t k = 0; k < 24; ++k) {
        o.states[k] = static_cast<uint8_t>((i + n + k) % (long_form ? 8 : 2));
        o.flags[k] = (i + n + k) % 5 == 0;
    }
    // Keeps bits 0, 1, 4 and 5 of the message number as the extension item.
    if (long_form) o.extension = static_cast<uint8_t>(n & 0x33);
    return input_body(o);
}

// Passage counts of one kind of errand.
struct ErrandCounts {
    uint64_t sent = 0;
    uint64_t replies = 0;      // online: "Y"
    uint64_t acks = 0;         // "Z" or "J": the passage went the whole road
    uint64_t missing = 0;      // timed out, or the connection ended first
    uint64_t unexpected = 0;   // the server answered with another frame

    // Sums per-terminal counts into the tick's totals and the print-out's errand total.
    void add(const ErrandCounts& o) {
        sent += o.sent;
        replies += o.replies;
        acks += o.acks;
        missing += o.missing;
        unexpected += o.unexpected;
    }
};

// kErrands sizes every per-errand array, and slot turns an Errand into the index into them.
constexpr size_t kErrands = 3;
size_t slot(Errand e) { return static_cast<size_t>(e); }

// Passages of one terminal; the road's callback on the poller thread and the
// run loop share it.
struct Passages {
    // Guards every field. record takes it on the poller thread; pass, end_session, add_counts and
    // print_passage_summary take it on the run loop.
    std::mutex mu;
    bool scheduled = false;        // next_at is set for this session
    Clock::time_point next_at{};
    // Not reset when a session ends, so the matricula cycle carries on across reconnects.
    uint64_t started = 0;          // the people cycle goes by it
    ErrandMix mix;                 // the kind of the next passage
    ErrandCounts counts[kErrands];
    uint64_t granted = 0, refused = 0;
    uint64_t benefit[4] = {};      // benefit replies: credit, exhausted, not listed, minimum time
    std::vector<Clock::duration> to_reply;          // V -> Y
    std::vector<Clock::duration> to_ack[kErrands];  // V -> Z, I -> J, O -> Z
};

// Rebuilt each tick from the terminals' running counters, except connect_failures and reconnects,
// which the run loop carries over.
struct Totals {
    size_t connected = 0, welcomed = 0, started_up = 0;
    uint64_t closed_by_server = 0, connect_failures = 0, reconnects = 0, frames_in = 0, frames_out = 0;
    ErrandCounts counts[kErrands];
    uint64_t granted = 0, refused = 0, strays = 0;
    uint64_t benefit[4] = {};
};

// Which count a benefit reply goes to: 0 credit, 1 exhausted, 2 not in the
// list (or failed), 3 minimum time not reached.
size_t benefit_slot(const tarvo::sim::BenefitReply& b) {
    // The checks go in order: a minimum-time reply counts there even with a non-zero result, and
    // exhausted is only looked at when the result is 0.
    if (b.minimum_time()) return 3;
    if (b.result() != 0) return 2;
    return b.exhausted() ? 1 : 0;
}

// One line of terminal counts. When passages run it adds V/Y/Z, then I/J and O/Z only if any were
// sent, the missing total over all errands, and unexpected replies, strays and benefit counts when
// non-zero.
void print_totals(const char* label, const Totals& t, size_t count, bool passages) {
    std::printf("%s connected %zu/%zu  welcomed %zu  started-up %zu  closed-by-server %llu  "
                "connect-failures %llu  reconnects %llu  frames in %llu out %llu",
                label, t.connected, count, t.welcomed, t.started_up,
                static_cast<unsigned long long>(t.closed_by_server),
                static_cast<unsigned long long>(t.connect_failures),
                static_cast<unsigned long long>(t.reconnects), static_cast<unsigned long long>(t.frames_in),
                static_cast<unsigned long long>(t.frames_out));
    if (passages) {
        auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        const ErrandCounts& v = t.counts[slot(Errand::online)];
        const ErrandCounts& i = t.counts[slot(Errand::notice)];
        const ErrandCounts& o = t.counts[slot(Errand::offline)];
        ErrandCounts all;
        for (const ErrandCounts& c : t.counts) all.add(c);
        std::printf("  V %llu Y %llu Z %llu (granted %llu refused %llu)", n(v.sent), n(v.replies), n(v.acks),
                    n(t.granted), n(t.refused));
        if (i.sent) std::printf("  I %llu J %llu", n(i.sent), n(i.acks));
        if (o.sent) std::printf("  O %llu Z %llu", n(o.sent), n(o.acks));
        std::printf("  missing %llu", n(all.missing));
        if (all.unexpected) std::printf("  unexpected %llu", n(all.unexpected));
        if (t.strays) std::printf("  strays %llu", n(t.strays));
        if (t.benefit[0] + t.benefit[1] + t.benefit[2] + t.benefit[3])
            std::printf("  benefit: credit %llu exhausted %llu not-listed %llu min-time %llu", n(t.benefit[0]),
                        n(t.benefit[1]), n(t.benefit[2]), n(t.benefit[3]));
    }
    std::printf("\n");
    std::fflush(stdout);
}

// " 57 10 ..." for a log line.
std::string hex(std::string_view bytes) {
    // Writes each byte as a blank and two upper-case hex digits; a 4-byte buffer holds the blank,
    // the digits and the terminator.
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, " %02X", c);
        out += b;
    }
    return out;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest-rank percentile of sorted samples.
Clock::duration percentile(const std::vector<Clock::duration>& sorted, double p) {
    // The nearest rank is ceil(p/100 · n), clamped to 1..n, and the sample at rank - 1 is taken.
    // With n = 20, p = 95 gives rank 19; with n = 3, p = 50 gives rank 2. sorted must not be
    // empty; print_latency checks that first.
    const size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// Takes the samples by value so it can sort them; callers move their vectors in.
void print_latency(const char* label, std::vector<Clock::duration> all) {
    std::sort(all.begin(), all.end());
    if (all.empty()) {
        std::printf("latency %s: none\n", label);
    } else {
        std::printf("latency %s: p50 %.1f ms  p95 %.1f ms  max %.1f ms  (%zu)\n", label,
                    millis(percentile(all, 50)), millis(percentile(all, 95)), millis(all.back()), all.size());
    }
}

// Everything the run counts, for the reports each second and at the end.
struct RunCounts {
    Totals totals;               // terminals and passages, as of the last tick
    StatusCounts status;         // alarms and input states
    // Counts every ended session, whether closed by the server, timed out or never connected. The
    // exit status needs it to stay 0.
    uint64_t failures_seen = 0;  // sessions lost: closed by the server or never connected
};

Clock::duration every(double rate) {
    // One period of the rate: 4 per second gives 250 ms. Every caller checks the rate is above 0
    // first.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / rate));
}

// Runs the terminals: starts them at the configured rate, reconnects them,
// sends their passages, alarms and input states when due, drains what they
// received, and counts it all.
class Scheduler {
public:
    explicit Scheduler(const Config& cfg);
    // The loop until the hold time is over or a signal came, then the final
    // report; the exit status.
    int run();

private:
    void add_terminals();
    void add_responders();
    void record(size_t i, const std::string& address, const PassageResult& r);
    void log_passage(const std::string& address, const PassageResult& r) const;
    void launch(size_t i);
    void tick(Clock::time_point now);
    void tend(size_t i, Clock::time_point now, Totals& now_totals);
    void serve(size_t i, Terminal& t, Clock::time_point now, Totals& now_totals);
    void drain(Terminal& t, Track& k, Clock::time_point now);
    void end_session(size_t i, Terminal& t, Clock::time_point now, const std::string& gave_up);
    void add_counts(size_t i, const Terminal& t, Totals& now_totals);
    void pass(size_t i, Terminal& t, Clock::time_point now);
    void send_status(size_t i, Terminal& t, Clock::time_point now);
    void send_alarm(Terminal& t, uint8_t kind);
    void report(Clock::time_point now);
    bool done(Clock::time_point now) const;
    int finish();
    void write_received();
    void print_passage_summary(uint64_t outstanding);

    // Members are initialised in declaration order, so cfg_ comes first and the derived flags
    // below can read it. The Config must outlive the Scheduler.
    const Config& cfg_;
    // A fingerprint without a rate is presented once per terminal.
    const bool passing_ = cfg_.badge_rate > 0 || cfg_.finger.has_value();
    const bool finger_once_ = cfg_.badge_rate <= 0 && cfg_.finger.has_value();
    const bool statuses_ = cfg_.alarm_once || cfg_.alarm_rate > 0 || cfg_.input_once_long || cfg_.input_rate > 0;
    // Zero when only a one-shot fingerprint runs; pass then starts every terminal at once.
    const Clock::duration passage_interval_ = cfg_.badge_rate > 0 ? every(cfg_.badge_rate) : Clock::duration::zero();
    // Before the fleet, whose poller may still run the roads' callbacks,
    // which count into them, while the roads go.
    std::vector<Passages> passages_;
    Fleet fleet_;
    // One per terminal, and only with answering on, so peers_ may be empty while the fleet is not.
    std::vector<tarvo::sim::TransferPeer> peers_;
    std::vector<std::unique_ptr<Road>> roads_;
    std::vector<Track> tracks_;
    RunCounts counts_;
    Clock::time_point begin_{};
    Clock::time_point all_started_{};
    // Moves one second at a time, so reports keep their cadence even when a tick comes late.
    Clock::time_point next_report_{};
    bool launching_ = true;
    size_t next_launch_ = 0;
};

// passages_ and tracks_ get one entry per terminal before the fleet exists, and indexes match
// fleet_.
Scheduler::Scheduler(const Config& cfg) : cfg_(cfg), passages_(cfg.count), tracks_(cfg.count) {
    for (size_t i = 0; i < cfg_.count; ++i) {
        // Terminals start at different points of the shares, so that their
        // notices and offline registrations do not all come at once.
        const double phase = static_cast<double>(i * 37 % 100);
        passages_[i].mix.notice_credit = phase * cfg_.notice_share / 100;
        passages_[i].mix.offline_credit = phase * cfg_.offline_share / 100;
    }
    add_terminals();
    add_responders();
    // Each terminal's own responders go before the fleet's default.
    if (cfg_.answer) {
        // Reserving the full count means emplace_back never reallocates, so no peer moves after it
        // is installed.
        peers_.reserve(cfg_.count);
        for (size_t i = 0; i < cfg_.count; ++i) {
            peers_.emplace_back(cfg_.transfers);
            peers_.back().install(fleet_[i]);
        }
    }
    // After the fleet, so that they go before it: each takes its terminal's
    // "Y", "Z" and "J".
    if (passing_) {
        for (size_t i = 0; i < cfg_.count; ++i) roads_.push_back(std::make_unique<Road>(fleet_[i]));
    }
}

void Scheduler::add_terminals() {
    for (size_t i = 0; i < cfg_.count; ++i) {
        TerminalOptions opts;
        // parse checked first_address plus count - 1, so the offset exists for every i and
        // dereferencing is sound.
        opts.address = *offset_address(cfg_.first_address, static_cast<uint32_t>(i));
        if (cfg_.source_mode == SourceMode::automatic) opts.source = loopback_source(i);
        if (cfg_.source_mode == SourceMode::base) opts.source = *offset_address(cfg_.source_base, static_cast<uint32_t>(i));
        opts.startup_answer = startup_answer(cfg_.capability);
        // Frames no responder takes wait here until drain takes them on the next tick.
        opts.queue_limit = 256;  // the run loop drains the queues every tick
        fleet_.add(opts);
    }
}

// The fleet-wide answers: the start-up request, lists, card frames, updates
// and, by default, every other command.
void Scheduler::add_responders() {
    if (cfg_.verbose) {
        // Only with --verbose is the start-up request wrapped to log it; the reply is still
        // answer_startup's.
        fleet_.on_action(kStartupAction, [](Terminal& t, const Frame& f) {
            std::fprintf(stderr, "%s: start-up request, answered\n", t.options().address.c_str());
            return answer_startup(t, f);
        });
    }
    // With --no-answer nothing more is registered: no list, card or update handlers and no default
    // responder.
    if (!cfg_.answer) return;
    // One ListStore for every terminal, kept alive by the copies of the pointer in the handler.
    auto lists = std::make_shared<ListStore>();
    fleet_.on_action(kListAction, [lists, verbose = cfg_.verbose](Terminal& t, const Frame& f) {
        auto list = decode_list_frame(f);
        if (verbose && list) {
            std::fprintf(stderr, "%s: list %u with %zu entries, answered as loaded\n", t.options().address.c_str(),
                         list->selector, list->entries.size());
        }
        return lists->answer(t, f);
    });
    auto cards = std::make_shared<CardStore>();
    // The three card actions share one CardStore.
    for (char action : {kCardUpdateAction, kCardBlockAction, kCardIdAction}) {
        fleet_.on_action(action, [cards, verbose = cfg_.verbose](Terminal& t, const Frame& f) {
            if (verbose && !f.body.empty()) {
                std::fprintf(stderr, "%s: card frame \"%c\" of %zu bytes, acknowledged\n",
                             t.options().address.c_str(), f.body[0], f.body.size());
            }
            return cards->answer(t, f);
        });
    }
    fleet_.on_action('G', [verbose = cfg_.verbose](Terminal& t, const Frame& f) {
        auto reply = decode_update_reply(f);
        // A frame that does not decode as an update reply is not taken.
        if (!reply) return false;
        if (verbose) {
            std::fprintf(stderr, "%s: update of serial %u: %s\n", t.options().address.c_str(), reply->serial,
                         reply->found ? ("new identifier " + reply->new_identifier + ", " +
                                         std::to_string(reply->fields.size()) + " field bytes, confirmed")
                                            .c_str()
                                      : "none pending");
        }
        // Only a found update gets the "H" confirmation; "none pending" is taken without a reply.
        if (reply->found) t.send_data(update_confirm_body(0, 500, 300));
        return true;
    });
    if (cfg_.verbose) {
        fleet_.set_default_responder([](Terminal& t, const Frame& f) {
            const bool answered = answer_command(t, f);
            if (answered) {
                std::fprintf(stderr, "%s: command %s, answered\n", t.options().address.c_str(),
                             printable(f.body).c_str());
            }
            return answered;
        });
    } else {
        // Without --verbose, answer_command is installed directly, without the logging wrapper.
        fleet_.set_default_responder(answer_command);
    }
}

// Counts a passage's end; runs on the poller thread or in the run loop.
void Scheduler::record(size_t i, const std::string& address, const PassageResult& r) {
    // Each counter and latency list changes under p.mu, since pass and add_counts read them on the
    // run loop.
    Passages& p = passages_[i];
    {
        std::lock_guard lk(p.mu);
        ErrandCounts& c = p.counts[slot(r.errand)];
        // A reply's V->Y time is kept only when a reply came, so timed-out passages do not bend
        // the latency.
        if (r.reply) {
            ++c.replies;
            p.to_reply.push_back(r.to_reply);
        }
        if (r.decision) ++(r.decision->granted ? p.granted : p.refused);
        if (r.reply)
            if (auto b = tarvo::sim::decode_benefit_reply(std::string_view(r.reply->raw))) ++p.benefit[benefit_slot(*b)];
        // done counts the whole road and keeps its time. timed_out and closed count as missing.
        // Every other end counts as unexpected.
        switch (r.end) {
            case RoadEnd::done:
                ++c.acks;
                p.to_ack[slot(r.errand)].push_back(r.to_ack);
                break;
            case RoadEnd::timed_out: case RoadEnd::closed:
                ++c.missing;
                break;
            default:
                ++c.unexpected;
                break;
        }
    }
    // Logging runs after the lock is released, so the counts are not held during stderr writes.
    log_passage(address, r);
}

// The line of a presented fingerprint's reply, and with --verbose the line of
// every passage.
void Scheduler::log_passage(const std::string& address, const PassageResult& r) const {
    // The fingerprint line comes for every online passage, with or without --verbose. The reply
    // bytes after the first go out in hex.
    if (cfg_.finger && r.errand == Errand::online) {
        std::string what = "finger: ";
        if (r.reply) {
            what += std::string(finger_outcome_name(finger_outcome(*r.reply))) + ", Y" + hex(r.reply->raw.substr(1));
            if (r.decision) what += r.decision->granted ? ", granted" : ", refused";
        } else {
            what += std::string("no reply (") + road_end_name(r.end) + ")";
        }
        std::fprintf(stderr, "%s: %s\n", address.c_str(), what.c_str());
    }
    if (cfg_.verbose) {
        std::string what = std::string(errand_name(r.errand)) + " passage " + road_end_name(r.end);
        if (r.reply) {
            char text[96];
            // The 96-byte buffer holds the longest form; snprintf cuts anything longer.
            std::snprintf(text, sizeof text, ", Y status %02X %02X level %02X flags %02X in %.1f ms",
                          r.reply->status1, r.reply->status2, r.reply->area_level, r.reply->block_flags,
                          millis(r.to_reply));
            what += text;
        }
        if (r.decision) what += r.decision->granted ? ", granted" : ", refused";
        if (r.action) what += ", W" + hex(*r.action);
        if (r.notice_ack) what += ", J access code " + std::to_string(r.notice_ack->access_code);
        if (r.end == RoadEnd::done) {
            char text[32];
            std::snprintf(text, sizeof text, ", whole road %.1f ms", millis(r.to_ack));
            what += text;
        }
        if (r.unexpected) what += ", got " + printable(r.unexpected->body);
        std::fprintf(stderr, "%s: %s\n", address.c_str(), what.c_str());
    }
}

// Sends the terminal's alarms and input states when due. An "F" goes only
// while no passage is under way, and no passage starts while it waits for
// its "Z", so that each "Z" is known for what it answers.
void Scheduler::send_status(size_t i, Terminal& t, Clock::time_point now) {
    Track& k = tracks_[i];
    StatusCounts& status = counts_.status;
    // The first call of a session makes alarms and inputs due at once.
    if (!k.status_scheduled) {
        k.status_scheduled = true;
        k.next_alarm_at = k.next_input_at = now;
    }
    // Without passages there is no road, so the terminal counts as idle.
    const bool road_idle = !passing_ || !roads_[i]->busy();
    // An "E" has no answer: one message a tick keeps the alarms paced.
    if (cfg_.alarm_once && !k.alarm_once_sent) {
        k.alarm_once_sent = true;
        send_alarm(t, *cfg_.alarm_once);
        return;
    }
    if (cfg_.alarm_rate > 0 && now >= k.next_alarm_at) {
        send_alarm(t, static_cast<uint8_t>(1 + status.alarms % 4));
        // The next time moves one interval on but never stays behind now, so a late tick sends no
        // burst. At rate 2 (500 ms), next 1.0 s and now 2.3 s, the next becomes 2.3 s, not 1.5 s.
        k.next_alarm_at = std::max(k.next_alarm_at + every(cfg_.alarm_rate), now);
        return;
    }
    // After 10 s without its "Z", the "F" counts as missing and the wait is dropped, so a lost
    // reply does not stop inputs for the rest of the session.
    if (k.input_sent_at && now - *k.input_sent_at > kPassageTimeout) {
        ++status.input_missing;
        k.input_sent_at.reset();
    }
    // Inputs wait both for an earlier "F" and for any passage, as the rule above the method asks.
    if (k.input_sent_at || !road_idle) return;
    bool form = cfg_.input_long;
    bool due = false;
    // The one-shot input goes first and in its own form; the rate input follows on later ticks.
    if (cfg_.input_once_long && !k.input_once_sent) {
        k.input_once_sent = true;
        form = *cfg_.input_once_long;
        due = true;
    } else if (cfg_.input_rate > 0 && now >= k.next_input_at) {
        k.next_input_at = std::max(k.next_input_at + every(cfg_.input_rate), now);
        due = true;
    }
    // The count and the wait begin only if send_data accepts the body. The message number, not the
    // terminal, drives the pattern.
    if (due && t.send_data(status_input_body(i, status.inputs, form))) {
        ++status.inputs;
        k.input_sent_at = now;
        if (cfg_.verbose) std::fprintf(stderr, "%s: F %s\n", t.options().address.c_str(), form ? "long" : "short");
    }
}

void Scheduler::send_alarm(Terminal& t, uint8_t kind) {
    AlarmOptions a;
    a.kind = kind;
    // The run-wide alarm count, cut to a byte, numbers each alarm.
    a.digit = static_cast<uint8_t>(counts_.status.alarms);
    if (t.send_data(alarm_body(a))) {
        ++counts_.status.alarms;
        if (cfg_.verbose) std::fprintf(stderr, "%s: E kind %u\n", t.options().address.c_str(), kind);
    }
}

// Starts the terminal's next passage when it is due and the last one has
// ended. Terminals start out spread over one interval.
void Scheduler::pass(size_t i, Terminal& t, Clock::time_point now) {
    Road& road = *roads_[i];
    // Expiry runs before p.mu is taken.
    road.expire(now);
    Passages& p = passages_[i];
    std::unique_lock lk(p.mu);
    // The first passage of a session is spread over one interval: at 1 badge/s and 4 terminals,
    // terminal 2 starts 0.5 s in.
    if (!p.scheduled) {
        p.scheduled = true;
        p.next_at = now + std::chrono::duration_cast<Clock::duration>(passage_interval_ *
                                                                      (static_cast<double>(i) / cfg_.count));
    }
    // No passage starts while the last is under way, before its time, or while an "F" waits for
    // its "Z".
    if (road.busy() || now < p.next_at || tracks_[i].input_sent_at) return;
    if (finger_once_ && p.started >= 1) return;
    // Without --people, terminal i cycles first + i·K … first + i·K + K-1. With first 100 and K 3,
    // terminal 2 presents 106, 107, 108, 106, …. With --people, terminal i starts at the i-th
    // entry.
    const uint64_t matricula =
        cfg_.people.empty()
            ? cfg_.first_matricula + i * cfg_.matriculas_per_terminal + p.started % cfg_.matriculas_per_terminal
            : cfg_.people[(i + p.started) % cfg_.people.size()];
    PassageOptions o;
    // The mix picks the errand from its shares and credits.
    o.errand = p.mix.next(cfg_.notice_share, cfg_.offline_share);
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPassageTimeout);
    o.badge.matricula = o.notice.matricula = o.offline.matricula = matricula;
    // A fingerprint passage carries matricula 0 and the sample as an item instead of a badge
    // number.
    if (cfg_.finger) {
        o.badge.matricula = 0;
        o.badge.items = fingerprint_item(*cfg_.finger);
    }
    // The cycle and the schedule move on before start, so a refused start still uses up its turn.
    ++p.started;
    p.next_at = std::max(p.next_at + passage_interval_, now);
    ErrandCounts& c = p.counts[slot(o.errand)];
    const Errand errand = o.errand;
    ++c.sent;
    // The callback takes p.mu, and it may run before start() returns.
    lk.unlock();
    if (!road.start(std::move(o), [this, i, address = t.options().address](const PassageResult& r) {
            record(i, address, r);
        })) {
        // The refused passage is taken back out of sent under the lock it was counted under.
        lk.lock();
        --c.sent;
        return;
    }
    if (cfg_.verbose) {
        std::fprintf(stderr, "%s: %s %012llu\n", t.options().address.c_str(), errand_name(errand),
                     static_cast<unsigned long long>(matricula));
    }
}

void Scheduler::launch(size_t i) {
    Terminal& t = fleet_[i];
    // A fresh Track for every connect attempt, launches and reconnects alike.
    tracks_[i] = Track{};
    tracks_[i].launched_at = Clock::now();
    if (t.start_connect(cfg_.host, cfg_.port)) t.send_hello(cfg_.hello_type);  // sent once connected
}

int Scheduler::run() {
    begin_ = Clock::now();
    all_started_ = begin_;
    next_report_ = begin_ + std::chrono::seconds(1);
    // Finer ticks for fast passage rates, so that passages keep to their times.
    const Clock::duration tick_length =
        passing_ ? std::clamp<Clock::duration>(passage_interval_ / 5, std::chrono::milliseconds(5), kTick) : kTick;
    // The tick is a fifth of the passage interval, clamped to 5-50 ms: 10 badges/s gives 20 ms,
    // 1/s gives 50 ms, 100/s gives 5 ms. Each pass ticks, reports if a second has passed, then
    // checks for the end, so the final counts come from a finished tick.
    for (;;) {
        const Clock::time_point now = Clock::now();
        tick(now);
        if (now >= next_report_) report(now);
        if (interrupted || done(now)) break;
        std::this_thread::sleep_for(tick_length);
    }
    return finish();
}

// Starts the terminals that are due at the configured rate and tends every
// started one.
void Scheduler::tick(Clock::time_point now) {
    // Terminal n is due at begin + n / connect_rate seconds: at 100 per second, terminal 250
    // starts 2.5 s in. A rate of 0 starts them all on the first tick.
    while (next_launch_ < cfg_.count &&
           (cfg_.connect_rate <= 0 ||
            now >= begin_ + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(next_launch_ / cfg_.connect_rate)))) {
        launch(next_launch_++);
    }
    // all_started_ is set once, when the last terminal launches; the hold time counts from it.
    if (launching_ && next_launch_ == cfg_.count) {
        launching_ = false;
        all_started_ = now;
    }
    // Rebuilt from zero each tick, because add_counts adds running per-terminal counters.
    Totals now_totals;
    for (size_t i = 0; i < next_launch_; ++i) tend(i, now, now_totals);
    // These two are counted straight into counts_.totals by tend and end_session, so they are
    // carried over rather than rebuilt.
    now_totals.connect_failures = counts_.totals.connect_failures;
    now_totals.reconnects = counts_.totals.reconnects;
    counts_.totals = now_totals;
}

// One tick of terminal i: its session, its sends, its frames and its counts.
void Scheduler::tend(size_t i, Clock::time_point now, Totals& now_totals) {
    Terminal& t = fleet_[i];
    Track& k = tracks_[i];
    std::string gave_up;
    // A connect still pending 10 s after launch is closed, and the reason is passed on for the
    // log.
    if (t.state() == State::connecting && now - k.launched_at > kConnectTimeout) {
        t.close();
        gave_up = "connect: timed out";
    }
    // drain runs in every state, so the queue is emptied even in the tick a session ends.
    if (t.connected()) serve(i, t, now, now_totals);
    drain(t, k, now);
    // session_ended makes each session's end counted once, however many ticks the terminal stays
    // closed.
    if (t.closed() && !k.session_ended) end_session(i, t, now, gave_up);
    // launch resets the Track, which clears session_ended until the next end.
    if (k.session_ended && cfg_.reconnect && now >= k.retry_at && !interrupted) {
        ++counts_.totals.reconnects;
        launch(i);
    }
    add_counts(i, t, now_totals);
}

// A connected terminal: counted, and once started up it sends the requests
// of the command line, its passages and its statuses.
void Scheduler::serve(size_t i, Terminal& t, Clock::time_point now, Totals& now_totals) {
    // was_connected makes the connected line log once per session.
    Track& k = tracks_[i];
    if (!k.was_connected && cfg_.verbose) {
        std::fprintf(stderr, "%s: connected%s%s\n", t.options().address.c_str(),
                     t.options().source.empty() ? "" : " from ", t.options().source.c_str());
    }
    k.was_connected = true;
    ++now_totals.connected;
    if (t.welcomed()) ++now_totals.welcomed;
    // The command-line requests, passages and statuses wait until the server has asked for
    // start-up.
    if (!t.startup_requested()) return;
    ++now_totals.started_up;
    if (!k.requests_sent) {
        k.requests_sent = true;
        // Each body built by parse goes out once per session, in this order, if set.
        for (const auto* body : {&cfg_.free_space, &cfg_.ask_message, &cfg_.ask_update, &cfg_.enrol,
                                 &cfg_.ask_templates, &cfg_.card_passage, &cfg_.card_report})
            if (*body) t.send_data(**body);
    }
    if (passing_ && !interrupted) pass(i, t, now);
    if (statuses_ && !interrupted) send_status(i, t, now);
}

// The frames no responder took: the "Z" of an input state, else logged.
void Scheduler::drain(Terminal& t, Track& k, Clock::time_point now) {
    StatusCounts& status = counts_.status;
    // Frames must be taken every tick, because the queue holds at most 256.
    for (const Frame& f : t.take_frames()) {
        // A "Z" is credited to the input only while an "F" waits. Passages cannot take it, because
        // no passage runs then.
        if (k.input_sent_at && is_ack_z(f)) {
            ++status.input_acks;
            status.to_ack.push_back(now - *k.input_sent_at);
            k.input_sent_at.reset();
            if (cfg_.verbose) std::fprintf(stderr, "%s: F acknowledged\n", t.options().address.c_str());
            continue;
        }
        // Any other frame is dropped, and logged only with --verbose.
        if (cfg_.verbose) {
            std::fprintf(stderr, "%s: frame type %u, %zu bytes: %s\n", t.options().address.c_str(), f.type,
                         f.body.size(), printable(f.body).c_str());
        }
    }
}

// A session ended: what waited ends with it, and it is counted as lost.
void Scheduler::end_session(size_t i, Terminal& t, Clock::time_point now, const std::string& gave_up) {
    Track& k = tracks_[i];
    k.session_ended = true;
    // An "F" still waiting dies with the session and counts as missing.
    if (k.input_sent_at) {
        ++counts_.status.input_missing;
        k.input_sent_at.reset();
    }
    k.status_scheduled = k.alarm_once_sent = k.input_once_sent = false;
    if (passing_) {
        // The passage under way ends with the session.
        roads_[i]->expire(now);
        // Unscheduling makes the next session spread its first passage again.
        std::lock_guard lk(passages_[i].mu);
        passages_[i].scheduled = false;
    }
    ++counts_.failures_seen;
    // A session the server closed is not a connect failure. Timeouts and refused connects are, and
    // the log gives their reason.
    if (t.closed_by_server()) {
        if (cfg_.verbose) std::fprintf(stderr, "%s: closed by the server\n", t.options().address.c_str());
    } else {
        ++counts_.totals.connect_failures;
        if (cfg_.verbose) {
            std::fprintf(stderr, "%s: %s\n", t.options().address.c_str(),
                         gave_up.empty() ? t.last_error().c_str() : gave_up.c_str());
        }
    }
    // The reconnect waits --reconnect-pause from now.
    k.retry_at = now + cfg_.reconnect_pause;
}

void Scheduler::add_counts(size_t i, const Terminal& t, Totals& now_totals) {
    // The terminal's counters run for the whole run, so they are added afresh each tick rather
    // than as differences.
    const Counters c = t.counters();
    now_totals.closed_by_server += c.closed_by_server;
    now_totals.frames_in += c.frames_in;
    now_totals.frames_out += c.frames_out;
    if (!passing_) return;
    // Strays are added without taking p.mu; they are read from the road.
    now_totals.strays += roads_[i]->strays();
    Passages& p = passages_[i];
    std::lock_guard lk(p.mu);
    for (size_t e = 0; e < kErrands; ++e) now_totals.counts[e].add(p.counts[e]);
    now_totals.granted += p.granted;
    now_totals.refused += p.refused;
    for (size_t b = 0; b < 4; ++b) now_totals.benefit[b] += p.benefit[b];
}

// The line of each second.
void Scheduler::report(Clock::time_point now) {
    char label[32];
    // The elapsed whole seconds, right-aligned in four places.
    std::snprintf(label, sizeof label, "[%4llds]",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - begin_).count()));
    print_totals(label, counts_.totals, cfg_.count, passing_);
    if (statuses_) {
        const StatusCounts& status = counts_.status;
        std::printf("       E %llu  F %llu Z %llu missing %llu\n", static_cast<unsigned long long>(status.alarms),
                    static_cast<unsigned long long>(status.inputs), static_cast<unsigned long long>(status.input_acks),
                    static_cast<unsigned long long>(status.input_missing));
    }
    next_report_ += std::chrono::seconds(1);
}

// The hold time after the last terminal started is over.
bool Scheduler::done(Clock::time_point now) const {
    // A hold of 0 never ends the run, which then waits for a signal. The hold counts from the last
    // launch, not from the start.
    return !launching_ && cfg_.hold_seconds > 0 &&
           now >= all_started_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(cfg_.hold_seconds));
}

// Closes every terminal and prints the final report; the exit status.
int Scheduler::finish() {
    // Passages still under way are counted before their terminals close.
    uint64_t outstanding = 0;
    for (const std::unique_ptr<Road>& road : roads_) outstanding += road->busy() ? 1 : 0;
    // The roads go before the terminals close.
    roads_.clear();
    // Every terminal is closed, including ones that never connected.
    for (size_t i = 0; i < cfg_.count; ++i) fleet_[i].close();
    for (size_t i = 0; i < peers_.size(); ++i) {
        if (auto level = peers_[i].biometric_level())
            std::fprintf(stderr, "%s: biometric level %u set\n", fleet_[i].options().address.c_str(),
                         static_cast<unsigned>(*level));
    }
    if (!cfg_.received_dir.empty()) write_received();
    const Totals& totals = counts_.totals;
    // Success needs no session ever lost, every terminal launched, and all connected and welcomed
    // at the last tick. One reconnect makes the status 1, even if it succeeded.
    const bool all_stayed = counts_.failures_seen == 0 && next_launch_ == cfg_.count &&
                            totals.connected == cfg_.count && totals.welcomed == cfg_.count;
    print_totals(all_stayed ? "final (all stayed connected):" : "final (NOT all stayed connected):", totals,
                 cfg_.count, passing_);
    if (passing_) print_passage_summary(outstanding);
    if (statuses_) {
        StatusCounts& status = counts_.status;
        uint64_t waiting = 0;
        // Inputs still waiting at the end are reported apart from the timed-out ones.
        for (const Track& k : tracks_) waiting += k.input_sent_at ? 1 : 0;
        std::printf("alarms E %llu (not answered)  inputs F %llu Z %llu missing %llu unanswered at the end %llu\n",
                    static_cast<unsigned long long>(status.alarms), static_cast<unsigned long long>(status.inputs),
                    static_cast<unsigned long long>(status.input_acks),
                    static_cast<unsigned long long>(status.input_missing), static_cast<unsigned long long>(waiting));
        print_latency("F->Z", std::move(status.to_ack));
    }
    return all_stayed ? 0 : 1;
}

// Each file received, as DIR/<address>-<sub>.bin.
void Scheduler::write_received() {
    // Only with answering on do peers exist, so --no-answer writes nothing.
    for (size_t i = 0; i < peers_.size(); ++i) {
        // Subs '0' to '9' and 'A' to 'G' are tried; subs with no blocks are skipped, and a file
        // that cannot be opened is passed over.
        for (char sub : std::string("0123456789ABCDEFG")) {
            tarvo::sim::ReceivedFile f = peers_[i].file(sub);
            if (f.blocks == 0) continue;
            const std::string path = cfg_.received_dir + "/" + fleet_[i].options().address + "-" + sub + ".bin";
            if (FILE* out = std::fopen(path.c_str(), "wb")) {
                std::fwrite(f.data.data(), 1, f.data.size(), out);
                std::fclose(out);
                std::fprintf(stderr, "%s: %u blocks of sub %c written to %s\n", fleet_[i].options().address.c_str(),
                             f.blocks, sub, path.c_str());
            }
        }
    }
}

// The latencies of the passages and what went missing.
void Scheduler::print_passage_summary(uint64_t outstanding) {
    const Totals& totals = counts_.totals;
    // The samples of all terminals are merged under each terminal's lock before sorting.
    std::vector<Clock::duration> to_reply, to_ack[kErrands];
    for (Passages& p : passages_) {
        std::lock_guard lk(p.mu);
        to_reply.insert(to_reply.end(), p.to_reply.begin(), p.to_reply.end());
        for (size_t e = 0; e < kErrands; ++e) {
            to_ack[e].insert(to_ack[e].end(), p.to_ack[e].begin(), p.to_ack[e].end());
        }
    }
    print_latency("V->Y", std::move(to_reply));
    print_latency("V->Z (whole road)", std::move(to_ack[slot(Errand::online)]));
    // Notice and offline latencies are printed only when such passages were sent.
    if (totals.counts[slot(Errand::notice)].sent) print_latency("I->J", std::move(to_ack[slot(Errand::notice)]));
    if (totals.counts[slot(Errand::offline)].sent) print_latency("O->Z", std::move(to_ack[slot(Errand::offline)]));
    uint64_t missing = 0;
    for (const ErrandCounts& c : totals.counts) missing += c.missing;
    std::printf("missing %llu  unanswered at the end %llu\n", static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(outstanding));
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    // A bad command line exits before any handler is installed or terminal started.
    if (int bad = parse(argc, argv, cfg)) return bad;
    // A zeroed sigaction leaves sa_flags at 0 and the mask empty.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // With SIGPIPE ignored, a write to a socket the server closed fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    // The Scheduler lives until run returns, with cfg still in scope.
    return Scheduler(cfg).run();
}

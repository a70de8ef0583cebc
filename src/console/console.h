// The operator console: a read-only status page and Prometheus metrics served
// over HTTP on a thread of its own (HTTPSTATUS in "Param.txt"; off by default).
// It reads the counters of core/metrics.h and the tables' atomic flags; the
// terminal threads and the main loop never wait for it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

// Starts the page when HTTPSTATUS is set. An address that cannot be used is
// logged and reported (event 119) and the server runs on without the page.
// True when the page is being served.
bool start_console();
void stop_console();

// "127.0.0.1:8365", "8365" (loopback), "0.0.0.0:8365", "[::1]:8365".
// False for anything else, or a port outside 1-65535.
bool parse_console_address(std::string_view setting, std::string& host, uint16_t& port);

// A connection string or URI with its password values replaced by "*****".
std::string mask_secrets(std::string_view conninfo);

// A JSON string literal (quotes included); bytes that are not valid UTF-8
// are taken as Latin-1.
std::string json_string(std::string_view text);

// What the page shows, as JSON; and the metrics in the Prometheus text format.
std::string status_json();
std::string metrics_text();

// The last minutes: passages and refusals per minute of the last
// kRecentMinutes minutes, and the terminals that went away in that time and
// have not come back. recent_reset sizes the slot table (at the console's
// start); the console's thread calls recent_sample once a second.
constexpr int kRecentMinutes = 60;
void recent_reset(int slots);
void recent_sample(int64_t now);
// {"first_minute":<Unix seconds of the oldest minute>,"passages":[...],
//  "refusals":[...],"gone":[{"slot","address","peer","gone_at"}...]},
// oldest minute first, the current minute last.
std::string recent_json(int64_t now);

// The page itself and its script.
extern const char* const kConsolePage;
extern const char* const kConsoleScript;

}  // namespace tarvo

// What the status page and /metrics show, built on the console's thread from
// the counters, the tables' atomic flags and the read-only settings.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/params.h"
#include "core/status_board.h"
#include "core/terminal.h"
#include "link/worker.h"
#include "oratcp/db.h"

namespace tarvo {

namespace {

// How many of the board's latest message lines each status.json carries.
constexpr size_t kPageMessageLines = 60;
// Stands in for a password value wherever mask_secrets finds one.
constexpr const char* kMask = "*****";

// Compares case-insensitively against exactly two names, so "Password" and "SSLPASSWORD" match and
// "pass" does not.
bool is_password_key(std::string_view key) {
    std::string k;
    for (char c : key) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k == "password" || k == "sslpassword";
}

// key=value pairs of a URI query ("a=1&password=x").
std::string mask_query(std::string_view q) {
    std::string out;
    size_t from = 0;
    // <= so that the text after the last '&', even when empty, is still handled as one pair.
    while (from <= q.size()) {
        size_t amp = q.find('&', from);
        if (amp == std::string_view::npos) amp = q.size();
        std::string_view pair = q.substr(from, amp - from);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && is_password_key(pair.substr(0, eq))) {
            out.append(pair.substr(0, eq + 1));
            out += kMask;
        } else {
            out.append(pair);
        }
        if (amp < q.size()) out += '&';
        from = amp + 1;
    }
    return out;
}

std::string mask_uri(std::string_view uri, size_t scheme_end) {
    std::string out(uri.substr(0, scheme_end + 3));
    std::string_view rest = uri.substr(scheme_end + 3);
    // The authority ends at the first '/', '?' or '#', or at the end of the text.
    size_t authority_end = rest.find_first_of("/?#");
    if (authority_end == std::string_view::npos) authority_end = rest.size();
    std::string_view authority = rest.substr(0, authority_end);
    // rfind so that an '@' inside the password stays in the masked part; the first ':' before it
    // ends the user name.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        size_t colon = userinfo.find(':');
        if (colon != std::string_view::npos) {
            out.append(userinfo.substr(0, colon + 1));
            out += kMask;
        } else {
            out.append(userinfo);
        }
        out.append(authority.substr(at));
    } else {
        out.append(authority);
    }
    rest = rest.substr(authority_end);
    size_t q = rest.find('?');
    if (q == std::string_view::npos) {
        out.append(rest);
        return out;
    }
    out.append(rest.substr(0, q + 1));
    std::string_view query = rest.substr(q + 1);
    // The fragment is kept out of the query masking and copied as it is.
    size_t hash = query.find('#');
    out += mask_query(query.substr(0, hash));
    if (hash != std::string_view::npos) out.append(query.substr(hash));
    return out;
}

// "host=h password='a b' dbname=d": each keyword's value, quoted or not.
std::string mask_keywords(std::string_view s) {
    // Copies whitespace and keys as they are and replaces only a password keyword's value, quoted
    // or not, so "host=h password='a b' dbname=d" becomes "host=h password=***** dbname=d"; spaces
    // around '=' are allowed and kept.
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) {
            out += s[i++];
            continue;
        }
        size_t key_start = i;
        while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        std::string_view key = s.substr(key_start, i - key_start);
        out.append(key);
        size_t j = i;
        while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        // A word with no '=' after it is copied alone; the loop goes on at the whitespace that
        // follows it.
        if (j >= s.size() || s[j] != '=') continue;
        out.append(s.substr(i, j + 1 - i));
        i = j + 1;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) out += s[i++];
        size_t value_start = i;
        if (i < s.size() && s[i] == '\'') {
            ++i;
            while (i < s.size() && s[i] != '\'') i += s[i] == '\\' && i + 1 < s.size() ? 2 : 1;
            if (i < s.size()) ++i;
        } else {
            while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        }
        if (is_password_key(key))
            out += kMask;
        else
            out.append(s.substr(value_start, i - value_start));
    }
    return out;
}

void append_number(std::string& out, uint64_t v) { out += std::to_string(v); }

// Relaxed: each counter is read on its own, so values read together may come from slightly
// different moments.
uint64_t load(const Counter& c) { return c.load(std::memory_order_relaxed); }

// Label values: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Writes the HELP and TYPE lines that open each metric family in the Prometheus text format.
void metric_head(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Writes "name value" or "name{labels} value"; the labels arrive already quoted and escaped.
void metric_line(std::string& out, const char* name, const std::string& labels, uint64_t value) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    append_number(out, value);
    out += '\n';
}

// Six fixed decimals: a 250 ms bound is written "0.250000".
std::string seconds_text(double v) {
    char b[40];
    std::snprintf(b, sizeof b, "%.6f", v);
    return b;
}

// Counts slots whose worker_active is 1, within the bounds of both the metric and slot tables, the
// same test status_json uses to pick its rows.
int connected_terminals() {
    int n = 0;
    for (int nt = 0; nt < g_metric_slots && nt < g_table_slots - 1; ++nt)
        if (g_slots[nt].worker_active.load(std::memory_order_relaxed) == 1) ++n;
    return n;
}

}  // namespace

// The pool's size once the console starts (the contexts exist by then); 0
// before, so nothing reads a context table that is not there.
int g_console_pool_size = 0;

namespace {

// Contexts are numbered from 1 up to the pool size, and only those in CTX_LENT count as in use;
// while the size is still 0 the loop does not run.
void pool_usage(int& total, int& in_use) {
    total = g_console_pool_size;
    in_use = 0;
    for (int i = 1; i <= total; ++i)
        if (db_context(i).state.load(std::memory_order_relaxed) == CTX_LENT) ++in_use;
}

// Two zero-padded digits each, then the letter: 3, 1, 7 and 'a' give "V.03.01.07a".
std::string version_text() {
    char v[32];
    std::snprintf(v, sizeof v, "V.%02d.%02d.%02d%c", kVersionMajor, kVersionMinor, kVersionPatch, kVersionLetter);
    return v;
}

}  // namespace

// Chooses by the text's form: "://" means a URI, any '=' means keyword pairs, and anything else is
// returned unchanged.
std::string mask_secrets(std::string_view conninfo) {
    size_t scheme_end = conninfo.find("://");
    if (scheme_end != std::string_view::npos) return mask_uri(conninfo, scheme_end);
    if (conninfo.find('=') != std::string_view::npos) return mask_keywords(conninfo);
    return std::string(conninfo);  // a service name
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence passes; any other byte is a Latin-1 character.
        size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        // Rejects overlong three-byte forms (E0 followed by less than A0) and UTF-16 surrogates
        // (ED followed by A0 or more).
        if (ok && len == 3) ok = !(c == 0xE0 && s[i + 1] < 0xA0) && !(c == 0xED && s[i + 1] >= 0xA0);
        // Rejects overlong four-byte forms and code points above U+10FFFF.
        if (ok && len == 4) ok = !(c == 0xF0 && s[i + 1] < 0x90) && !(c == 0xF4 && s[i + 1] >= 0x90);
        if (ok) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
            ++i;
        }
    }
    out += '"';
    return out;
}

// Builds the single object that /status.json returns and the page's script draws. Each value is
// read when the request arrives, without a common lock, so rows and counters may come from
// slightly different moments.
std::string status_json() {
    std::string j = "{";
    // Adds a comma before every field except the first, once j holds more than "{".
    auto field = [&j](const char* name, const std::string& value) {
        if (j.size() > 1) j += ',';
        j += '"';
        j += name;
        j += "\":";
        j += value;
    };
    auto num = [](int64_t v) { return std::to_string(v); };

    field("version", json_string(version_text()));
    field("build", json_string(__DATE__ " " __TIME__));
    field("started_at", num(g_metrics.started_at));
    field("now", num(metrics_now()));
    field("protocol", json_string("TCP/IP"));
    field("connected", num(connected_terminals()));
    field("max_terminals", num(g_settings.max_terminals));
    int contexts = 0, in_use = 0;
    pool_usage(contexts, in_use);
    field("db_contexts", num(contexts));
    field("db_contexts_in_use", num(in_use));
    field("db_consecutive_failures", num(db_fail_count.load(std::memory_order_relaxed)));

    std::string rows = "[";
    for (int nt = 0; nt < g_metric_slots && nt < g_table_slots - 1; ++nt) {
        // Only slots with a running worker get a row; terminals that went away appear in
        // recent.gone instead.
        if (g_slots[nt].worker_active.load(std::memory_order_relaxed) != 1) continue;
        TerminalMetrics& t = g_terminal_metrics[nt];
        char address[16], hello[32], peer[16];
        {
            std::lock_guard<std::mutex> g(t.identity);
            std::memcpy(address, t.address, sizeof address);
            std::memcpy(hello, t.hello, sizeof hello);
            std::memcpy(peer, t.peer, sizeof peer);
        }
        const bool ready = g_workers[nt].link_ready.load(std::memory_order_relaxed) != 0;
        const bool querying = t.decision_started_ns.load(std::memory_order_relaxed) != 0;
        const uint32_t action = t.last_action.load(std::memory_order_relaxed);
        const int decision = t.last_decision.load(std::memory_order_relaxed);
        uint64_t passages = 0;
        for (const Counter& c : t.passages) passages += load(c);
        uint64_t commands = 0;
        for (const Counter& c : t.commands) commands += load(c);
        std::string r = "{\"slot\":" + num(nt);
        r += ",\"address\":" + json_string(address);
        r += ",\"peer\":" + json_string(peer);
        r += ",\"hello\":" + json_string(hello);
        r += ",\"connected_at\":" + num(t.connected_at.load(std::memory_order_relaxed));
        // Not yet link_ready means logging on; a decision start time other than zero means a query
        // is being answered.
        r += ",\"state\":" + json_string(!ready ? "logging on" : querying ? "answering a query" : "ready");
        // The last message's action code as a single character, or an empty string while none has
        // been seen.
        r += ",\"last_message\":" + json_string(action ? std::string(1, static_cast<char>(action)) : "");
        r += ",\"last_message_at\":" + num(t.last_message_at.load(std::memory_order_relaxed));
        r += ",\"last_decision\":" + json_string(passage_outcome_name(decision));
        r += ",\"last_decision_at\":" + num(t.last_decision_at.load(std::memory_order_relaxed));
        r += ",\"passages\":" + std::to_string(passages);
        r += ",\"refusals\":" + std::to_string(load(t.passages[static_cast<int>(PassageOutcome::refused)]));
        r += ",\"commands\":" + std::to_string(commands);
        r += ",\"errors\":" + std::to_string(load(t.errors));
        r += ",\"frames_in\":" + std::to_string(load(t.frames_in));
        r += ",\"frames_out\":" + std::to_string(load(t.frames_out));
        r += "}";
        if (rows.size() > 1) rows += ',';
        rows += r;
    }
    rows += "]";
    field("terminals", rows);
    field("recent", recent_json(metrics_now()));

    std::string lines = "[";
    for (const std::string& l : board_last_messages(kPageMessageLines)) {
        if (lines.size() > 1) lines += ',';
        lines += json_string(l);
    }
    lines += "]";
    field("messages", lines);

    // The settings that matter; never a password (ACESSO is shown masked).
    const Settings& s = g_settings;
    // Sent as [key, value] pairs in this order; the script appends them to the About list.
    const std::pair<const char*, std::string> settings[] = {
        {"PORTATCP", num(s.portatcp)},
        {"NKELVOS", num(s.nkelvos)},
        {"NCONBD", num(s.nconbd)},
        {"NSEMAF", num(s.nsemaf)},
        {"TEMPOSEMAF", num(s.temposemaf)},
        {"ACESSO", mask_secrets(s.acesso)},
        {"DATABASE", s.database},
        {"USUARIO", s.usuario},
        {"CAUSU", s.causu},
        {"BLOQST", num(s.bloqst)},
        {"CMDHORA", num(s.cmdhora)},
        {"VALDH", num(s.valdh)},
        {"PENDNOVA", num(s.pendnova)},
        {"ALARME", num(s.alarme)},
        {"DIGAUTO", num(s.digauto)},
        {"CARGADIG", num(s.cargadig)},
        {"TEMPOANTID", num(s.tempoantid)},
        {"EVENTOS", num(s.eventos)},
        {"LOCALFILE", s.localfile},
        {"TEMPOPORTAT", num(s.tempoportat)},
        {"IP4DIG", s.ip4dig},
        {"PORTADIG", num(s.portadig)},
        {"IPSCA", s.ipsca},
        {"TEMPOSECUROS", num(s.temposecuros)},
        {"HTTPSTATUS", s.httpstatus},
    };
    std::string set = "[";
    for (const auto& [key, value] : settings) {
        if (set.size() > 1) set += ',';
        set += "[" + json_string(key) + "," + json_string(value) + "]";
    }
    set += "]";
    field("settings", set);
    j += "}";
    return j;
}

// Writes the Prometheus text exposition that /metrics serves, reading each counter with a relaxed
// load.
std::string metrics_text() {
    std::string out;
    // Only a starting capacity; the string grows past it if needed.
    out.reserve(8192);
    const Metrics& m = g_metrics;

    metric_head(out, "tarvo_process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.");
    metric_line(out, "tarvo_process_start_time_seconds", "", static_cast<uint64_t>(m.started_at));
    metric_head(out, "tarvo_terminals_connected", "gauge", "Terminals connected with a running worker.");
    metric_line(out, "tarvo_terminals_connected", "", static_cast<uint64_t>(connected_terminals()));
    metric_head(out, "tarvo_terminals_max", "gauge", "Terminals the server accepts (NKELVOS).");
    metric_line(out, "tarvo_terminals_max", "", static_cast<uint64_t>(g_settings.max_terminals));

    // When each connected terminal last sent a frame (its connection's start
    // before its first): a terminal that falls silent stands out.
    metric_head(out, "tarvo_terminal_last_frame_time_seconds", "gauge",
                "Time of the last frame from a connected terminal since the Unix epoch, by address.");
    for (int nt = 0; nt < g_metric_slots && nt < g_table_slots - 1; ++nt) {
        if (g_slots[nt].worker_active.load(std::memory_order_relaxed) != 1) continue;
        TerminalMetrics& t = g_terminal_metrics[nt];
        char address[16];
        {
            std::lock_guard<std::mutex> g(t.identity);
            std::memcpy(address, t.address, sizeof address);
        }
        const int64_t last = std::max(t.last_message_at.load(std::memory_order_relaxed),
                                      t.connected_at.load(std::memory_order_relaxed));
        metric_line(out, "tarvo_terminal_last_frame_time_seconds", "address=\"" + label(address) + "\"",
                    static_cast<uint64_t>(last));
    }

    metric_head(out, "tarvo_passages_total", "counter", "Passages recorded, by outcome.");
    for (int k = 0; k < kPassageOutcomes; ++k)
        metric_line(out, "tarvo_passages_total", std::string("outcome=\"") + passage_outcome_name(k) + "\"",
                    load(m.passages[k]));

    metric_head(out, "tarvo_decision_duration_seconds", "histogram",
                "Time from an online query to the reply sent to the terminal.");
    // The buckets count per interval, and the running sum turns them into cumulative le buckets.
    // Index kDecisionBuckets holds everything past the last bound, so the +Inf bucket and _count
    // both equal the total: counts 3, 2 and 1 give 3, 5 and 6, with a count of 6.
    uint64_t cumulative = 0;
    for (int b = 0; b <= kDecisionBuckets; ++b) {
        cumulative += load(m.decision_buckets[b]);
        std::string le = b < kDecisionBuckets ? seconds_text(kDecisionBucketMs[b] / 1000.0) : "+Inf";
        metric_line(out, "tarvo_decision_duration_seconds_bucket", "le=\"" + le + "\"", cumulative);
    }
    // Written directly because the sum is fractional: microseconds divided by 1e6.
    out += "tarvo_decision_duration_seconds_sum " +
           seconds_text(static_cast<double>(load(m.decision_sum_us)) / 1e6) + "\n";
    metric_line(out, "tarvo_decision_duration_seconds_count", "", cumulative);

    metric_head(out, "tarvo_db_calls_total", "counter", "Stored-function calls, by function.");
    // Failure lines gather in their own string and are appended after all the call lines, so each
    // family's lines stay together under their own HELP and TYPE.
    std::string failures;
    metric_head(failures, "tarvo_db_call_failures_total", "counter", "Stored-function calls that failed, by function.");
    for (const DbFunctionMetrics& row : m.db) {
        const char* name = row.name.load(std::memory_order_acquire);
        // A row with no name yet is unused and skipped.
        if (!name) continue;
        const std::string l = "function=\"" + label(name) + "\"";
        metric_line(out, "tarvo_db_calls_total", l, load(row.calls));
        metric_line(failures, "tarvo_db_call_failures_total", l, load(row.failures));
    }
    // The "other" row appears only once at least one such call has been counted.
    if (load(m.db_other_calls)) {
        metric_line(out, "tarvo_db_calls_total", "function=\"other\"", load(m.db_other_calls));
        metric_line(failures, "tarvo_db_call_failures_total", "function=\"other\"", load(m.db_other_failures));
    }
    out += failures;
    int contexts = 0, in_use = 0;
    pool_usage(contexts, in_use);
    metric_head(out, "tarvo_db_pool_contexts", "gauge", "Database contexts of the terminal pool.");
    metric_line(out, "tarvo_db_pool_contexts", "", static_cast<uint64_t>(contexts));
    metric_head(out, "tarvo_db_pool_contexts_in_use", "gauge", "Pool contexts lent to a call right now.");
    metric_line(out, "tarvo_db_pool_contexts_in_use", "", static_cast<uint64_t>(in_use));
    metric_head(out, "tarvo_db_consecutive_failures", "gauge",
                "Consecutive database failures (2 or more: calls are refused).");
    const int fails = db_fail_count.load(std::memory_order_relaxed);
    // A negative count is written as 0 instead of wrapping in the unsigned cast.
    metric_line(out, "tarvo_db_consecutive_failures", "", static_cast<uint64_t>(fails < 0 ? 0 : fails));

    metric_head(out, "tarvo_commands_total", "counter", "Terminal commands reported to the database, by outcome.");
    for (int k = 0; k < kCommandOutcomes; ++k)
        metric_line(out, "tarvo_commands_total", std::string("outcome=\"") + command_outcome_name(k) + "\"",
                    load(m.commands[k]));

    metric_head(out, "tarvo_frames_received_total", "counter", "Frames received from terminals.");
    metric_line(out, "tarvo_frames_received_total", "", load(m.frames_in));
    metric_head(out, "tarvo_frames_sent_total", "counter", "Frames sent to terminals.");
    metric_line(out, "tarvo_frames_sent_total", "", load(m.frames_out));
    metric_head(out, "tarvo_received_bytes_total", "counter", "Bytes of the frames received from terminals.");
    metric_line(out, "tarvo_received_bytes_total", "", load(m.bytes_in));
    metric_head(out, "tarvo_sent_bytes_total", "counter", "Bytes of the frames sent to terminals.");
    metric_line(out, "tarvo_sent_bytes_total", "", load(m.bytes_out));
    metric_head(out, "tarvo_frames_dropped_total", "counter", "Frames dropped, by reason.");
    for (int k = 0; k < kDropReasons; ++k)
        metric_line(out, "tarvo_frames_dropped_total", std::string("reason=\"") + drop_reason_name(k) + "\"",
                    load(m.dropped[k]));
    return out;
}

}  // namespace tarvo

/*
 * Pure rules for the message files, kept apart from file I/O: building and recognizing names from
 * a second of the day, finding the next local midnight, and choosing which old files to delete
 * from their sizes, write times and retention limits.
 */
#include "core/log_files.h"

#include <algorithm>
#include <cstdio>

namespace tarvo {

namespace {
constexpr int kSecondsPerDay = 86400;
constexpr std::string_view kPrefix = "MensTarvo";
constexpr std::string_view kSuffix = ".log";
}  // namespace

std::string message_file_name_at(int second_of_day) {
    // Folds any int into one day, negatives included: 86405 gives 000005 and -1 gives 235959.
    int s = second_of_day % kSecondsPerDay;
    if (s < 0) s += kSecondsPerDay;
    char name[32];
    std::snprintf(name, sizeof name, "MensTarvo%02d%02d%02d.log", s / 3600, s / 60 % 60, s % 60);
    return name;
}

bool is_message_file_name(std::string_view name) {
    // Only the shape is checked; the six digits are not range-checked, so 999999 also matches.
    if (name.size() != kPrefix.size() + 6 + kSuffix.size()) return false;
    if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(kPrefix.size() + 6) != kSuffix) return false;
    return std::all_of(name.begin() + kPrefix.size(), name.begin() + kPrefix.size() + 6,
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::time_t next_local_midnight(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    tm.tm_sec = 0;
    tm.tm_min = 0;
    tm.tm_hour = 0;
    tm.tm_mday += 1;
    tm.tm_isdst = -1;  // the next day's own daylight saving
    return std::mktime(&tm);
}

std::vector<std::string> message_files_to_remove(std::vector<MessageFileInfo> files, const std::string& current,
                                                 const RetentionLimits& limits, int64_t now_ns) {
    // The current file first, then newest to oldest (names break ties, so
    // the order does not depend on the directory's).
    std::sort(files.begin(), files.end(), [&current](const MessageFileInfo& a, const MessageFileInfo& b) {
        if ((a.name == current) != (b.name == current)) return a.name == current;
        if (a.mtime_ns != b.mtime_ns) return a.mtime_ns > b.mtime_ns;
        return a.name > b.name;
    });
    std::vector<std::string> remove;
    uint64_t total = 0;
    size_t count = 0;
    bool over = false;
    for (const MessageFileInfo& f : files) {
        total += f.size;
        ++count;
        // The current file still adds to the count and the total, so it uses up part of each limit
        // but is never removed.
        if (f.name == current) continue;
        // over stays set once true: with max_files 3 and current, A, B, C newest first, C brings
        // the count to 4, so C and every older file go, while age is judged file by file.
        over = over || (limits.max_files != 0 && count > limits.max_files) ||
               (limits.max_total_bytes != 0 && total > limits.max_total_bytes);
        const bool too_old = limits.max_age_ns != 0 && now_ns - f.mtime_ns > limits.max_age_ns;
        if (over || too_old) remove.push_back(f.name);
    }
    return remove;
}

}  // namespace tarvo

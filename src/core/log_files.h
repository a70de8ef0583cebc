// Names and retention of the message files: the rules, apart from the files.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// "MensTarvo" + HHMMSS + ".log" for a second of the day (taken modulo a day).
std::string message_file_name_at(int second_of_day);
// True for a name of that form.
bool is_message_file_name(std::string_view name);

// The local time at which the day after t begins.
std::time_t next_local_midnight(std::time_t t);

struct MessageFileInfo {
    std::string name;
    uint64_t size = 0;
    int64_t mtime_ns = 0;  // last write
};

// A limit of 0 is no limit.
struct RetentionLimits {
    uint64_t max_total_bytes = 0;
    int64_t max_age_ns = 0;
    size_t max_files = 0;
};

// The files to remove. From the newest (last written) to the oldest, a file
// is kept while it and the newer ones stay within the count and the total
// size and it is not older than the age limit; once one passes the count or
// the size, it and every older file go. The current file is always kept and
// counted first.
std::vector<std::string> message_files_to_remove(std::vector<MessageFileInfo> files, const std::string& current,
                                                 const RetentionLimits& limits, int64_t now_ns);

}  // namespace tarvo

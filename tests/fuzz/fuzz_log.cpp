// The message and event log of the fuzz targets: lines are formatted (so a
// bad argument still shows) and dropped, to keep every run fast and silent.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "session/command_record.h"

namespace tarvo {

namespace {
void format(const char* fmt, va_list ap) {
    char line[4096];
    std::vsnprintf(line, sizeof line, fmt, ap);
}
}  // namespace

void log_line(int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    format(fmt, ap);
    va_end(ap);
}

void log_error(int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    format(fmt, ap);
    va_end(ap);
}

void log_notice(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    format(fmt, ap);
    va_end(ap);
}

void report_event(int, int, const std::string&) {}

// The per-terminal command table stays empty: the work files of the command
// answers are looked up without a terminal's command state.
std::unique_ptr<CommandState[]> g_commands;

}  // namespace tarvo

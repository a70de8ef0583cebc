#include "platform/events.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace tarvo::platform {

namespace {

class SyslogSink : public EventSink {
public:
    void open(const std::string& source) {
        ident_ = source;  // openlog keeps the pointer
        openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
    }
    void report(int type, int, const std::string& text) override {
        int prio = type == 1 ? LOG_ERR : type == 2 ? LOG_WARNING : LOG_INFO;
        syslog(prio, "%s", text.c_str());
    }

private:
    std::string ident_;
};

// Appends "type text" lines to a file (the text starts with the event id); one write per event so that lines
// from several threads never interleave.
class FileSink : public EventSink {
public:
    explicit FileSink(const char* path) {
        fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    void report(int type, int, const std::string& text) override {
        if (fd_ < 0) return;
        std::string line = std::to_string(type) + " " + text + "\n";
        ssize_t n = ::write(fd_, line.data(), line.size());
        (void)n;
    }

private:
    int fd_ = -1;
};

std::mutex g_mutex;
SyslogSink g_syslog;
EventSink* g_override = nullptr;

// The capture file when TARVO_EVENT_LOG names one, syslog otherwise; chosen
// on first use so that events before start-up has named the source still go
// to the right place.
EventSink* default_sink() {
    static EventSink* sink = []() -> EventSink* {
        const char* capture = std::getenv("TARVO_EVENT_LOG");
        if (capture && *capture) return new FileSink(capture);
        return &g_syslog;
    }();
    return sink;
}

}  // namespace

void open_event_sink(const std::string& source) {
    std::lock_guard<std::mutex> g(g_mutex);
    if (default_sink() == &g_syslog) g_syslog.open(source);
}

void set_event_sink(EventSink* sink) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_override = sink;
}

void emit_event(int type, int id, const std::string& text) {
    EventSink* s;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        s = g_override ? g_override : default_sink();
    }
    s->report(type, id, text);
}

}  // namespace tarvo::platform

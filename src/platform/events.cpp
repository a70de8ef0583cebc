#include "platform/events.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tarvo::platform {

namespace {

// A syslog client of its own: one datagram per event in the traditional
// "<PRI>Mmm dd hh:mm:ss ident[pid]: text" form, facility daemon. Unlike
// syslog(3) it takes the ident with every report and can be pointed at
// another socket (TARVO_SYSLOG_SOCKET), so tests capture the real datagrams.
class SyslogSink : public EventSink {
public:
    SyslogSink() {
        const char* path = std::getenv("TARVO_SYSLOG_SOCKET");
        path_ = path && *path ? path : "/dev/log";
    }
    void report(const std::string& source, int type, int, const std::string& text) override {
        int severity = type == kEventError ? 3 : type == kEventWarning ? 4 : 6;  // err, warning, info
        int pri = 3 * 8 + severity;                        // facility daemon
        char stamp[32];
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
        // Appended piece by piece: GCC 12 at -O3 warns falsely on a chain of +.
        std::string msg;
        msg.reserve(64 + source.size() + text.size());
        msg.append("<").append(std::to_string(pri)).append(">").append(stamp).append(" ");
        msg.append(source).append("[").append(std::to_string(::getpid())).append("]: ").append(text);

        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path_.size() >= sizeof addr.sun_path) return;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        std::lock_guard<std::mutex> g(mutex_);
        if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        // Unconnected sends: a restarted syslog daemon is found again at once.
        if (::sendto(fd_, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                     sizeof addr) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    std::string path_;
    std::mutex mutex_;
    int fd_ = -1;
};

// Appends "type text" lines to a file (the text starts with the event id); one write per event so that lines
// from several threads never interleave.
class FileSink : public EventSink {
public:
    explicit FileSink(const char* path) {
        fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    void report(const std::string&, int type, int, const std::string& text) override {
        if (fd_ < 0) return;
        std::string line = std::to_string(type) + " " + text + "\n";
        ssize_t n = ::write(fd_, line.data(), line.size());
        (void)n;
    }

private:
    int fd_ = -1;
};

std::mutex g_mutex;
EventSink* g_override = nullptr;

// The capture file when TARVO_EVENT_LOG names one, the system log otherwise.
EventSink* default_sink() {
    static EventSink* sink = []() -> EventSink* {
        const char* capture = std::getenv("TARVO_EVENT_LOG");
        if (capture && *capture) return new FileSink(capture);
        return new SyslogSink;
    }();
    return sink;
}

}  // namespace

void set_event_sink(EventSink* sink) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_override = sink;
}

void emit_event(const std::string& source, int type, int id, const std::string& text) {
    EventSink* s;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        s = g_override ? g_override : default_sink();
    }
    s->report(source, type, id, text);
}

}  // namespace tarvo::platform

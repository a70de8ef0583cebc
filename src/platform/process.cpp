#include "platform/process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace tarvo::platform {

namespace {
thread_local const char* t_name = "WinMain";
void (*g_failure_reporter)(const char* name) = nullptr;

void report_failure(const char* name) {
    if (g_failure_reporter) g_failure_reporter(name);
}

void on_fatal_signal(int sig) {
    // The process is going down anyway: write the thread's name to the
    // message log as a failure, then end with the signal's code. The alarm
    // ends the process even if the crash left the log's lock held.
    alarm(2);
    report_failure(t_name);
    signal(sig, SIG_DFL);
    _exit(128 + sig);
}
}  // namespace

void set_failure_reporter(void (*reporter)(const char* name)) { g_failure_reporter = reporter; }
void set_thread_name(const char* name) { t_name = name; }
const char* thread_name() { return t_name; }

void run_guarded(const char* name, const std::function<void()>& body) {
    set_thread_name(name);
    try {
        body();
    } catch (...) {
        report_failure(name);
        _exit(1);
    }
}

void install_fatal_signal_handlers() {
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
        sigaction(sig, &sa, nullptr);
    }
    // A terminal that drops its connection must never kill the server.
    signal(SIGPIPE, SIG_IGN);
}

bool launcher_present() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path && *path;
}

bool notify_launcher(const char* state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    if (len >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    socklen_t alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    ssize_t n = sendto(fd, state, std::strlen(state), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&addr), alen);
    close(fd);
    return n >= 0;
}

}  // namespace tarvo::platform

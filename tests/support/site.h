// A working directory for the real tarvo binary: Param.txt, user.cfg, the
// events it reports (captured in events.log) and its message file.
#pragma once
#include <dirent.h>

#include <string>

#include "support/harness.h"

namespace tarvo::test {

struct Site {
    ScratchDir dir;
    Child tarvo;
    uint16_t port = free_port();
    // The simulated terminals announce addresses such as 10.0.0.15 from
    // loopback sources: the whole loopback network may (IPNAT). Empty: each
    // must announce its own source address.
    std::string nat_sources = "127.0.0.0/8";

    // Param.txt on the test cluster with a small table; extra lines are added at the end.
    void params(const std::string& extra = "") {
        write_file(dir.file("Param.txt"), "ACESSO=" + pg_uri() + "\nNKELVOS=10\nNCONBD=4\nPORTATCP=" +
                                              std::to_string(port) + "\n" +
                                              (nat_sources.empty() ? "" : "IPNAT=" + nat_sources + "\n") + extra);
    }
    void credentials(const std::string& terminal_pw = "PELKAR", const std::string& startup_pw = "VINDOR",
                     const std::string& startup_user = "CAUSU") {
        write_file(dir.file("user.cfg"),
                   passwd_entry(startup_user, startup_pw) + passwd_entry("YDJNLA32", terminal_pw));
    }
    void start() {
        if (!tarvo.start(TARVO_BIN, {}, dir.path, {"TARVO_EVENT_LOG=" + dir.file("events.log")}))
            throw std::runtime_error("cannot start tarvo");
    }
    // Events to the system log, sent to the datagram socket at syslog_socket.
    void start_with_syslog(const std::string& syslog_socket) {
        if (!tarvo.start(TARVO_BIN, {}, dir.path, {"TARVO_SYSLOG_SOCKET=" + syslog_socket}))
            throw std::runtime_error("cannot start tarvo");
    }
    // Params, credentials, start, and wait for the banner.
    bool start_running(const std::string& extra = "") {
        params(extra);
        credentials();
        start();
        // The listener opens right after the banner; the supervisors' first
        // lines come after it, so a terminal can connect once they are there.
        return wait_logged("===== Tarvo V.18.31.00  =====", std::chrono::seconds(20)) &&
               wait_logged("Setou timer_supervisao 601", std::chrono::seconds(20));
    }
    bool stop() {
        tarvo.signal(15);
        return tarvo.wait(std::chrono::seconds(30)) && tarvo.exit_code == 0;
    }

    std::string events() const { return read_file(dir.file("events.log")); }
    bool has_event(const std::string& text) const { return events().find(text) != std::string::npos; }
    size_t count_events(const std::string& text) const { return count(events(), text); }
    std::string message_file() const {
        std::string found = message_file_name();
        return found.empty() ? "" : read_file(dir.file(found));
    }
    std::string message_file_name() const {
        std::string found;
        if (DIR* d = opendir(dir.path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                // The newest file: its name is the start time.
                if (n.rfind("MensTarvo", 0) == 0 && n.size() == 19 && n.substr(15) == ".log" && n > found)
                    found = n;
            }
            closedir(d);
        }
        return found;
    }
    bool logged(const std::string& text) const { return message_file().find(text) != std::string::npos; }
    size_t count_logged(const std::string& text) const { return count(message_file(), text); }
    bool wait_logged(const std::string& text, std::chrono::milliseconds limit, size_t times = 1) const {
        return wait_until([&] { return count_logged(text) >= times; }, limit);
    }
    bool wait_event(const std::string& text, std::chrono::milliseconds limit, size_t times = 1) const {
        return wait_until([&] { return count_events(text) >= times; }, limit);
    }

    static size_t count(const std::string& hay, const std::string& needle) {
        size_t n = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
        return n;
    }
};

}  // namespace tarvo::test

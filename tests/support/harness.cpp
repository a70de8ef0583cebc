/*
 * Implements the shared test helpers: scratch directories, a reversible change of working
 * directory, file and hex utilities, access to the throwaway PostgreSQL cluster, test ports and
 * forked child processes. Every database helper reads TARVO_PG_DIR and throws when it is unset.
 * pg_admin and pg_query write their SQL to a file in a fresh ScratchDir and run psql on it with
 * ON_ERROR_STOP, so the exit status reflects the first failing statement. Child starts a binary
 * with fork and execv, and reaps it either in wait or with SIGKILL in the destructor.
 */
#include "support/harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvo::test {

ScratchDir::ScratchDir() {
    // mkdtemp replaces the six X's in place, so the template must be a writable array rather than
    // a pointer to a literal.
    char tmpl[] = "/tmp/tarvo-test.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

ScratchDir::~ScratchDir() {
    std::string cmd = "rm -rf '" + path + "'";
    // The shell's result is ignored, since a destructor has no way to report it.
    int rc = std::system(cmd.c_str());
    (void)rc;
}

bool WorkingDirectory::enter(const std::string& dir) {
    // Leaving first means enters do not nest: after enter(a) then enter(b), leave() goes back to
    // the directory before a, not to a.
    if (!leave()) return false;
    char here[4096];
    // getcwd returns its buffer only on success, and fails when the path does not fit the 4096
    // bytes.
    if (getcwd(here, sizeof here) != here) return false;
    before_ = here;
    if (chdir(dir.c_str()) != 0) return false;
    // Set only after chdir succeeds, so after a failed enter, leave() does nothing.
    inside_ = true;
    return true;
}

bool WorkingDirectory::leave() {
    if (!inside_) return true;
    // Cleared before chdir, so a failed return is not tried again by the destructor.
    inside_ = false;
    return chdir(before_.c_str()) == 0;
}

std::string hex(std::string_view bytes, std::string_view separator) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += separator;
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string hex(const uint8_t* bytes, size_t n, std::string_view separator) {
    return hex(std::string_view(reinterpret_cast<const char*>(bytes), n), separator);
}

std::vector<uint64_t> json_numbers(const std::string& json, const std::string& key) {
    std::vector<uint64_t> out;
    // Matches only when the array follows the colon directly, as in "ids":[1,2]; a blank after the
    // colon finds nothing.
    size_t at = json.find("\"" + key + "\":[");
    if (at == std::string::npos) return out;
    // find lands on the '[' of the matched pattern, and parsing starts just after it.
    std::istringstream in(json.substr(json.find('[', at) + 1));
    uint64_t v;
    // Each round reads a number and the character after it, and the number is kept only when both
    // reads succeed. For "[4,7]", 4 ',' continues and 7 ']' stops the loop, giving {4, 7}; "[]"
    // fails at once and gives nothing.
    char sep = ',';
    while (sep == ',' && in >> v >> sep) out.push_back(v);
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened reads as an empty string.
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    // trunc replaces earlier content, and binary keeps line ends byte for byte.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    // True for any kind of entry, directories included.
    return stat(path.c_str(), &st) == 0;
}

static std::string pg_dir() {
    const char* d = std::getenv("TARVO_PG_DIR");
    if (!d) throw std::runtime_error("TARVO_PG_DIR is not set: run the tests through ctest");
    return d;
}

// The database of this test run: TARVO_PG_DB when CTest gives each entry a
// copy of its own, the cluster's loaded database otherwise.
static std::string pg_database() {
    const char* db = std::getenv("TARVO_PG_DB");
    if (!db || !*db) return "";
    // The name is pasted into a shell command and a conninfo string, so nothing but letters,
    // digits and '_' is let through.
    for (const char* c = db; *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '_')
            throw std::runtime_error("TARVO_PG_DB must be letters, digits and '_'");
    return db;
}

std::string pg_conninfo() {
    // The cluster directory's conninfo file holds blank-separated key=value pairs; trailing line
    // ends are stripped.
    std::string s = read_file(pg_dir() + "/conninfo");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const std::string db = pg_database();
    if (db.empty()) return s;
    // Every pair except dbname is kept and this run's dbname is appended: "host=/h port=5
    // dbname=tarvo" with TARVO_PG_DB=t1 becomes "host=/h port=5 dbname=t1".
    std::istringstream in(s);
    std::string pair, out;
    while (in >> pair)
        if (pair.rfind("dbname=", 0) != 0) out += pair + " ";
    return out + "dbname=" + db;
}

// psql as the superuser against this run's database.
static std::string pg_psql() {
    const char* src = std::getenv("TARVO_SOURCE_DIR");
    // The script is looked up under the current directory when TARVO_SOURCE_DIR is unset.
    std::string cmd = std::string(src ? src : ".") + "/scripts/pgcluster.sh psql '" + pg_dir() + "'";
    const std::string db = pg_database();
    return db.empty() ? cmd : cmd + " -d " + db;
}

std::string pg_uri() {
    std::istringstream in(pg_conninfo());
    std::string pair, dbname = "tarvo", query;
    while (in >> pair) {
        auto eq = pair.find('=');
        if (eq == std::string::npos) continue;
        std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
        if (key == "dbname") {
            dbname = value;
        } else {
            query += (query.empty() ? "?" : "&") + key + "=" + value;
        }
    }
    return "postgresql:///" + dbname + query;
}

bool pg_admin(const std::string& sql) {
    ScratchDir d;
    write_file(d.file("q.sql"), sql);
    // Output and errors are discarded; only success is reported.
    std::string cmd = pg_psql() + " -q -v ON_ERROR_STOP=1 -f '" + d.file("q.sql") + "' >/dev/null 2>&1";
    // std::system returns the raw wait status, which is zero only when psql exited with 0.
    return std::system(cmd.c_str()) == 0;
}

bool pg_reload_procedures() {
    const char* src = std::getenv("TARVO_SOURCE_DIR");
    std::string cmd = pg_psql() + " -q -v ON_ERROR_STOP=1 -f '" + std::string(src ? src : ".") +
                      "/db/procedures.sql' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Whether a server could listen on port now (they bind with SO_REUSEADDR, so
// connections of an earlier server that linger in TIME_WAIT do not count).
static bool port_free(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The probe socket is closed at once, so the answer holds only for this moment.
    close(fd);
    return ok;
}

// The ports of TARVO_TEST_PORTS ("FIRST-LAST"), handed out in turn. CTest
// gives every entry a range of its own below the kernel's ephemeral ports, so
// no connection of a test running beside this one can take a port between
// free_port() and the bind of the server it is meant for. Run by hand,
// without it, the kernel picks a port.
uint16_t free_port() {
    // Shared by every call and thread, so calls hand out successive ports and wrap around the
    // range: with 40000-40003 and next at 5, the port is 40000 + 5 % 4 = 40001.
    static std::atomic<unsigned> next{0};
    unsigned first = 0, last = 0;
    if (const char* range = std::getenv("TARVO_TEST_PORTS")) {
        if (std::sscanf(range, "%u-%u", &first, &last) != 2 || first == 0 || last < first || last > 65535)
            throw std::runtime_error("TARVO_TEST_PORTS must be FIRST-LAST");
        // At most one pass over the range per call, last - first + 1 tries.
        for (unsigned tries = 0; tries <= last - first; ++tries) {
            const auto port = static_cast<uint16_t>(first + next++ % (last - first + 1));
            if (port_free(port)) return port;
        }
        throw std::runtime_error("every port of TARVO_TEST_PORTS is taken");
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel choose a free port, which getsockname reads back.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    close(fd);
    return ntohs(a.sin_port);
}

std::string pg_query(const std::string& sql) {
    ScratchDir d;
    write_file(d.file("q.sql"), sql);
    int status = -1;
    // -tA prints rows only, unaligned; errors go to q.err for the failure message below.
    std::string out = run_capture(pg_psql() + " -tA -q -v ON_ERROR_STOP=1 -f '" + d.file("q.sql") + "' 2>'" +
                                      d.file("q.err") + "'",
                                  &status);
    // A query that fails would read as "no row": the test fails instead.
    if (status != 0) ADD_FAILURE() << "pg_query failed (exit " << status << "): " << sql << "\n" << read_file(d.file("q.err"));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Trailing newlines are stripped, so a single value comes back bare.
    return out;
}

ClockReading pg_clock_reading(const std::string& hhmissddmmyy) {
    ClockReading r;
    for (char c : hhmissddmmyy)
        if (!std::isdigit(static_cast<unsigned char>(c))) return r;
    const std::string t = "to_timestamp('" + hhmissddmmyy + "', 'HH24MISSDDMMYY')";
    const std::string out =
        pg_query("SELECT round(abs(extract(epoch FROM " + t + " - now()))) || ' ' || extract(dow FROM " + t + ") + 1;");
    // Anything but two numbers resets the reading to "not a reading".
    if (std::sscanf(out.c_str(), "%ld %d", &r.gap_s, &r.weekday) != 2) r = ClockReading{};
    return r;
}

std::string run_capture(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    // A command ended by a signal reports -1, unlike Child::wait.
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

std::string passwd_entry(const std::string& user, const std::string& password) {
    // User and password are single-quoted for the shell. Errors are discarded, so a failing run
    // returns an empty string.
    return run_capture(std::string(TARVO_PASSWD_BIN) + " '" + user + "' '" + password + "' 2>/dev/null");
}

bool Child::start(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
                  const std::vector<std::string>& env) {
    pid = fork();
    if (pid < 0) return false;
    // The child leaves only through execv or _exit, so the parent's exit handlers never run in it.
    // Exit code 127 marks a failed chdir or exec.
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        // putenv keeps the pointer; the strings stay valid in the child's copy of memory until
        // execv replaces it.
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    // True once forked; a failed exec shows only as exit_code 127 after wait.
    return true;
}

bool Child::wait(std::chrono::milliseconds limit) {
    // No child, never started or already reaped, counts as ended.
    if (pid < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            // A death by signal reads as 128 plus the signal, so SIGKILL gives 137.
            exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // With pid -1, later wait, signal and destructor calls do nothing.
            pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // With a limit of 0 there is a single check, which is how running() works.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Child::signal(int sig) {
    // Only a positive pid, so kill never gets 0 or -1, which would signal a whole group of
    // processes.
    if (pid > 0) kill(pid, sig);
}

Child::~Child() {
    if (pid > 0) {
        // A child still running is killed and then reaped, so no zombie outlives the Child.
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
    }
}

}  // namespace tarvo::test

// Helpers shared by the tests: scratch directories and the working directory,
// the test database cluster, files, bytes in hexadecimal, and running the
// real binaries.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::test {

// A fresh directory under /tmp, removed by the destructor.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// Makes a directory the working directory until leave(), or at the latest
// the destructor, moves back to the one before. A fixture declares it after
// the ScratchDir it enters, so that it leaves before the directory goes.
class WorkingDirectory {
public:
    WorkingDirectory() = default;
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    ~WorkingDirectory() { leave(); }
    // False when the current directory cannot be read or dir not entered.
    bool enter(const std::string& dir);
    // False when the directory before cannot be entered again.
    bool leave();

private:
    std::string before_;
    bool inside_ = false;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);

// The throwaway cluster started for the test run (TARVO_PG_DIR), and in it the
// database TARVO_PG_DB when set (CTest gives each entry a copy of its own).
std::string pg_conninfo();
// The same as a URI, which has no blanks and so fits a Param.txt value.
std::string pg_uri();
// Runs SQL as the superuser in that database; true on success.
bool pg_admin(const std::string& sql);
// Loads db/procedures.sql again, which puts back every function a test
// replaced. psql reads the file where it lies, so that its \ir includes
// (db/procedures/) are found; true on success.
bool pg_reload_procedures();
// The result of a query as the superuser, unaligned, one row per line. A
// query that fails (an SQL error, no connection) fails the running test.
std::string pg_query(const std::string& sql);

// A clock reading "HHMISSDDMMYY" against the database's clock: how many
// seconds apart they are, and the weekday of its date as terminals count
// (1 Sunday to 7 Saturday). Tests compare within a window, so that a reading
// on one side of a minute, hour or day and now() on the other still match.
struct ClockReading {
    long gap_s = -1;  // -1: not a reading
    int weekday = 0;
    bool within(long seconds) const { return gap_s >= 0 && gap_s <= seconds; }
};
ClockReading pg_clock_reading(const std::string& hhmissddmmyy);

// A TCP port for a server of the test: free now, and taken by nothing else of
// the test run until that server binds it (see harness.cpp).
uint16_t free_port();

// Bytes as uppercase hexadecimal, two digits each, the separator between two
// bytes: hex("\x0A\xFF") is "0AFF", hex("\x0A\xFF", " ") is "0A FF".
std::string hex(std::string_view bytes, std::string_view separator = "");
std::string hex(const uint8_t* bytes, size_t n, std::string_view separator = "");

// Runs a command and returns its standard output; *status gets the exit status.
std::string run_capture(const std::string& command, int* status = nullptr);

// "USR=..\nSEN=..\n" for user.cfg, written by the real tarvo-passwd.
std::string passwd_entry(const std::string& user, const std::string& password);

// The numbers of a JSON array of unsigned numbers, "key":[1,2,3]; empty when
// the key has no such array.
std::vector<uint64_t> json_numbers(const std::string& json, const std::string& key);

// Polls until pred() holds or the time runs out.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit);

// A child process started in a working directory with extra environment.
struct Child {
    pid_t pid = -1;
    int exit_code = -1;
    bool start(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
               const std::vector<std::string>& env);
    // Waits up to limit for the child to end; false on time-out.
    bool wait(std::chrono::milliseconds limit);
    // Whether the child has not ended (an ended one is reaped).
    bool running() { return !wait(std::chrono::milliseconds(0)); }
    void signal(int sig);
    ~Child();
};

}  // namespace tarvo::test

#include "support/harness_impl.h"

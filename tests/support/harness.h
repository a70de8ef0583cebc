// Helpers shared by the tests: scratch directories, the test database cluster,
// files, and running the real binaries.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::test {

// A fresh directory under /tmp, removed by the destructor.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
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
// The result of a query as the superuser, unaligned, one row per line.
std::string pg_query(const std::string& sql);

// A TCP port that was free a moment ago on the loopback.
uint16_t free_port();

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
    void signal(int sig);
    ~Child();
};

}  // namespace tarvo::test

#include "support/harness_impl.h"

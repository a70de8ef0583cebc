// Message-log throughput: lines per second through log_line (file held open,
// one positioned write per line) against the open/seek/write/close per line
// that an exclusive-open design needs. Runs in a scratch directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/params.h"
#include "link/slots.h"

using Clock = std::chrono::steady_clock;

static double per_second(int lines, Clock::duration d) {
    return lines / std::chrono::duration<double>(d).count();
}

int main(int argc, char** argv) {
    int lines = argc > 1 ? std::atoi(argv[1]) : 200000;
    int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    char dir[] = "/tmp/tarvo-logbench.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    tarvo::reset_settings();
    tarvo::g_settings.eventos = 0;
    tarvo::init_terminal_tables(10);
    std::strcpy(tarvo::g_slots[3].terminal_address, "010.000.000.015");
    if (tarvo::create_message_file() < 0) return 1;

    auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([=] {
            for (int k = 0; k < lines / threads; ++k) tarvo::log_line(3, "Mensagem consulta Term %s - %d", "x", k);
        });
    for (auto& th : pool) th.join();
    auto held = Clock::now() - t0;

    // The same lines, opening and closing the file for each one.
    const char line[] = "_010.000.000.015Mensagem consulta Term x - 123456\r\n\x1a";
    t0 = Clock::now();
    for (int k = 0; k < lines; ++k) {
        int fd = open("reopen.log", O_RDWR | O_CREAT, 0644);
        struct stat st {};
        fstat(fd, &st);
        ssize_t n = pwrite(fd, line, sizeof line - 1, st.st_size > 0 ? st.st_size - 1 : 0);
        (void)n;
        close(fd);
    }
    auto reopen = Clock::now() - t0;
    std::printf("lines=%d threads=%d\n", lines, threads);
    std::printf("held open (log_line): %10.0f lines/s\n", per_second(lines, held));
    std::printf("open per line:        %10.0f lines/s\n", per_second(lines, reopen));
    tarvo::close_message_file();
    std::string cleanup = std::string("rm -rf ") + dir;
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

/*
 * These functions open, measure, read and close the work files that other programs leave in the
 * LOCALFILE directory. A name must first pass refused_work_name; checked_path then resolves it
 * with realpath and requires the result to lie inside the resolved directory. open_checked reopens
 * that path with O_NOFOLLOW and accepts only a regular file. open_work_file runs the open and the
 * size-to-count step under the kind's file lock with retries, and releases the lock before
 * returning, so later reads with read_work_file use pread at a position the caller keeps. The kind
 * tables hold the line and block sizes that work_file_count turns into counts.
 */
#include "commands/work_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands/command_states.h"
#include "core/log.h"
#include "core/params.h"
#include "platform/locks.h"

namespace tarvo {

// Lock 0, 14-byte lines whose 12-character items are the matriculas, one line read at a time.
const WorkFileKind kTemplateListKind = {0, 0, 14, 0, 14, 12};

namespace {

// The fields are sub, lock, line, lines per block, bytes read per block and item length. For
// example, kind '1' reads 17 lines of 14 bytes, or 238 bytes, per block; the binary kinds '9' and
// '0' have no lines.
constexpr WorkFileKind kBlockKinds[] = {
    {'1', 1, 14, 17, 238, 12}, {'2', 2, 14, 17, 238, 12}, {'4', 3, 20, 12, 240, 18},
    {'5', 4, 14, 17, 238, 12}, {'7', 5, 5, 48, 240, 3},   {'A', 6, 26, 9, 234, 24},
    {'B', 7, 8, 30, 240, 6},   {'C', 8, 61, 4, 244, 59},  {'D', 9, 5, 48, 240, 3},
    {'E', 10, 16, 50, 800, 14}, {'F', 11, 14, 17, 238, 12}, {'G', 12, 14, 17, 238, 12},
    {'9', 13, 0, 0, 1010, 0},  {'0', 14, 0, 0, 238, 0},
};
// The block-list layout of 'E' uses 80 three-byte lines, or 240 bytes, per block.
constexpr WorkFileKind kBlockListE = {'E', 10, 3, 80, 240, 1};

constexpr int kOpenAttempts = 10;

// LOCALFILE as a directory: its text, then "/" unless it ends with one.
std::string directory() {
    std::string dir = g_settings.localfile;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

// The real path of LOCALFILE + name when it is a regular file inside the
// directory (a symbolic link may point only there). Empty with the cause.
std::string checked_path(const std::string& name, std::string* cause) {
    if (g_settings.localfile.empty()) {
        *cause = "LOCALFILE nao configurado";
        return {};
    }
    if (const char* why = refused_work_name(name)) {
        *cause = why;
        return {};
    }
    const std::string path = directory() + name;
    char real_dir[PATH_MAX];
    char real_file[PATH_MAX];
    // The directory is resolved as well, so a LOCALFILE that is itself a symbolic link is compared
    // by its real path.
    if (!realpath(g_settings.localfile.c_str(), real_dir)) {
        *cause = std::string("diretorio LOCALFILE inacessivel: ") + std::strerror(errno);
        return {};
    }
    if (!realpath(path.c_str(), real_file)) {
        *cause = errno == ENOENT ? "File not found" : std::string("arquivo inacessivel: ") + std::strerror(errno);
        return {};
    }
    std::string inside(real_dir);
    // The trailing '/' keeps a sibling such as /data/work2 from counting as inside /data/work.
    if (inside.back() != '/') inside += '/';
    if (std::strncmp(real_file, inside.c_str(), inside.size()) != 0) {
        *cause = "nome aponta para fora de LOCALFILE";
        return {};
    }
    return real_file;
}

// Opens the checked path: no link followed any more, no FIFO or device read.
int open_checked(const std::string& real, long long* size, std::string* cause) {
    // O_NOFOLLOW refuses a link swapped in after realpath, and O_NONBLOCK keeps a FIFO from
    // blocking the open before fstat rejects it.
    int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        *cause = errno == ENOENT ? "File not found" : std::string("abertura falhou: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *cause = "nao e um arquivo comum";
        return -1;
    }
    *size = static_cast<long long>(st.st_size);
    return fd;
}

}  // namespace

const WorkFileKind* block_kind(char sub, bool block_lists) {
    // Only 'E' has two layouts; every other sub-code is found by a linear search of kBlockKinds.
    if (sub == 'E' && block_lists) return &kBlockListE;
    for (const WorkFileKind& k : kBlockKinds)
        if (k.sub == sub) return &k;
    return nullptr;
}

int work_file_count(const WorkFileKind& kind, long long size) {
    if (size < 0) return -1;
    long long count = 0;
    if (kind.sub == 0) {
        // For example, 140 bytes give 10 people, while 141 bytes give -1.
        if (size == 0 || size % kind.line != 0) return -1;
        count = size / kind.line;
    } else if (kind.line == 0) {
        // Binary kinds round up: 2000 bytes read 1010 at a time give 2 blocks.
        count = (size + kind.read_per_block - 1) / kind.read_per_block;
    } else {
        long long lines = size / kind.line;
        // A remainder of line - 2 counts as a last line without its CR LF, and any other remainder
        // is dropped. For example, kind '1' at 250 bytes has 17 lines plus 12 bytes, so 18 lines
        // and 2 blocks.
        if (size % kind.line == kind.line - 2) ++lines;
        count = (lines + kind.lines_per_block - 1) / kind.lines_per_block;
    }
    return count > kMaxBlocks ? -1 : static_cast<int>(count);
}

std::string work_file_name(const char* param15) {
    size_t n = 0;
    while (n < 15 && param15[n] != ' ' && param15[n] != '\0') ++n;
    return std::string(param15, n);
}

const char* refused_work_name(const std::string& name) {
    if (name.empty()) return "nome de arquivo vazio";
    if (name == "." || name == "..") return "nome de arquivo recusado (. ou ..)";
    for (unsigned char ch : name) {
        if (ch == '/' || ch == '\\') return "nome de arquivo recusado (separador de diretorio)";
        if (ch < 0x20 || ch == 0x7F) return "nome de arquivo recusado (caractere de controle)";
    }
    return nullptr;
}

int open_local_file(const std::string& name, long long* size, std::string* cause) {
    std::string real = checked_path(name, cause);
    if (real.empty()) return -1;
    return open_checked(real, size, cause);
}

int open_work_file(int nt, const WorkFileKind& kind, const std::string& name, int* count, std::string* cause) {
    *count = 0;
    std::string real = checked_path(name, cause);
    if (real.empty()) return -1;
    platform::FileLock lock(kind.mutex, g_settings.localfile);
    // Each attempt waits nt + 10 ms for the lock, for example 15 ms on terminal 5, for up to 10
    // attempts.
    const auto wait = std::chrono::milliseconds(nt + 10);
    long long size = 0;
    int fd = -1;
    bool locked = false;
    for (int attempt = 0; attempt < kOpenAttempts && fd < 0; ++attempt) {
        // An attempt that does not get the lock still counts toward the limit.
        if (!lock.try_lock_for(wait)) continue;
        locked = true;
        fd = open_checked(real, &size, cause);
        if (fd < 0) {
            lock.unlock();
            // A file that is not regular stops the retries; any other open failure releases the
            // lock and tries again.
            if (cause->rfind("nao e", 0) == 0) return -1;  // not a file: no use trying again
        }
    }
    if (fd < 0) {
        // If the lock was never taken, the cause is the lock. Otherwise it is the last open
        // failure.
        if (!locked) *cause = "arquivo bloqueado por outro programa (dMut" + std::to_string(kind.mutex) + ")";
        return -1;
    }
    if (size > kMaxWorkFileSize) {
        ::close(fd);
        lock.unlock();
        *cause = "arquivo grande demais (" + std::to_string(size) + " bytes)";
        return -1;
    }
    if (size == 0 && kind.sub == 0) {
        // An empty list of people does not open: an open failure, not a
        // list of the wrong size.
        ::close(fd);
        lock.unlock();
        *cause = "arquivo vazio";
        return -1;
    }
    int n = work_file_count(kind, size);
    // The lock covers only the opening and the measuring; the descriptor stays open after it is
    // released.
    lock.unlock();
    if (n < 0) {
        ::close(fd);
        *cause = kind.sub == 0 ? "tamanho nao e multiplo de 14 (" + std::to_string(size) + " bytes)"
                               : "blocos demais (" + std::to_string(size) + " bytes)";
        return -3;
    }
    *count = n;
    return fd;
}

int read_work_file(int fd, long long pos, uint8_t* dst, int size) {
    if (pos < 0) return -2;
    ssize_t n;
    do {
        // EINTR is retried. pread leaves the descriptor's offset alone, so only the position the
        // caller passes matters.
        n = ::pread(fd, dst, static_cast<size_t>(size), static_cast<off_t>(pos));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

void close_work_file(int nt) {
    if (!g_commands) return;
    CommandState& c = g_commands[nt];
    if (c.work_file < 0) return;
    // A close interrupted by EINTR is tried again, up to 100 times. Setting the descriptor to -1
    // afterwards makes a second call return at once.
    for (int i = 0; i < 100; ++i) {
        if (::close(c.work_file) == 0 || errno != EINTR) break;
    }
    c.work_file = -1;
}

}  // namespace tarvo

/*
 * Keeps every named in-process mutex in one process-wide map guarded by g_table_mutex, so each
 * name maps to a single NamedMutex that is never removed and whose pointer stays valid. FileLock
 * pairs the mutex "dMut"+index with an exclusive flock on a lock file in dir. try_lock_for takes
 * the mutex first, then polls the flock, and releases the mutex on any failure, so a caller ends
 * up holding both or neither. unlock releases them in the reverse order.
 */
#include "platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>

namespace tarvo::platform {

namespace {
std::mutex g_table_mutex;
std::map<std::string, std::unique_ptr<NamedMutex>>& table() {
    static std::map<std::string, std::unique_ptr<NamedMutex>> t;
    return t;
}
}  // namespace

NamedMutex* create_named_mutex(const std::string& name) {
    std::lock_guard<std::mutex> g(g_table_mutex);
    auto& t = table();
    auto it = t.find(name);
    // A repeated name returns the same object, so every FileLock of one index shares one mutex.
    if (it != t.end()) return it->second.get();
    auto m = std::make_unique<NamedMutex>(name);
    NamedMutex* p = m.get();
    t.emplace(name, std::move(m));
    return p;
}

NamedMutex* find_named_mutex(const std::string& name) {
    std::lock_guard<std::mutex> g(g_table_mutex);
    auto it = table().find(name);
    return it == table().end() ? nullptr : it->second.get();
}

FileLock::FileLock(int index, std::string dir)
    : mutex_(create_named_mutex("dMut" + std::to_string(index))) {
    // An empty dir becomes "./"; for example, index 3 then gives "./.dMut3.lock".
    if (dir.empty()) dir.push_back('.');  // not = ".": GCC 12 -O3 misreads it as an overlapping copy
    if (dir.back() != '/') dir += '/';
    path_ = dir + ".dMut" + std::to_string(index) + ".lock";
}

FileLock::~FileLock() {
    if (fd_ >= 0) unlock();
}

bool FileLock::try_lock_for(std::chrono::milliseconds ms) {
    auto deadline = std::chrono::steady_clock::now() + ms;
    // The mutex wait may use all of ms; the flock is still tried once before the shared deadline
    // is checked.
    if (!mutex_ || !mutex_->try_lock_for(ms)) return false;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        mutex_->unlock();
        return false;
    }
    // Another program holds the file: look again every 10 ms until the deadline.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd_);
            fd_ = -1;
            mutex_->unlock();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void FileLock::unlock() {
    // Without fd_ the mutex is not held, so a second unlock or the destructor does nothing.
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    mutex_->unlock();
}

}  // namespace tarvo::platform

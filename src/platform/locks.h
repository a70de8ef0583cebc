// Named in-process mutexes with timed try-lock, kept in one table by name
// ("hMut1", "gMut1", "sMut0", ...), and the work-file locks "dMut0".."dMut19",
// which also take an advisory flock on LOCALFILE/.dMutN.lock so that the
// programs writing those files can take the same lock.
#pragma once
#include <chrono>
#include <mutex>
#include <string>

namespace tarvo::platform {

class NamedMutex {
public:
    explicit NamedMutex(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    bool try_lock_for(std::chrono::milliseconds ms) {
#if defined(__SANITIZE_THREAD__)
        // GCC 12's ThreadSanitizer does not see pthread_mutex_clocklock, which
        // try_lock_for waits with; the wall-clock wait it does see stands in.
        return m_.try_lock_until(std::chrono::system_clock::now() + ms);
#else
        return m_.try_lock_for(ms);
#endif
    }
    bool try_lock() { return m_.try_lock(); }
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }

private:
    std::string name_;
    std::timed_mutex m_;
};

// Creates (or returns the existing) mutex of that name; nullptr on failure.
NamedMutex* create_named_mutex(const std::string& name);
// The mutex of that name, nullptr when it was never created.
NamedMutex* find_named_mutex(const std::string& name);

// A work-file lock: the in-process mutex "dMut"+i and a flock on
// dir/.dMut<i>.lock, both held until unlock.
class FileLock {
public:
    FileLock(int index, std::string dir);
    ~FileLock();
    // Waits at most ms for both locks. False when they could not be had.
    bool try_lock_for(std::chrono::milliseconds ms);
    void unlock();
    const std::string& path() const { return path_; }

private:
    NamedMutex* mutex_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace tarvo::platform

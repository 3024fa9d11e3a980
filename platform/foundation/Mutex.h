// A mutex that clang's thread-safety analysis knows (-Wthread-safety): state marked
// GUARDED_BY(mutex) may be touched only with that mutex held, and a function marked
// REQUIRES(mutex) only called so. libstdc++'s std::mutex carries no such marks. Other compilers
// see plain std::mutex and std::condition_variable_any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MULLWICK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MULLWICK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MULLWICK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MULLWICK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MULLWICK_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) MULLWICK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MULLWICK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MULLWICK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MULLWICK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope; may let go of it for a while and take it again.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }
    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

  private:
    Mutex& mutex_;
    bool held_ = true;
};

// Waits on a Mutex that the caller holds; the mutex is let go while waiting and held again on
// return, as std::condition_variable does with its own.
class ConditionVariable {
  public:
    void notifyAll() { condition_.notify_all(); }
    void wait(Mutex& mutex) REQUIRES(mutex) { condition_.wait(mutex); }
    // False once the deadline has passed.
    template <typename Clock, typename Duration>
    bool waitUntil(Mutex& mutex, std::chrono::time_point<Clock, Duration> deadline)
        REQUIRES(mutex) {
        return condition_.wait_until(mutex, deadline) == std::cv_status::no_timeout;
    }

  private:
    std::condition_variable_any condition_;
};

// A field shared between threads (the control queue and the IO cycle, a stream's thread and the
// loop's): one word, always loaded and stored whole, with no ordering against other fields. It
// has no conversions and no assignment, so every access says what it is: load() or store().
#pragma once

#include <atomic>

template <typename T>
class Relaxed {
  public:
    static_assert(std::atomic<T>::is_always_lock_free, "a shared field must be lock-free");

    constexpr Relaxed(T value = T()) : value_(value) {}
    Relaxed(const Relaxed&) = delete;
    Relaxed& operator=(const Relaxed&) = delete;

    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T value) { value_.store(value, std::memory_order_relaxed); }

  private:
    std::atomic<T> value_;
};

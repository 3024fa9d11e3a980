// The simulator's IO thread: runs one cycle after another, each due a whole number of periods
// after the one before, so the cycles keep time however long a cycle takes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/foundation/Mutex.h"

class SimClockThread {
  public:
    // Given when the thread started, runs one cycle and says how many seconds until the next.
    using Cycle = std::function<double(std::chrono::steady_clock::time_point start)>;

    SimClockThread() = default;
    ~SimClockThread() { stop(); }
    SimClockThread(const SimClockThread&) = delete;
    SimClockThread& operator=(const SimClockThread&) = delete;

    // Starts the thread unless it runs or was stopped.
    void start(Cycle cycle) EXCLUDES(mutex_);
    // Returns once no cycle runs and none will; safe to call more than once. Called from a cycle
    // itself (a process ending from the IO thread), the loop ends when that cycle returns.
    void stop() EXCLUDES(mutex_);

  private:
    void run(const Cycle& cycle) EXCLUDES(mutex_);

    Mutex mutex_;
    ConditionVariable wake_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread thread_ GUARDED_BY(mutex_);
};

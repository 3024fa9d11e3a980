// A thread of its own that brings a lost or missing server back while nobody asks anything, and
// lets parked and let-go streams go at their deadlines. It sleeps while the server is there and
// no deadline is set: a thread that wakes costs more than its look.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "platform/foundation/Mutex.h"

class Watcher {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // How long a lost or missing server waits before the next try.
    static constexpr std::chrono::seconds RETRY{2};
    struct Hooks {
        // Whether the server is there, as the watcher starts.
        std::function<bool()> serverUp;
        // Called without the watcher's mutex when the server is away or was lost, or a deadline
        // passed: flush says the parked streams' deadline did, drained the let-go streams'. Says
        // whether the server is there afterwards.
        std::function<bool(bool flush, bool drained)> visit;
    };
    Watcher() = default;
    ~Watcher() { stop(); }
    // What is told before the start is seen at once.
    void start(Hooks hooks);
    // Returns once the thread has ended; what is told afterwards is kept and not acted on.
    void stop() EXCLUDES(mutex_);
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // The connection is gone (taken down or lost): wakes the watcher to bring the server back.
    void serverLost() EXCLUDES(mutex_);
    // When the parked streams are due, or none are parked.
    void parkedUntil(std::optional<TimePoint> due) EXCLUDES(mutex_);
    // When the oldest let-go streams are due, or none are left. keepEarlier: new ones were let
    // go, due no earlier than those already waiting.
    void drainedAt(std::optional<TimePoint> due, bool keepEarlier = false) EXCLUDES(mutex_);

  private:
    void run() EXCLUDES(mutex_);

    Hooks hooks_;
    Mutex mutex_;
    ConditionVariable wake_;
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool serverLost_ GUARDED_BY(mutex_) = false;
    std::optional<TimePoint> parkedUntil_ GUARDED_BY(mutex_);
    std::optional<TimePoint> drainedAt_ GUARDED_BY(mutex_);
    std::thread thread_;
};

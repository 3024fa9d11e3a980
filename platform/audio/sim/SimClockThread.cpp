#include "platform/audio/sim/SimClockThread.h"

#include <pthread.h>

void SimClockThread::start(Cycle cycle) {
    MutexLock lock(mutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this, cycle = std::move(cycle)] { run(cycle); });
    pthread_setname_np(thread_.native_handle(), "mullwick.sim");
}

void SimClockThread::run(const Cycle& cycle) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point deadline = start;
    for (;;) {
        const double period = cycle(start);
        const auto step =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
        deadline += step;
        // After a long stall (a debugger, a suspended machine) start afresh instead of playing
        // the missed cycles in a burst.
        const Clock::time_point now = Clock::now();
        if (now - deadline > 8 * step) deadline = now;
        MutexLock lock(mutex_);
        while (!stopping_ && wake_.waitUntil(mutex_, deadline)) {
        }
        if (stopping_) return;
    }
}

void SimClockThread::stop() {
    std::thread thread;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
            return;
        }
        thread = std::move(thread_);
    }
    wake_.notifyAll();
    if (thread.joinable()) thread.join();
}

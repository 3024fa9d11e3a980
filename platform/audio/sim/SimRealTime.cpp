// The IO thread: one cycle per 512 frames of the default device, each due a whole number of
// periods after the one before, so the cycles keep time however long a cycle takes.
#include <pthread.h>

#include <chrono>

#include "platform/audio/sim/SimAudioSystem.h"

void SimAudioSystem::startRealTime() {
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable() || stopping_) return;
    thread_ = std::thread([this] { realTimeLoop(); });
    pthread_setname_np(thread_.native_handle(), "mullwick.sim");
}

void SimAudioSystem::realTimeLoop() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point deadline = start;
    for (;;) {
        const double period = locked([&] {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            worldTime_ = std::max(worldTime_, elapsed);
            applyDue();
            runCycle();
            return kSimCycleFrames / simCycleRate(defaultRate());
        });
        const auto step =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period));
        deadline += step;
        // After a long stall (a debugger, a suspended machine) start afresh instead of playing
        // the missed cycles in a burst.
        const Clock::time_point now = Clock::now();
        if (now - deadline > 8 * step) deadline = now;
        std::unique_lock<std::mutex> lock(threadMutex_);
        if (threadWake_.wait_until(lock, deadline, [&] { return stopping_; })) return;
    }
}

void SimAudioSystem::stopRealTime() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        stopping_ = true;
        // Ending the process from the IO thread itself: the loop ends when this cycle returns.
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
            return;
        }
        thread = std::move(thread_);
    }
    threadWake_.notify_all();
    if (thread.joinable()) thread.join();
}

void SimAudioSystem::shutdown() {
    stopRealTime();
    std::lock_guard<std::mutex> lock(mutex_);
    wav_.close();
}

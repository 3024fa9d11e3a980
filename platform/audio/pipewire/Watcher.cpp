#include "platform/audio/pipewire/Watcher.h"

#include <algorithm>
#include <utility>

void Watcher::start(Hooks hooks) {
    hooks_ = std::move(hooks);
    thread_ = std::thread([this] { run(); });
}

void Watcher::stop() {
    if (!thread_.joinable()) return;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notifyAll();
    thread_.join();
}

void Watcher::serverLost() {
    MutexLock lock(mutex_);
    serverLost_ = true;
    wake_.notifyAll();
}

void Watcher::parkedUntil(std::optional<TimePoint> due) {
    MutexLock lock(mutex_);
    parkedUntil_ = due;
    // Woken early when a deadline is set, to wait for it instead.
    if (due) wake_.notifyAll();
}

void Watcher::drainedAt(std::optional<TimePoint> due, bool keepEarlier) {
    MutexLock lock(mutex_);
    if (!keepEarlier || !drainedAt_) drainedAt_ = due;
    if (keepEarlier) wake_.notifyAll();
}

void Watcher::run() {
    bool serverUp = hooks_.serverUp();
    MutexLock lock(mutex_);
    while (!stopping_) {
        std::optional<TimePoint> deadline;
        if (!serverUp) deadline = std::chrono::steady_clock::now() + RETRY;
        for (const auto& due : {parkedUntil_, drainedAt_})
            if (due) deadline = deadline ? std::min(*deadline, *due) : *due;
        if (!serverLost_) {
            if (deadline)
                wake_.waitUntil(mutex_, *deadline);
            else
                wake_.wait(mutex_);
        }
        if (stopping_) break;
        const bool lost = std::exchange(serverLost_, false);
        const auto now = std::chrono::steady_clock::now();
        const bool flush = parkedUntil_ && now >= *parkedUntil_;
        const bool drained = drainedAt_ && now >= *drainedAt_;
        if (serverUp && !lost && !flush && !drained) continue;
        lock.unlock();
        serverUp = hooks_.visit(flush, drained);
        lock.lock();
    }
}

#include "platform/dispatch/Dispatch.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace {

bool later(const auto& a, const auto& b) { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }

}  // namespace

DispatchQueue::DispatchQueue(std::string label, QualityOfService qos)
    : label_(std::move(label)), qos_(qos) {}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DispatchQueue::async(Work work) { submit(Clock::now(), std::move(work)); }

void DispatchQueue::after(double seconds, Work work) {
    const auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0, seconds)));
    submit(Clock::now() + delay, std::move(work));
}

void DispatchQueue::sync(const Work& work) {
    std::mutex doneMutex;
    std::condition_variable doneWake;
    bool done = false;
    async([&] {
        work();
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneWake.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneWake.wait(lock, [&] { return done; });
}

void DispatchQueue::submit(Clock::time_point due, Work work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) {
            // The thread's first step takes the lock, so it is named before it runs.
            thread_ = std::thread([this] { run(); });
            // Thread names are limited to 15 characters; the tail of the label is the telling part.
            std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
            pthread_setname_np(thread_.native_handle(), name.c_str());
        }
        items_.push_back(Item{due, nextSeq_++, std::move(work)});
        std::push_heap(items_.begin(), items_.end(), later<Item, Item>);
    }
    wake_.notify_all();
}

void DispatchQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (closing_) return;
        if (items_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto due = items_.front().due;
        if (Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        std::pop_heap(items_.begin(), items_.end(), later<Item, Item>);
        Work work = std::move(items_.back().work);
        items_.pop_back();
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
    }
}

struct DispatchTimer::State {
    explicit State(DispatchQueue& q) : queue(q) {}
    DispatchQueue& queue;
    std::chrono::steady_clock::duration start{};
    std::chrono::steady_clock::duration interval{};
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
};

DispatchTimer::DispatchTimer(DispatchQueue& queue, double start, double interval,
                             std::function<void()> handler)
    : state_(std::make_shared<State>(queue)) {
    using Duration = std::chrono::steady_clock::duration;
    state_->start = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(start));
    state_->interval =
        std::chrono::duration_cast<Duration>(std::chrono::duration<double>(interval));
    state_->handler = std::move(handler);
}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::resume() { schedule(state_, std::chrono::steady_clock::now() + state_->start); }

void DispatchTimer::cancel() { state_->cancelled = true; }

// Each tick is due a whole number of intervals after the first, so ticks do not drift however long
// a handler or the queue keeps them waiting.
void DispatchTimer::schedule(const std::shared_ptr<State>& state,
                             std::chrono::steady_clock::time_point due) {
    const double seconds =
        std::chrono::duration<double>(due - std::chrono::steady_clock::now()).count();
    state->queue.after(seconds, [state, due] {
        if (state->cancelled) return;
        state->handler();
        auto next = due + state->interval;
        const auto now = std::chrono::steady_clock::now();
        while (next <= now && state->interval.count() > 0) next += state->interval;
        schedule(state, next);
    });
}

void dispatchMain() {
    for (;;) pause();
}

// Serial queues: the order work runs in, delayed work, repeating timers and waiting with sync.
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Work records its name here; tests wait for a number of entries.
class Log {
  public:
    void add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return entries_.size() >= n; });
    }
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// The thread the queue runs its work on.
std::thread::id threadOf(DispatchQueue& queue) {
    std::thread::id id;
    queue.sync([&] { id = std::this_thread::get_id(); });
    return id;
}

// How many threads of this process carry the name.
int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

}  // namespace

TEST(Dispatch, AQueueStartsItsThreadWithItsFirstWork) {
    DispatchQueue queue("test.idle");
    EXPECT_EQ(threadsNamed("test.idle"), 0);
    EXPECT_NE(threadOf(queue), std::this_thread::get_id());
    EXPECT_EQ(threadsNamed("test.idle"), 1);
    queue.sync([] {});
    EXPECT_EQ(threadsNamed("test.idle"), 1) << "one thread for all its work";
}

TEST(Dispatch, AsyncWorkRunsInSubmissionOrderOneAtATimeOnTheQueue) {
    DispatchQueue queue("test.order");
    const std::thread::id queueThread = threadOf(queue);
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false}, offQueue{false};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            if (++running > 1) overlapped = true;
            if (std::this_thread::get_id() != queueThread) offQueue = true;
            order.push_back(i);
            --running;
        });
    }
    queue.sync([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[size_t(i)], i);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(offQueue);
    EXPECT_NE(queueThread, std::this_thread::get_id());
}

TEST(Dispatch, DelayedWorkRunsWhenDueBetweenOtherWork) {
    DispatchQueue queue("test.after");
    Log log;
    queue.after(0.15, [&] { log.add("late"); });
    queue.after(0.05, [&] { log.add("soon"); });
    queue.async([&] { log.add("now"); });
    queue.after(-1.0, [&] { log.add("past"); });  // a delay in the past is no delay
    queue.after(0.15, [&] { log.add("late too"); });
    ASSERT_TRUE(log.waitFor(5));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"now", "past", "soon", "late", "late too"}));
}

TEST(Dispatch, DelayedWorkDoesNotHoldBackLaterAsyncWork) {
    DispatchQueue queue("test.hold");
    Log log;
    queue.after(5.0, [&] { log.add("far"); });
    queue.async([&] { log.add("now"); });
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"now"}));
}

TEST(Dispatch, SyncRunsAfterEarlierWorkAndWaitsForItsOwn) {
    DispatchQueue queue("test.sync");
    std::vector<std::string> order;
    queue.async([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        order.push_back("async");
    });
    std::thread::id asyncThread, syncThread;
    queue.async([&] { asyncThread = std::this_thread::get_id(); });
    queue.sync([&] {
        syncThread = std::this_thread::get_id();
        order.push_back("sync");
    });
    // sync has returned, so its work has run.
    EXPECT_EQ(order, (std::vector<std::string>{"async", "sync"}));
    EXPECT_EQ(syncThread, asyncThread) << "sync work runs on the queue's thread";
    EXPECT_NE(syncThread, std::this_thread::get_id());
}

TEST(Dispatch, TimerRepeatsOnItsQueueUntilCancelled) {
    DispatchQueue queue("test.timer");
    const std::thread::id queueThread = threadOf(queue);
    std::atomic<int> ticks{0};
    std::atomic<bool> offQueue{false};
    DispatchTimer timer(queue, 0.01, 0.01, [&] {
        if (std::this_thread::get_id() != queueThread) offQueue = true;
        ++ticks;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ticks, 0) << "nothing before resume";
    timer.resume();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ticks < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(ticks, 5);
    timer.cancel();
    queue.sync([] {});
    const int atCancel = ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queue.sync([] {});
    EXPECT_EQ(ticks, atCancel);
    EXPECT_FALSE(offQueue);
}

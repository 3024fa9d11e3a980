// Serial queues, delayed work, repeating timers and parking the main thread.
// Work submitted to a queue runs one item at a time on the queue's own thread, in the order it
// falls due; items due at the same moment run in submission order. A queue starts its thread with
// its first work, so a queue that is never given any costs no thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Recorded with the queue for whoever asks; no platform of ours schedules threads by it.
enum class QualityOfService { unspecified, userInteractive };

class DispatchQueue {
  public:
    using Work = std::function<void()>;

    explicit DispatchQueue(std::string label, QualityOfService qos = QualityOfService::unspecified);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }
    QualityOfService qualityOfService() const { return qos_; }

    void async(Work work);
    void after(double seconds, Work work);
    // Runs work on the queue and waits for it. Never call it from the queue itself.
    void sync(const Work& work);

  private:
    using Clock = std::chrono::steady_clock;
    struct Item {
        Clock::time_point due;
        uint64_t seq;
        Work work;
    };
    void submit(Clock::time_point due, Work work);
    void run();

    std::string label_;
    QualityOfService qos_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Item> items_;  // a heap ordered by (due, seq)
    uint64_t nextSeq_ = 0;
    bool closing_ = false;
    std::thread thread_;  // started by the first submit
};

// A repeating timer on a queue: first due `start` seconds after resume(), then every `interval`.
class DispatchTimer {
  public:
    DispatchTimer(DispatchQueue& queue, double start, double interval,
                  std::function<void()> handler);
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    void resume();
    void cancel();

  private:
    struct State;
    static void schedule(const std::shared_ptr<State>& state,
                         std::chrono::steady_clock::time_point due);
    std::shared_ptr<State> state_;
};

// Hands the calling thread over for good; it never returns.
[[noreturn]] void dispatchMain();

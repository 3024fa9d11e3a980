// The watcher's thread, against hooks that note each visit: what wakes it, and what it is told
// to do. No server is needed: the hooks stand in for the session.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/audio/pipewire/Watcher.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: a visit is an event, and a loaded machine under sanitizers may be slow to deliver it.
constexpr auto EVENT_WAIT = 30s;

struct Visit {
    bool flush = false;
    bool drained = false;
};

class WatcherProbe {
  public:
    explicit WatcherProbe(bool serverUp) : serverUp_(serverUp) {
        watcher.start({[this] { return up(); },
                       [this](bool flush, bool drained) {
                           std::lock_guard<std::mutex> lock(mutex_);
                           if (!visit_) visit_ = Visit{flush, drained};
                           wake_.notify_all();
                           return serverUp_;
                       }});
    }
    ~WatcherProbe() { watcher.stop(); }

    // The first visit since the start, once it came.
    std::optional<Visit> firstVisit() {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, EVENT_WAIT, [this] { return visit_.has_value(); });
        return visit_;
    }

    Watcher watcher;

  private:
    bool up() {
        std::lock_guard<std::mutex> lock(mutex_);
        return serverUp_;
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    bool serverUp_;
    std::optional<Visit> visit_;
};

struct Case {
    const char* name;
    bool serverUp;
    std::function<void(Watcher&)> tell;
    Visit expected;
};

TEST(PipeWireWatcher, WakesForWhatItIsToldAndSaysWhich) {
    const Case cases[] = {
        {"a lost connection is looked at once",
         true,
         [](Watcher& w) { w.serverLost(); },
         {false, false}},
        {"a missing server is tried again by itself", false, [](Watcher&) {}, {false, false}},
        {"parked streams are flushed at their deadline",
         true,
         [](Watcher& w) { w.parkedUntil(Clock::now() + 20ms); },
         {true, false}},
        {"let-go streams go at the oldest deadline, not a later one",
         true,
         [](Watcher& w) {
             w.drainedAt(Clock::now() + 20ms, true);
             w.drainedAt(Clock::now() + 1h, true);
         },
         {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatcherProbe probe(c.serverUp);
        c.tell(probe.watcher);
        const std::optional<Visit> visit = probe.firstVisit();
        ASSERT_TRUE(visit.has_value());
        EXPECT_EQ(visit->flush, c.expected.flush);
        EXPECT_EQ(visit->drained, c.expected.drained);
    }
}

// Streams adopted by a rebuild before their deadline are not flushed after it: the next visit,
// well past the deadline, is for something else.
TEST(PipeWireWatcher, AdoptedStreamsAreNotFlushed) {
    WatcherProbe probe(true);
    probe.watcher.parkedUntil(Clock::now() + 2s);
    probe.watcher.parkedUntil(std::nullopt);
    std::this_thread::sleep_for(2500ms);
    probe.watcher.serverLost();
    const std::optional<Visit> visit = probe.firstVisit();
    ASSERT_TRUE(visit.has_value());
    EXPECT_FALSE(visit->flush);
}

}  // namespace

#endif

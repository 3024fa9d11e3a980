// The guardian's watch: when it gives the programs back (a stall, a stop, a death) and when it
// must not (disarmed), with a give-back that only counts.
#include "platform/foundation/Guardian.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Deadlines for what must happen: generous, as they only run out when a test fails.
constexpr auto EVENT = 30s;

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + EVENT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One watch on a thread of its own, over a page and a pipe of the test's.
class Watched {
  public:
    explicit Watched(std::chrono::milliseconds stallAfter = 200ms,
                     std::chrono::milliseconds controlStallAfter = 200ms,
                     std::chrono::milliseconds askAfter = 50ms) {
        EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        GuardianWatch watch;
        watch.shared = &shared;
        watch.noticeFd = fds_[0];
        watch.isStopped = [this] { return stopped.load(); };
        watch.giveBack = [this] {
            givenBackAtLook = looks.load();
            givenBack.fetch_add(1);
        };
        watch.ask = [this] {
            asks.fetch_add(1);
            if (answering) controlBeat();
        };
        watch.stallAfter = stallAfter;
        watch.controlStallAfter = controlStallAfter;
        watch.askAfter = askAfter;
        watch.every = 5ms;
        watch.looked = [this] {
            if (beatEachLook) beatBegunAgo(cycleAge.load());
            if (stopAfterThisLook.exchange(false)) {
                stoppedAfterLook = looks.load();
                beatEachLook = false;
                stopped = true;
            }
            looks.fetch_add(1);
        };
        thread_ = std::thread([this, watch] {
            guardianWatch(watch);
            ended_ = true;
        });
    }
    ~Watched() {
        die();
        thread_.join();
        close(fds_[0]);
    }
    // Our end of the pipe goes, as it does when the watched process ends in any way.
    void die() {
        if (fds_[1] >= 0) close(fds_[1]);
        fds_[1] = -1;
    }
    // Waits until the watch has returned.
    bool ended() {
        return eventually([this] { return ended_.load(); });
    }
    // Moves programs in (a new number each time) or none (0), and tells the watch so.
    void arm(uint32_t armed) {
        shared.armed = armed;
        const char notice = 'a';
        EXPECT_EQ(write(fds_[1], &notice, 1), 1);
    }
    // Runs the heartbeat as the render path does while the process runs.
    void beat() { shared.heartbeat.store(shared.heartbeat.load() + 1); }
    // A beat of a cycle that began `age` ago, or when the clock began if it has not run that
    // long: the clock starts near the machine's start, which may be a minute ago.
    void beatBegunAgo(std::chrono::milliseconds age) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const Clock::time_point first = Clock::time_point{} + 1ns;
        const auto began = now - first > age ? now - age : first;
        shared.heartbeatAt.store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count());
        beat();
    }
    // The control queue's answer to an ask.
    void controlBeat() { shared.controlBeat.store(shared.controlBeat.load() + 1); }
    // Waits until the watch has seen everything set so far.
    void seen() {
        const int from = looks.load();
        ASSERT_TRUE(eventually([&] { return looks.load() >= from + 2; }));
    }

    GuardianShared shared;
    std::atomic<bool> stopped{false};
    std::atomic<bool> answering{false};  // whether the control queue answers the asks
    std::atomic<int> asks{0};
    std::atomic<int> givenBack{0};
    std::atomic<int> looks{0};
    // Whether every look finds the heartbeat moved, by a cycle that began `cycleAge` ago.
    std::atomic<bool> beatEachLook{false};
    std::atomic<std::chrono::milliseconds> cycleAge{0ms};
    // Set, the process stops right after the next look's beat; that look, and the look in which
    // the programs were last given back (looks count from 0).
    std::atomic<bool> stopAfterThisLook{false};
    std::atomic<int> stoppedAfterLook{-1};
    std::atomic<int> givenBackAtLook{-1};

  private:
    int fds_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> ended_{false};
};

TEST(GuardianWatch, AStalledHeartbeatWhileArmedIsGivenBackOncePerStall) {
    Watched watched;
    watched.arm(1);
    watched.seen();
    watched.beat();
    ASSERT_TRUE(eventually([&] { return watched.givenBack.load() == 1; }));
    EXPECT_EQ(watched.shared.gaveBack.load(), 1u);
    // Still stalled: nothing more to give.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(watched.givenBack.load(), 1);
    // It ran again, then stalled again.
    watched.beat();
    ASSERT_TRUE(eventually([&] { return watched.givenBack.load() == 2; }));
    EXPECT_EQ(watched.shared.gaveBack.load(), 2u);
}

// A program that pauses its stream (a corked PulseAudio stream) stops our capture's cycle while
// the process runs on: no stall while the control queue answers, and a hang once it stops too.
TEST(GuardianWatch, AStillHeartbeatIsNoStallWhileTheControlQueueAnswers) {
    Watched watched(200ms, 200ms);
    watched.answering = true;
    watched.arm(1);
    watched.seen();
    watched.beat();
    ASSERT_TRUE(eventually([&] { return watched.asks.load() >= 5; }));
    EXPECT_EQ(watched.givenBack.load(), 0) << "the heartbeat rested while the queue answered";
    watched.answering = false;
    ASSERT_TRUE(eventually([&] { return watched.givenBack.load() == 1; })) << "both still: a hang";
}

// Asking wakes the watched process: never while its audio flows or nothing is armed, and once
// more after a give-back, so that it hears of it.
TEST(GuardianWatch, AsksOnlyWhileTheArmedHeartbeatRests) {
    // Beats far enough apart to look still on a loaded machine would be asked about: the time
    // the heartbeat may rest unasked is long here.
    Watched watched(std::chrono::hours(1), 200ms, 2s);
    watched.answering = true;
    watched.stopped = true;  // unarmed: not even a stop is looked at
    std::this_thread::sleep_for(200ms);
    watched.stopped = false;
    watched.arm(1);
    for (int i = 0; i < 50; ++i) {  // armed and running: a beat every look
        watched.seen();
        watched.beat();
    }
    EXPECT_EQ(watched.asks.load(), 0);
    ASSERT_TRUE(eventually([&] { return watched.asks.load() >= 1; })) << "armed and resting";
    EXPECT_EQ(watched.givenBack.load(), 0);
    const int before = watched.asks.load();
    watched.stopped = true;
    ASSERT_TRUE(eventually([&] { return watched.givenBack.load() == 1; }));
    EXPECT_GT(watched.asks.load(), before);
}

TEST(GuardianWatch, AStoppedProcessIsGivenBackWithoutWaitingForAStall) {
    Watched watched(std::chrono::hours(1));
    watched.arm(1);
    watched.stopped = true;
    ASSERT_TRUE(eventually([&] { return watched.givenBack.load() == 1; }));
    EXPECT_EQ(watched.shared.gaveBack.load(), 1u);
}

// A look that finds the heartbeat moved reads whether the process is stopped only when its last
// cycle began a while ago: a process whose audio flows is not read at all, and a stop right
// after a cycle is found at the very next look.
TEST(GuardianWatch, AMovedHeartbeatIsReadAsStoppedOnlyOnceItsLastCycleIsOld) {
    {
        Watched flowing(std::chrono::hours(1), std::chrono::hours(1), 2s);
        flowing.beatEachLook = true;
        flowing.arm(1);
        flowing.seen();
        flowing.stopped = true;  // what a read would say: never read while cycles are new
        for (int i = 0; i < 20; ++i) flowing.seen();
        EXPECT_EQ(flowing.givenBack.load(), 0);
    }
    Watched resting(std::chrono::hours(1), std::chrono::hours(1), 2s);
    resting.cycleAge = 1h;  // older than the 2 s rest on any machine up for more than that
    resting.beatEachLook = true;
    resting.arm(1);
    resting.seen();
    EXPECT_EQ(resting.givenBack.load(), 0) << "read as stopped while it was not";
    resting.stopAfterThisLook = true;
    ASSERT_TRUE(eventually([&] { return resting.givenBack.load() == 1; }));
    EXPECT_EQ(resting.givenBackAtLook.load(), resting.stoppedAfterLook.load() + 1);
}

TEST(GuardianWatch, ADeathWhileArmedIsGivenBackAndEndsTheWatch) {
    Watched watched(std::chrono::hours(1));
    watched.arm(1);
    watched.seen();
    watched.beat();
    watched.die();
    ASSERT_TRUE(watched.ended());
    EXPECT_EQ(watched.givenBack.load(), 1);
    EXPECT_EQ(watched.shared.gaveBack.load(), 1u);
}

// An orderly stop disarms before the process stops or ends: the guardian writes nothing then.
TEST(GuardianWatch, NothingIsGivenBackWhileDisarmed) {
    Watched watched;
    watched.stopped = true;  // stopped and stalled alike
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(watched.givenBack.load(), 0);
    watched.die();
    ASSERT_TRUE(watched.ended());
    EXPECT_EQ(watched.givenBack.load(), 0);
    EXPECT_EQ(watched.shared.gaveBack.load(), 0u);
}

// Armed while stopped: the notice of it wakes the watch, which gives back at once.
TEST(GuardianWatch, ArmingDuringAStopGivesBackAtOnce) {
    Watched watched(std::chrono::hours(1));
    watched.stopped = true;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(watched.givenBack.load(), 0);
    watched.arm(1);
    ASSERT_TRUE(eventually([&] { return watched.givenBack.load() == 1; }));
}

// Moved, the programs reach our nodes only once the session manager has linked them: until the
// heartbeat beats after a move, its rest is no stall.
TEST(GuardianWatch, AfterEachMoveAStallCountsOnlyOnceTheHeartbeatBeat) {
    // A long stall, so that the test's own steps, slow on a loaded machine, make none.
    Watched watched(2s);
    watched.arm(1);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(watched.givenBack.load(), 0);
    watched.seen();
    watched.beat();
    ASSERT_TRUE(eventually([&] { return watched.givenBack.load() == 1; }));
    // A new move (a rebuild) while it runs: its rest is none either, until it beats again.
    watched.beat();
    watched.seen();
    watched.arm(2);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(watched.givenBack.load(), 1);
    watched.beat();
    ASSERT_TRUE(eventually([&] { return watched.givenBack.load() == 2; }));
}

TEST(GuardianWatch, ADeathAfterAStallGivesNothingBackTwice) {
    Watched watched;
    watched.arm(1);
    watched.seen();
    watched.beat();
    ASSERT_TRUE(eventually([&] { return watched.givenBack.load() == 1; }));
    watched.die();
    ASSERT_TRUE(watched.ended());
    EXPECT_EQ(watched.givenBack.load(), 1);
}

// The moved streams' places, as the guardian reads them from the page.
TEST(GuardianPlaces, AReaderFindsTheLastWholeTableEvenWhenTheWriterEndsHalfway) {
    auto page = std::make_unique<GuardianShared>();
    EXPECT_EQ(readPlacesBefore(*page), (std::map<uint64_t, uint64_t>{}));

    const std::map<uint64_t, uint64_t> first{{400, 550}, {410, 0}};
    writePlacesBefore(*page, first);
    EXPECT_EQ(readPlacesBefore(*page), first);
    const std::map<uint64_t, uint64_t> second{{410, 0}};
    writePlacesBefore(*page, second);
    EXPECT_EQ(readPlacesBefore(*page), second);

    // A writer that ends after a slot of the next table, before it says the table is in force.
    const uint64_t generation = page->placesGeneration.load();
    page->places[(generation + 1) % 2][0].stream.store(999);
    page->places[(generation + 1) % 2][0].device.store(1);
    EXPECT_EQ(readPlacesBefore(*page), second);

    // More streams than slots: the first ones are kept, the rest left to the metadata.
    std::map<uint64_t, uint64_t> many;
    for (uint64_t stream = 1; stream <= GuardianShared::PLACE_SLOTS + 5; ++stream)
        many[stream] = stream * 10;
    writePlacesBefore(*page, many);
    const auto read = readPlacesBefore(*page);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), GuardianShared::PLACE_SLOTS);
    EXPECT_EQ(read->begin()->second, 10u);
}

}  // namespace

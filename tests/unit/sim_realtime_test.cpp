// The IO thread against calls from other threads: once stop, destroy-IO-proc or destroy-aggregate
// returns, the block is not running and is never called again.
#include <atomic>
#include <chrono>
#include <thread>

#include "SimTestSupport.h"

namespace {

template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

using SimRealTime = SimFixture;

TEST_F(SimRealTime, TeardownCallsWaitForARunningBlockAndEndItsCalls) {
    SimAudioSystem& sim = world("device d \"D\"\nprocess 1 a \"A\"\n");
    sim.startRealTime();
    enum class Teardown { stop, destroyIOProc, destroyAggregate };
    for (Teardown teardown :
         {Teardown::stop, Teardown::destroyIOProc, Teardown::destroyAggregate}) {
        SCOPED_TRACE(int(teardown));
        const std::string n = std::to_string(int(teardown));
        ASSERT_NE(tap({sim.processObject(1)}, "T" + n), 0u);
        const AudioObjectID agg = aggregate("agg" + n, "d", "T" + n);
        std::atomic<bool> inside{false};
        std::atomic<int> calls{0};
        AudioDeviceIOProcID proc = ioProc(agg, [&](auto...) {
            inside = true;
            // Long enough that the teardown below often arrives mid-block.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            ++calls;
            inside = false;
        });
        ASSERT_EQ(AudioDeviceStart(agg, proc), noErr);
        ASSERT_TRUE(eventually([&] { return calls >= 3; }));
        while (!inside) std::this_thread::yield();
        switch (teardown) {
            case Teardown::stop:
                ASSERT_EQ(AudioDeviceStop(agg, proc), noErr);
                break;
            case Teardown::destroyIOProc:
                ASSERT_EQ(AudioDeviceDestroyIOProcID(agg, proc), noErr);
                break;
            case Teardown::destroyAggregate:
                ASSERT_EQ(AudioHardwareDestroyAggregateDevice(agg), noErr);
                break;
        }
        EXPECT_FALSE(inside);
        const int atReturn = calls;
        const uint64_t cycles = sim.cyclesRun();
        ASSERT_TRUE(eventually([&] { return sim.cyclesRun() >= cycles + 4; }));
        EXPECT_EQ(calls, atReturn);
    }
    sim.shutdown();
}

TEST_F(SimRealTime, WorldClockFollowsRealTime) {
    SimAudioSystem& sim = world("device a \"A\"\ndevice b \"B\"\nat 0.05 default b\n");
    const AudioObjectID b = sim.deviceObject("b");
    sim.startRealTime();
    EXPECT_TRUE(eventually([&] { return sim.defaultDevice() == b; }));
    EXPECT_GE(sim.worldTime(), 0.05);
    sim.shutdown();
}

// Building and tearing down a takeover on the simulated audio system: every failure a step can
// meet, what it answers, and which teardown calls follow in which order.
#include <gtest/gtest.h>

#include <chrono>

#include "coreaudio/Properties.h"
#include "harness/Protocol.h"
#include "harness/SimWorldCase.h"
#include "takeover/Takeover.h"

namespace {

using Kind = Takeover::Outcome::Kind;
using Calls = std::vector<std::string>;

const char* BASE = "device spk \"Speakers\" default\nprocess 502 us.zoom.xos \"zoom.us\"\n";

const std::string TAP = "AudioHardwareCreateProcessTap";
const std::string AGG = "AudioHardwareCreateAggregateDevice";
const std::string IOPROC = "AudioDeviceCreateIOProcIDWithBlock";
const std::string START = "AudioDeviceStart";
const std::string STOP = "AudioDeviceStop";
const std::string UNPROC = "AudioDeviceDestroyIOProcID";
const std::string UNAGG = "AudioHardwareDestroyAggregateDevice";
const std::string UNTAP = "AudioHardwareDestroyProcessTap";

struct Row {
    const char* name;
    const char* world;  // added to BASE
    Kind kind;
    const char* message;
    Calls calls;  // the lifecycle calls start makes, in order
};

std::vector<Proc> zoom(SimAudioSystem& sim) {
    return {Proc{sim.processObject(502), 502, "us.zoom.xos", "zoom.us"}};
}

// Cases print as their names, so test listings stay readable.
void PrintTo(const Row& c, std::ostream* os) { *os << c.name; }

class StartFailure : public testing::TestWithParam<Row> {};

TEST_P(StartFailure, AnswersAndTearsDownAsItShould) {
    const Row& row = GetParam();
    SimWorldCase world(std::string(BASE) + row.world);
    Takeover t;
    const Takeover::Outcome outcome = t.start(zoom(world.sim()));
    EXPECT_EQ(outcome.kind, row.kind);
    EXPECT_EQ(outcome.message, row.message);
    EXPECT_EQ(world.trace().lifecycle(), row.calls);
    EXPECT_EQ(t.active(), row.kind == Kind::ok);
    if (row.kind != Kind::ok) {
        EXPECT_EQ(t.tapID, 0u);
        EXPECT_EQ(t.aggID, 0u);
        EXPECT_EQ(t.procID, nullptr);
    }
    t.stop();
    EXPECT_TRUE(world.trace().allDestroyed()) << world.trace().text();
}

const Calls BUILT = {TAP, AGG, IOPROC, START};
const Calls FULL_TEARDOWN = {TAP, AGG, IOPROC, START, STOP, UNPROC, UNAGG, UNTAP};

INSTANTIATE_TEST_SUITE_P(
    Table, StartFailure,
    testing::Values(
        Row{"tapRefused", "deny-capture\n", Kind::notAllowed, "", {TAP}},
        Row{"tapFails", "fail AudioHardwareCreateProcessTap -50\n", Kind::failed, "tap -50", {TAP}},
        Row{"tapFailsWithCode",
            "fail AudioHardwareCreateProcessTap 'what'\n",
            Kind::failed,
            "tap 'what'",
            {TAP}},
        Row{"tapNotFloat",
            "tap-format int16\n",
            Kind::failed,
            "the tap's sound is not 32 bit float",
            {TAP, UNTAP}},
        Row{"formatUnreadable", "fail AudioObjectGetPropertyData:tfmt -1\n", Kind::ok, "", BUILT},
        Row{"noOutputDevice",
            "fail AudioObjectGetPropertyData:dOut -1\n",
            Kind::failed,
            "no output device",
            {TAP, UNTAP}},
        Row{"noDeviceUID",
            "fail AudioObjectGetPropertyData:'uid ' -1\n",
            Kind::failed,
            "no output device",
            {TAP, UNTAP}},
        Row{"aggregateRefused",
            "fail AudioHardwareCreateAggregateDevice '!hog'\n",
            Kind::failed,
            "joined device '!hog'",
            {TAP, AGG, UNTAP}},
        Row{"aggregateFails",
            "fail AudioHardwareCreateAggregateDevice -10851\n",
            Kind::failed,
            "joined device -10851",
            {TAP, AGG, UNTAP}},
        Row{"ioBlockFails",
            "fail AudioDeviceCreateIOProcIDWithBlock 'nope'\n",
            Kind::failed,
            "callback 'nope'",
            {TAP, AGG, IOPROC, UNAGG, UNTAP}},
        Row{"ioBlockNull",
            "null-ioproc\n",
            Kind::failed,
            "callback 0",
            {TAP, AGG, IOPROC, UNAGG, UNTAP}},
        Row{"startRefused", "fail AudioDeviceStart '!hog'\n", Kind::notAllowed, "", FULL_TEARDOWN},
        Row{"startFails", "fail AudioDeviceStart -1\n", Kind::failed, "start -1", FULL_TEARDOWN},
        Row{"writeBackRefused", "fail AudioObjectSetPropertyData:tdsc '!hog'\n", Kind::notAllowed,
            "", FULL_TEARDOWN},
        Row{"writeBackFails", "fail AudioObjectSetPropertyData:tdsc -1\n", Kind::ok, "", BUILT}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartStop, BuildsATapAndAJoinedDeviceWithFreshIdentifiers) {
    SimWorldCase world(BASE);
    Takeover t;
    ASSERT_EQ(t.start(zoom(world.sim())).kind, Kind::ok);
    const AudioObjectID firstTap = t.tapID;
    t.stop();
    ASSERT_EQ(t.start(zoom(world.sim())).kind, Kind::ok);
    EXPECT_NE(t.tapID, firstTap);
    t.stop();

    const Trace trace = world.trace();
    const Calls taps = trace.lines(TAP);
    const Calls aggregates = trace.lines(AGG);
    ASSERT_EQ(taps.size(), 2u);
    ASSERT_EQ(aggregates.size(), 2u);
    const std::string uuid = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Trace::value(taps[i], "processes"),
                  std::to_string(world.sim().processObject(502)));
        EXPECT_TRUE(matchesWhole(Trace::value(taps[i], "uuid"), uuid)) << taps[i];
        EXPECT_EQ(Trace::value(aggregates[i], "tap"), Trace::value(taps[i], "uuid"));
        EXPECT_EQ(Trace::value(aggregates[i], "main"), "spk");
        EXPECT_TRUE(matchesWhole(Trace::value(aggregates[i], "uid"), uuid)) << aggregates[i];
    }
    EXPECT_NE(Trace::value(taps[0], "uuid"), Trace::value(taps[1], "uuid"));
    EXPECT_NE(Trace::value(aggregates[0], "uid"), Trace::value(aggregates[1], "uid"));
    EXPECT_TRUE(trace.allDestroyed());
}

TEST(StartStop, StopWithNothingBuiltCallsNothing) {
    SimWorldCase world(BASE);
    Takeover t;
    t.stop();
    ASSERT_EQ(t.start(zoom(world.sim())).kind, Kind::ok);
    t.stop();
    t.stop();
    EXPECT_EQ(world.trace().lifecycle(), FULL_TEARDOWN);
    EXPECT_EQ(t.tapID, 0u);
    EXPECT_EQ(t.aggID, 0u);
    EXPECT_EQ(t.procID, nullptr);
}

TEST(StartStop, TapLayoutSetsTheBufferCount) {
    struct Case {
        const char* format;
        int64_t tapBufs;
    };
    for (const Case& c : {Case{"tap-format float\n", 1}, Case{"tap-format float channels=2\n", 1},
                          Case{"tap-format float noninterleaved channels=2\n", 2},
                          Case{"tap-format float noninterleaved channels=1\n", 1},
                          Case{"tap-format float noninterleaved channels=0\n", 1}}) {
        SimWorldCase world(std::string(BASE) + c.format);
        Takeover t;
        t.tapBufs.store(7);
        EXPECT_EQ(t.start(zoom(world.sim())).kind, Kind::ok) << c.format;
        EXPECT_EQ(t.tapBufs.load(), c.tapBufs) << c.format;
        world.sim().runCycles(2);  // the IO block copes with every layout
        EXPECT_EQ(t.callbacks.load(), 2) << c.format;
        t.stop();
    }
}

TEST(StartStop, SampleRateSetsTheSteps) {
    struct Case {
        const char* world;
        float rate;
    };
    const Case cases[] = {
        {"device spk \"S\" rate=44100 default\n", 44100.0f},
        {"device spk \"S\" rate=8000 default\n", 8000.0f},
        {"device spk \"S\" rate=0 default\n", 8000.0f},
        {"device spk \"S\" rate=nan default\n", 8000.0f},
        {"device spk \"S\" rate=96000 default\nfail AudioObjectGetPropertyData:nsrt -1\n",
         48000.0f},
    };
    for (const Case& c : cases) {
        SimWorldCase world(std::string(c.world) + "process 502 us.zoom.xos \"zoom.us\"\n");
        Takeover t;
        t.fade(0.5f);
        ASSERT_EQ(t.start(zoom(world.sim())).kind, Kind::ok) << c.world;
        EXPECT_EQ(t.sampleRate.load(), c.rate) << c.world;
        EXPECT_EQ(t.step.load(), float(1.0 / (double(c.rate) * 0.03))) << c.world;
        EXPECT_EQ(t.stepDown.load(), 0.5f / c.rate) << "fade follows the new rate";
        EXPECT_EQ(t.target.load(), 0.5f);
        EXPECT_EQ(t.callbacks.load(), 0);
        t.stop();
    }
}

TEST(StartStop, ADeviceThatNeverComesAliveIsWaitedForThenUsed) {
    SimWorldCase world(std::string(BASE) + "never-alive\n");
    Takeover t;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(t.start(zoom(world.sim())).kind, Kind::ok);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    EXPECT_GE(waited, 2.2);
    EXPECT_EQ(world.trace().lifecycle(), BUILT);
    t.stop();
}

TEST(StartStop, TheIOBlockRendersIntoTheDevice) {
    SimWorldCase world(BASE);
    Takeover t;
    ASSERT_EQ(t.start(zoom(world.sim())).kind, Kind::ok);
    world.sim().runCycles(3);
    EXPECT_EQ(t.callbacks.load(), 3);
    EXPECT_GT(t.peakIn.load(), 0.4f);
    t.stop();
    world.sim().runCycles(1);
    EXPECT_EQ(t.callbacks.load(), 3) << "no call after stop";
}

}  // namespace

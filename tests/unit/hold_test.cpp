// The hold controller's transitions and its back-off, on the simulated audio system, with the
// wall clock moved by hand.
#include "control/Hold.h"

#include <gtest/gtest.h>

#include "control/State.h"
#include "discovery/MeetingPrograms.h"
#include "harness/SimWorldCase.h"

namespace {

const char* TWO = R"(
device spk "Speakers" default
process 501 com.apple.Music "Music"
process 502 us.zoom.xos "zoom.us"
process 503 com.google.Chrome "Google Chrome"
)";

class HoldController : public testing::Test {
  protected:
    void SetUp() override {
        take = &takeover;
        wanted = true;
        held.clear();
        saidWaiting = false;
        failures = 0;
        nextTry = distantPast();
        only.clear();
        excluded.clear();
        terms = MEETING_PROGRAMS;
        now = WallTime(std::chrono::seconds(1'000'000));
        setWallClockForTesting([this] { return now; });
    }
    void TearDown() override {
        takeover.stop();
        setWallClockForTesting(nullptr);
        take = nullptr;
    }

    // What bring says, line by line.
    std::string bringing(const std::string& reason) {
        testing::internal::CaptureStdout();
        bring(reason);
        return testing::internal::GetCapturedStdout();
    }
    void later(double seconds) { now = addingSeconds(now, seconds); }

    Takeover takeover;
    WallTime now;
};

TEST_F(HoldController, DoesNothingUnlessWanted) {
    SimWorldCase world(TWO);
    wanted = false;
    EXPECT_EQ(bringing("hold"), "");
    EXPECT_EQ(bringing("look"), "");
    EXPECT_EQ(world.trace().count("AudioObjectGetPropertyDataSize"), 0) << "nothing is read";
    EXPECT_FALSE(take->active());
}

TEST_F(HoldController, HoldsAndRebuildsOnlyWhenSomethingChanged) {
    SimWorldCase world(std::string(TWO) + "at 1 process 504 us.zoom.xos \"zoom.us\"\n");
    SimAudioSystem& sim = world.sim();
    EXPECT_EQ(bringing("hold"), "holding zoom.us, Google Chrome\n");
    EXPECT_EQ(held, (std::vector<AudioObjectID>{sim.processObject(502), sim.processObject(503)}));
    EXPECT_EQ(bringing("look"), "") << "same programs";
    EXPECT_EQ(bringing("output"), "holding zoom.us, Google Chrome\n") << "output always rebuilds";
    sim.advanceClock(1.5);
    EXPECT_EQ(bringing("look"), "holding zoom.us, Google Chrome, zoom.us\n");
    EXPECT_EQ(held.size(), 3u);
    EXPECT_TRUE(std::is_sorted(held.begin(), held.end()));
    EXPECT_EQ(world.trace().count("AudioHardwareCreateProcessTap"), 3);
}

TEST_F(HoldController, ReleasesThenWaitsWhenAllProgramsAreGone) {
    SimWorldCase world(std::string(TWO) + "at 1 exit 502\nat 1 exit 503\n");
    EXPECT_EQ(bringing("hold"), "holding zoom.us, Google Chrome\n");
    world.sim().advanceClock(1.5);
    EXPECT_EQ(bringing("look"), "released\nwaiting\n");
    EXPECT_TRUE(held.empty());
    EXPECT_FALSE(take->active());
    EXPECT_EQ(bringing("look"), "");
    saidWaiting = false;  // what a new "hold" does
    EXPECT_EQ(bringing("hold"), "waiting\n") << "no released when nothing ran";
}

TEST_F(HoldController, RefusalClearsTheWish) {
    SimWorldCase world(std::string(TWO) + "deny-capture\n");
    failures = 2;
    EXPECT_EQ(bringing("hold"), "cannot not-allowed\n");
    EXPECT_FALSE(wanted);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(failures, 2) << "a refusal is no failure";
    EXPECT_EQ(bringing("look"), "");
}

TEST_F(HoldController, BacksOffExponentiallyUpToAMinute) {
    SimWorldCase world(std::string(TWO) + "fail AudioHardwareCreateProcessTap -50\n");
    EXPECT_EQ(bringing("hold"), "cannot tap -50\n");
    const double delays[] = {2, 4, 8, 16, 32, 60, 60, 60};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(failures, i + 1);
        EXPECT_EQ(nextTry, addingSeconds(now, delays[i])) << "after failure " << i + 1;
        later(delays[i] - 0.5);
        EXPECT_EQ(bringing("look"), "") << "no start during the back-off";
        later(0.5);
        EXPECT_EQ(bringing("look"), "cannot tap -50\n") << "a tick at the time tries again";
    }
    EXPECT_EQ(world.trace().count("AudioHardwareCreateProcessTap"), 9);
}

TEST_F(HoldController, HoldTriesAtOnceAndOnlySuccessResetsTheBackOff) {
    SimWorldCase world(std::string(TWO) +
                       "fail AudioHardwareCreateProcessTap -50 times=2\n"
                       "at 5 fail AudioHardwareCreateProcessTap -50 times=1\n");
    EXPECT_EQ(bringing("hold"), "cannot tap -50\n");
    EXPECT_EQ(bringing("hold"), "cannot tap -50\n") << "hold does not wait for the back-off";
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(nextTry, addingSeconds(now, 4));
    EXPECT_EQ(bringing("hold"), "holding zoom.us, Google Chrome\n");
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(nextTry, distantPast());
    world.sim().advanceClock(6);
    EXPECT_EQ(bringing("output"), "cannot tap -50\n");
    EXPECT_FALSE(take->active());
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(nextTry, addingSeconds(now, 2)) << "the first failure after a success waits 2 s";
}

TEST_F(HoldController, FailuresWhileProgramsVanishSayWaitingOnlyOnce) {
    SimWorldCase world(std::string(TWO) + "fail AudioHardwareCreateProcessTap -1\n" +
                       "at 1 exit 502\nat 1 exit 503\n");
    EXPECT_EQ(bringing("hold"), "cannot tap -1\n");
    world.sim().advanceClock(2);
    EXPECT_EQ(bringing("look"), "waiting\n");
    EXPECT_EQ(failures, 1) << "vanishing programs leave the back-off alone";
}

}  // namespace

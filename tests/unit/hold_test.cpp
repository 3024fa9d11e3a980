// The hold controller's transitions and its back-off, on the simulated audio system, with the
// wall clock moved by hand.
#include <gtest/gtest.h>

#include "control/HoldController.h"
#include "harness/SimWorldCase.h"

namespace {

const char* TWO = R"(
device spk "Speakers" default
process 501 com.apple.Music "Music"
process 502 us.zoom.xos "zoom.us"
process 503 com.google.Chrome "Google Chrome"
)";

class Hold : public testing::Test {
  protected:
    void TearDown() override { takeover.stop(); }

    // What one step of the controller says, line by line.
    template <typename Step>
    std::string saying(Step step) {
        said.clear();
        step();
        return said;
    }
    std::string holding() {
        return saying([this] { hold.hold(); });
    }
    std::string bringing(Reason reason) {
        return saying([this, reason] { hold.bring(reason); });
    }
    void later(double seconds) { now = addingSeconds(now, seconds); }
    // One tick of the flow timer, FLOW_TICK after the last.
    std::string ticking() {
        later(HoldController::FLOW_TICK);
        return saying([this] { hold.flowTick(); });
    }
    std::string statusWord() {
        const std::string line = saying([this] { hold.status(); });
        return line.substr(0, line.find_first_of(",\n"));
    }

    Takeover takeover;
    DispatchQueue queue{"hold.test"};
    std::string said;
    WallTime now = WallTime(std::chrono::seconds(1'000'000));
    HoldController hold{{.take = takeover,
                         .control = queue,
                         .filter = programFilter({}, {}),
                         .replies = [this](std::string line) { said += line; },
                         .clock = [this] { return now; }}};
};

TEST_F(Hold, DoesNothingUnlessWanted) {
    SimWorldCase world(TWO);
    EXPECT_EQ(bringing(Reason::hold), "");
    EXPECT_EQ(bringing(Reason::look), "");
    EXPECT_EQ(world.trace().count("AudioObjectGetPropertyDataSize"), 0) << "nothing is read";
    EXPECT_FALSE(takeover.active());
}

TEST_F(Hold, HoldsAndRebuildsOnlyWhenSomethingChanged) {
    SimWorldCase world(std::string(TWO) + "at 1 process 504 us.zoom.xos \"zoom.us\"\n");
    SimAudioSystem& sim = world.sim();
    EXPECT_EQ(holding(), "holding zoom.us, Google Chrome\n");
    EXPECT_EQ(hold.held(),
              (std::vector<AudioObjectID>{sim.processObject(502), sim.processObject(503)}));
    EXPECT_EQ(bringing(Reason::look), "") << "same programs";
    EXPECT_EQ(bringing(Reason::output), "holding zoom.us, Google Chrome\n")
        << "output always rebuilds";
    sim.advanceClock(1.5);
    EXPECT_EQ(bringing(Reason::look), "holding zoom.us, Google Chrome, zoom.us\n");
    EXPECT_EQ(hold.held().size(), 3u);
    EXPECT_TRUE(std::is_sorted(hold.held().begin(), hold.held().end()));
    EXPECT_EQ(world.trace().count("AudioHardwareCreateProcessTap"), 3);
}

TEST_F(Hold, ReleasesThenWaitsWhenAllProgramsAreGone) {
    SimWorldCase world(std::string(TWO) + "at 1 exit 502\nat 1 exit 503\n");
    EXPECT_EQ(holding(), "holding zoom.us, Google Chrome\n");
    world.sim().advanceClock(1.5);
    EXPECT_EQ(bringing(Reason::look), "released\nwaiting\n");
    EXPECT_TRUE(hold.held().empty());
    EXPECT_FALSE(takeover.active());
    EXPECT_EQ(bringing(Reason::look), "");
    EXPECT_EQ(holding(), "waiting\n") << "no released when nothing ran";
}

TEST_F(Hold, RefusalClearsTheWish) {
    SimWorldCase world(std::string(TWO) +
                       "fail AudioHardwareCreateProcessTap -50 times=2\nat 1 deny-capture\n");
    EXPECT_EQ(holding(), "cannot tap -50\n");
    EXPECT_EQ(holding(), "cannot tap -50\n");
    world.sim().advanceClock(1.5);
    EXPECT_EQ(holding(), "cannot not-allowed\n");
    EXPECT_FALSE(hold.wanted());
    EXPECT_TRUE(hold.held().empty());
    EXPECT_EQ(hold.failures(), 2) << "a refusal is no failure";
    EXPECT_EQ(bringing(Reason::look), "");
}

TEST_F(Hold, BacksOffExponentiallyUpToAMinute) {
    SimWorldCase world(std::string(TWO) + "fail AudioHardwareCreateProcessTap -50\n");
    EXPECT_EQ(holding(), "cannot tap -50\n");
    const double delays[] = {2, 4, 8, 16, 32, 60, 60, 60};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(hold.failures(), i + 1);
        EXPECT_EQ(hold.nextTry(), addingSeconds(now, delays[i])) << "after failure " << i + 1;
        later(delays[i] - 0.5);
        EXPECT_EQ(bringing(Reason::look), "") << "no start during the back-off";
        later(0.5);
        EXPECT_EQ(bringing(Reason::look), "cannot tap -50\n") << "a tick at the time tries again";
    }
    EXPECT_EQ(world.trace().count("AudioHardwareCreateProcessTap"), 9);
}

TEST_F(Hold, HoldTriesAtOnceAndOnlySuccessResetsTheBackOff) {
    SimWorldCase world(std::string(TWO) +
                       "fail AudioHardwareCreateProcessTap -50 times=2\n"
                       "at 5 fail AudioHardwareCreateProcessTap -50 times=1\n");
    EXPECT_EQ(holding(), "cannot tap -50\n");
    EXPECT_EQ(holding(), "cannot tap -50\n") << "hold does not wait for the back-off";
    EXPECT_EQ(hold.failures(), 2);
    EXPECT_EQ(hold.nextTry(), addingSeconds(now, 4));
    EXPECT_EQ(holding(), "holding zoom.us, Google Chrome\n");
    EXPECT_EQ(hold.failures(), 0);
    EXPECT_EQ(hold.nextTry(), distantPast());
    world.sim().advanceClock(6);
    EXPECT_EQ(bringing(Reason::output), "cannot tap -50\n");
    EXPECT_FALSE(takeover.active());
    EXPECT_TRUE(hold.held().empty());
    EXPECT_EQ(hold.nextTry(), addingSeconds(now, 2))
        << "the first failure after a success waits 2 s";
}

TEST_F(Hold, FailuresWhileProgramsVanishSayWaitingOnlyOnce) {
    SimWorldCase world(std::string(TWO) + "fail AudioHardwareCreateProcessTap -1\n" +
                       "at 1 exit 502\nat 1 exit 503\n");
    EXPECT_EQ(holding(), "cannot tap -1\n");
    world.sim().advanceClock(2);
    EXPECT_EQ(bringing(Reason::look), "waiting\n");
    EXPECT_EQ(hold.failures(), 1) << "vanishing programs leave the back-off alone";
}

}  // namespace

// A takeover through which no sound moves (its sink stopped running it) holds nothing: two silent
// looks in a row rebuild it; if sound still does not move, the programs are given back to be
// heard directly, and a look takes them again only after a back-off.
TEST_F(Hold, SoundThatStopsMovingIsRebuiltThenGivenBack) {
    SimWorldCase world(TWO);
    const std::string holds = "holding zoom.us, Google Chrome\n";
    EXPECT_EQ(holding(), holds);
    EXPECT_EQ(ticking(), "") << "sound moves";
    world.sim().stallSound(true);
    EXPECT_EQ(ticking(), "") << "one silent look may come before a new takeover's first cycle";
    EXPECT_EQ(ticking(), holds) << "the second rebuilds";
    EXPECT_EQ(ticking(), "");
    EXPECT_EQ(ticking(), "") << "the rebuild has its time to make sound flow";
    later(HoldController::FLOW_GIVE_UP);
    EXPECT_EQ(ticking(), "released\n");
    EXPECT_FALSE(takeover.active());
    EXPECT_EQ(statusWord(), "status waiting") << "no hold is claimed over silence";
    EXPECT_EQ(ticking(), "") << "nothing held, nothing to watch";

    world.sim().stallSound(false);
    EXPECT_EQ(bringing(Reason::look), "") << "backed off";
    later(2.0);
    EXPECT_EQ(bringing(Reason::look), holds);
    EXPECT_EQ(ticking(), "");
    EXPECT_EQ(ticking(), "");
}

TEST_F(Hold, SoundMovingAgainAfterTheRebuildKeepsTheHold) {
    SimWorldCase world(TWO);
    const std::string holds = "holding zoom.us, Google Chrome\n";
    EXPECT_EQ(holding(), holds);
    world.sim().stallSound(true);
    EXPECT_EQ(ticking(), "");
    EXPECT_EQ(ticking(), holds);
    world.sim().stallSound(false);
    EXPECT_EQ(ticking(), "");
    later(HoldController::FLOW_GIVE_UP);
    EXPECT_EQ(ticking(), "") << "flowing again: no give-back";
    EXPECT_TRUE(takeover.active());
    // A later stall starts from the beginning: first a rebuild, not a give-back.
    world.sim().stallSound(true);
    EXPECT_EQ(ticking(), "");
    EXPECT_EQ(ticking(), holds);
}

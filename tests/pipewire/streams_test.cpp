// Every stream of a held program is heard through the takeover, whenever it opens and whichever
// API it plays through, and nothing else is touched: the real binary on a private session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>

#include "harness/Mullwick.h"
#include "kit/Graph.h"
#include "kit/Levels.h"
#include "kit/Metadata.h"
#include "kit/MullwickOnPipeWire.h"
#include "kit/PipeWireTest.h"
#include "kit/Players.h"
#include "kit/Processes.h"
#include "kit/Sinks.h"

namespace {

// The level of n tones of different frequencies, each at the given gain: their powers add.
double tonesLevel(int n, double gain) { return std::sqrt(double(n)) * gain * TONE_RMS; }

class PipeWireStreams : public PipeWireTest {
  protected:
    // Waits until the sink hears the level, and says what it heard last.
    static ::testing::AssertionResult hears(double level, double seconds = 15.0) {
        double heard = 0.0;
        if (eventually(
                [&] {
                    heard = sinkLevel(SINK_A, 0.5);
                    return std::abs(heard - level) < 0.08 * level;
                },
                seconds))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the sink hears " << heard << ", not " << level;
    }

    static void holdAndDuck(Mullwick& mullwick, const std::string& holding) {
        mullwick.send("hold");
        mullwick.waitFor("holding " + holding);
        mullwick.send("duck 0.25");
        pause(1.1);
    }
};

TEST_F(PipeWireStreams, ANewPulseAudioProgramDuringTheHoldIsHeardDucked) {
    auto first = playPulseTone(440);
    ASSERT_TRUE(hears(TONE_RMS));
    auto mullwick = startMullwick({"--only", "pacat"});
    holdAndDuck(*mullwick, "pacat");
    EXPECT_TRUE(hears(tonesLevel(1, 0.25)));

    auto second = playPulseTone(660);
    mullwick->waitFor("holding pacat, pacat");
    EXPECT_TRUE(hears(tonesLevel(2, 0.25)));
    mullwick->send("restore");
    EXPECT_TRUE(hears(tonesLevel(2, 1.0)));

    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
    EXPECT_TRUE(hears(tonesLevel(2, 1.0)));
}

#ifdef MULLWICK_PULSE_TONES
TEST_F(PipeWireStreams, ASecondStreamOpenedDuringTheHoldIsHeardDucked) {
    const std::string trigger =
        ::testing::TempDir() + "mw-pulse-tones-" + std::to_string(getpid()) + ".second";
    std::remove(trigger.c_str());
    Child program({MULLWICK_PULSE_TONES, "440", "660", trigger});
    ASSERT_TRUE(hears(TONE_RMS));
    auto mullwick = startMullwick({"--only", "mw-pulse-tones"});
    holdAndDuck(*mullwick, "mw-pulse-tones");
    EXPECT_TRUE(hears(tonesLevel(1, 0.25)));

    std::fclose(std::fopen(trigger.c_str(), "w"));  // the program opens its second stream
    EXPECT_TRUE(hears(tonesLevel(2, 0.25)));

    mullwick->send("release");
    mullwick->waitFor("released");
    EXPECT_TRUE(hears(tonesLevel(2, 1.0)));
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
    std::remove(trigger.c_str());
}
#endif

#ifdef MULLWICK_PULSE_PAUSES
// A paused stream gives our capture nothing to process: the guardian must not take that for a
// frozen mullwick and give the program back.
TEST_F(PipeWireStreams, AProgramThatPausesItsStreamNowAndThenStaysHeld) {
    // Earlier tests may leave the session's default output moving (a restarted session manager
    // settles it again a moment later): it is where it belongs before we start.
    ASSERT_TRUE(setDefaultSink(SINK_A));
    Child program({MULLWICK_PULSE_PAUSES, "1"});
    auto mullwick = startMullwick({"--only", "mw-pulse-pauses"});
    mullwick->send("hold");
    mullwick->waitFor("holding mw-pulse-pauses");
    // Two pauses and resumes at least. The hold is never given up, nor built again for a pause:
    // only a new default output (which the session may still announce) rebuilds it.
    bool outputChanged = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        const double left =
            std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
        const std::optional<std::string> line = mullwick->line(std::max(left, 0.0));
        if (!line) break;
        if (line->rfind("output ", 0) == 0) {
            outputChanged = true;
            continue;
        }
        const bool rebuiltForOutput = outputChanged && *line == "holding mw-pulse-pauses";
        EXPECT_TRUE(rebuiltForOutput) << "the hold was given up or built again: " << *line;
        outputChanged = false;
    }
    mullwick->send("status");
    const std::optional<std::string> status = mullwick->line();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind("status holding 1,", 0), 0u) << *status;
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}
#endif

// restore-stream saves a moved stream's target under its media.role (pw-play's is Music) and
// hands it to the next stream with that role; it writes its file a second after a change.
TEST_F(PipeWireStreams, ABystanderWithTheSameRoleIsNeverDuckedAndNothingOfOursIsSaved) {
    auto meeting = playTone("fakemeet", "us.zoom.Zoom", "", "media.role = \"Music\"");
    auto mullwick = startMullwick({});
    holdAndDuck(*mullwick, "fakemeet");
    pause(1.5);
    EXPECT_FALSE(savedStateNamesMullwick()) << savedStreamState();

    auto bystander =
        playTone("musicplayer", "com.example.music", "", "media.role = \"Music\"", 660);
    EXPECT_TRUE(eventually([] { return direct("musicplayer", SINK_A); }, EVENT_SECONDS));
    EXPECT_TRUE(hears(std::hypot(0.25, 1.0) * TONE_RMS));
    EXPECT_TRUE(eventually([] { return tapped("fakemeet"); }, EVENT_SECONDS));

    mullwick->send("release");
    mullwick->waitFor("released");
    pause(2.5);  // our streams gone, restore-stream's file written
    EXPECT_FALSE(savedStateNamesMullwick()) << savedStreamState();
    const unsigned id = nodeId("musicplayer");
    for (const char* key : {"target.object", "target.node"}) {
        const std::string entry = metadataEntry(id, key);
        EXPECT_TRUE(entry.empty() || entry == "-1") << key << " = " << entry;
    }
    EXPECT_TRUE(hears(std::hypot(1.0, 1.0) * TONE_RMS));
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

// Two copies at once: the one that holds a program keeps it, the other neither takes it nor claims
// it, and takes it over once the first one is gone.
TEST_F(PipeWireStreams, AProgramAnotherInstanceHoldsIsLeftToItUntilItDies) {
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto first = startMullwick({});
    holdAndDuck(*first, "fakemeet");
    EXPECT_TRUE(hears(tonesLevel(1, 0.25)));

    auto second = startMullwick({});
    second->send("hold");
    second->waitFor("waiting");
    second->send("status");
    const std::optional<std::string> status = second->line();
    EXPECT_EQ(status.value_or("").rfind("status waiting,", 0), 0u) << status.value_or("");
    EXPECT_TRUE(hears(tonesLevel(1, 0.25)));  // still the first one's, ducked

    first->kill(SIGKILL);
    first->waitExit();
    second->waitFor("holding fakemeet");
    EXPECT_TRUE(hears(TONE_RMS));  // the second one's, at full gain
    EXPECT_TRUE(eventually([] { return tapped("fakemeet"); }, EVENT_SECONDS));
    second->send("quit");
    EXPECT_EQ(second->waitExit(), 0);
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
    pause(1.5);
    EXPECT_FALSE(savedStateNamesMullwick()) << savedStreamState();
}

TEST_F(PipeWireStreams, AfterACrashAReleaseReturnsTheProgramToTheSinkTheUserChose) {
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    const unsigned id = nodeId("fakemeet");
    ASSERT_NE(id, 0u);
    sendToSink(id, SINK_B);
    ASSERT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS));

    {
        auto crashed = startMullwick({});
        crashed->send("hold");
        crashed->waitFor("holding fakemeet");
        ASSERT_TRUE(eventually([] { return tapped("fakemeet"); }, EVENT_SECONDS));
        crashed->kill(SIGKILL);
        crashed->waitExit();
    }
    // Its guardian sends it back to the sink the user chose; nothing names our gone node in the
    // session manager's file.
    ASSERT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS));
    pause(1.5);
    EXPECT_FALSE(savedStateNamesMullwick()) << savedStreamState();

    auto mullwick = startMullwick({});
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    mullwick->send("release");
    mullwick->waitFor("released");
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS));
    // The user's own entry, as the crashed instance's guardian wrote it back; the one that named
    // that instance's node was never written back.
    EXPECT_EQ(metadataEntry(id, "target.object"), "mullwick-sink-b");
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
    sendToDefault(id);
}

}  // namespace

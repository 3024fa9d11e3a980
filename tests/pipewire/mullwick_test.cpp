// The real mullwick binary on a private PipeWire session, driven as a controlling application
// drives it, with what reaches the sink measured.
#include "harness/Mullwick.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <numeric>
#include <thread>

#include "kit/Graph.h"
#include "kit/Levels.h"
#include "kit/Metadata.h"
#include "kit/MullwickOnPipeWire.h"
#include "kit/PipeWireTest.h"
#include "kit/Players.h"
#include "kit/Processes.h"
#include "kit/Sinks.h"

namespace {

class PipeWireMullwick : public PipeWireTest {};

TEST_F(PipeWireMullwick, HoldDuckRestoreAndRelease) {
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    const double full = settledLevel(SINK_A, TONE_RMS, 0.05 * TONE_RMS);
    EXPECT_NEAR(full, TONE_RMS, 0.05 * TONE_RMS);

    auto mullwick = startMullwick();
    EXPECT_TRUE(holds(*mullwick, "fakemeet"));
    EXPECT_NEAR(settledLevel(SINK_A, full, 0.05 * full), full, 0.05 * full);

    EXPECT_NEAR(duckAndSettle(*mullwick, full), 0.25 * full, 0.05 * full);

    mullwick->send("restore");
    pause(1.5);
    EXPECT_NEAR(settledLevel(SINK_A, full, 0.05 * full), full, 0.05 * full);

    mullwick->send("release");
    mullwick->waitFor("released");
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
    EXPECT_NEAR(settledLevel(SINK_A, full, 0.05 * full), full, 0.05 * full);

    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

// Each channel reaches the sink on its own side, held and ducked: a program's left channel is
// never heard on the right, nor the right's silence on the left.
TEST_F(PipeWireMullwick, EachChannelIsHeardOnItsOwnSide) {
    auto program = playLeftTone("leftmeet", "us.zoom.Zoom");
    ASSERT_TRUE(eventually([] { return direct("leftmeet", SINK_A); }, EVENT_SECONDS));
    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, "leftmeet"));

    for (const double gain : {1.0, 0.25}) {
        if (gain < 1.0) mullwick->send("duck 0.25");
        std::pair<double, double> levels;
        EXPECT_TRUE(eventually(
            [&] {
                levels = sinkChannelLevels(SINK_A);
                return std::abs(levels.first - gain * TONE_RMS) <= 0.05 * TONE_RMS;
            },
            EVENT_SECONDS))
            << "left " << levels.first << " at gain " << gain;
        EXPECT_LT(levels.second, 0.01 * TONE_RMS) << "right, at gain " << gain;
    }

    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

TEST_F(PipeWireMullwick, AHoldTakesTheProgramOverWithoutAGap) {
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    ASSERT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
    auto mullwick = startMullwick();

    SinkRecording recording(SINK_A);
    ASSERT_TRUE(recording.waitFor(1.0));
    const off_t handOver = recording.mark();
    // Linked into our capture stream alone: our links into the bridge went too.
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    pause(1.0);
    const std::vector<double> levels = recording.stop(0.01);

    // Links of our own carry the program while the session manager moves it.
    EXPECT_TRUE(heardThroughout(levels, TONE_RMS, 100, windowsBefore(recording, handOver)));
}

TEST_F(PipeWireMullwick, ASecondProgramIsTakenOverToo) {
    auto first = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    duckAndSettle(*mullwick);

    auto second = playTone("faketeams", "com.microsoft.Teams", "", "", 660);
    mullwick->waitFor("holding fakemeet, faketeams");
    EXPECT_TRUE(
        eventually([] { return tapped("fakemeet") && tapped("faketeams"); }, EVENT_SECONDS));
    // Two tones of different frequencies: their powers add.
    const double ducked =
        settledLevel(SINK_A, std::sqrt(2.0) * 0.25 * TONE_RMS, 0.15 * 0.25 * TONE_RMS);
    EXPECT_NEAR(ducked * ducked, 2 * std::pow(0.25 * TONE_RMS, 2),
                0.5 * std::pow(0.25 * TONE_RMS, 2));

    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A) && direct("faketeams", SINK_A); },
                           EVENT_SECONDS));
}

TEST_F(PipeWireMullwick, ANewDefaultSinkCarriesTheTakeover) {
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    duckAndSettle(*mullwick);
    const std::vector<std::string> onlyA{SINK_A}, onlyB{SINK_B};
    ASSERT_EQ(mullwickPlaysTo(), onlyA);

    ASSERT_TRUE(setDefaultSink(SINK_B));
    mullwick->waitFor("output Mullwick test sink B");
    mullwick->waitFor("holding fakemeet");
    EXPECT_TRUE(eventually([] { return tapped("fakemeet"); }, EVENT_SECONDS));
    EXPECT_NEAR(settledLevel(SINK_B, 0.25 * TONE_RMS, 0.05 * TONE_RMS), 0.25 * TONE_RMS,
                0.05 * TONE_RMS);
    // The old sink's links go once the new ones carry the program: nothing of ours stays on it.
    EXPECT_TRUE(eventually([&] { return mullwickPlaysTo() == onlyB; }, EVENT_SECONDS))
        << ::testing::PrintToString(mullwickPlaysTo());
    EXPECT_LT(sinkLevel(SINK_A), 0.01);

    mullwick->send("release");
    mullwick->waitFor("released");
    // Released, the program follows the default like any other.
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS));
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
    // Our own playback stream was sent to the new sink; restore-stream keeps no target for it.
    pause(1.5);
    EXPECT_FALSE(savedStateNamesMullwick()) << savedStreamState();
}

TEST_F(PipeWireMullwick, KilledWhileHoldingTheProgramIsHeardAgainWithinASecond) {
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    const double ducked = 0.25 * TONE_RMS;
    ASSERT_NEAR(duckAndSettle(*mullwick), ducked, 0.05 * TONE_RMS);

    // What the sink hears is measured in its own time, so a busy machine cannot stretch it.
    SinkRecording recording(SINK_A);
    ASSERT_TRUE(recording.waitFor(0.5));
    mullwick->kill(SIGKILL);
    ASSERT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
    EXPECT_NEAR(settledLevel(SINK_A, TONE_RMS, 0.05 * TONE_RMS), TONE_RMS, 0.05 * TONE_RMS);
    const std::vector<double> levels = recording.stop(0.01);
    constexpr size_t skip = RECORDER_START_WINDOWS;
    ASSERT_GT(levels.size(), skip + 20);
    // The ducked tone, then at most a second of silence while the session manager relinks the
    // program, then the program at its own level.
    EXPECT_LT(longestBelow(levels, 0.5 * ducked, skip), 100u);
    const double last = std::accumulate(levels.end() - 20, levels.end(), 0.0) / 20;
    EXPECT_NEAR(last, TONE_RMS, 0.1 * TONE_RMS);
}

TEST_F(PipeWireMullwick, ASessionThatRefusesChangesIsNotAllowed) {
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    // The private session gives a client of this name the rights to look and nothing more.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("mullwick-restricted-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path copy = dir / "mullwick-restricted";
    std::filesystem::copy_file(MULLWICK_BINARY, copy,
                               std::filesystem::copy_options::overwrite_existing);

    const std::string replies =
        capture("(echo hold; sleep 1.5) | MULLWICK_AUDIO=pipewire " + copy.string() + " 2>&1");
    EXPECT_NE(replies.find("cannot not-allowed"), std::string::npos) << replies;
    EXPECT_EQ(replies.find("holding"), std::string::npos) << replies;
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
    std::filesystem::remove_all(dir);
}

}  // namespace

// A held program on a sink of one channel is heard as the server mixes it there itself: both of
// its channels, at the level it has played directly on that sink.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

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

// The sink of one channel the fixture makes, as NullSink names it.
constexpr const char* MONO_SINK = "mullwick-sink-mono";
// Its left channel a tone of amplitude 0.5, its right another tone at half that: a lost channel,
// or one mixed in at the wrong level, changes what a mono sink hears.
constexpr double LEFT_RMS = TONE_RMS, RIGHT_RMS = TONE_RMS / 2;
// 0.5 dB either way.
constexpr double WITHIN = 0.0593;

class PipeWireMonoSink : public PipeWireTest {
  protected:
    void SetUp() override {
        PipeWireTest::SetUp();
        if (IsSkipped()) return;
        sink_ = std::make_unique<NullSink>("mono", 48000, "mono", 1);
        ASSERT_TRUE(sink_->made()) << "pactl could not make a mono sink";
    }

    // A fake meeting program playing the two tones.
    static std::unique_ptr<Child> playTwoTones(const std::string& binary) {
        return playFile(
            binary, "us.zoom.Zoom",
            soundFile("two-tones", "synth 120 sine 440 sine 660 vol 0.5 remix 1 2v0.5"));
    }

    // Unloaded once the fixture has made sink A the default again.
    std::unique_ptr<NullSink> sink_;
};

::testing::AssertionResult within(double level, double expected) {
    if (std::abs(level / expected - 1.0) <= WITHIN) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << level << " is " << 20 * std::log10(level / expected) << " dB off " << expected;
}

// A program that opened its stream in stereo, held while the default sink becomes a mono one:
// the mono sink hears both channels mixed as the server mixes them for the program played there
// directly, and ducked at the asked gain; back on a stereo sink each channel is on its own side
// at its own level.
TEST_F(PipeWireMonoSink, AStereoProgramHeldOnAMonoSinkIsHeardAsTheServerMixesIt) {
    ASSERT_TRUE(setDefaultSink(SINK_A));
    auto program = playTwoTones("monomeet");
    ASSERT_TRUE(eventually([] { return direct("monomeet", SINK_A); }, EVENT_SECONDS));

    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, "monomeet"));
    ASSERT_TRUE(setDefaultSink(MONO_SINK));
    ASSERT_TRUE(eventually(
        [] {
            const auto sinks = mullwickPlaysTo();
            return sinks.size() == 1 && sinks[0] == MONO_SINK;
        },
        EVENT_SECONDS));
    // The server's own mix of the two tones into one channel: each at 1/√2.
    const double mixed = std::sqrt((LEFT_RMS * LEFT_RMS + RIGHT_RMS * RIGHT_RMS) / 2);
    const double held = settledLevel(MONO_SINK, mixed, 0.02 * mixed);
    EXPECT_TRUE(within(held, mixed)) << "held";
    EXPECT_TRUE(tapped("monomeet"));

    EXPECT_NEAR(duckAndSettle(*mullwick, held, MONO_SINK), 0.25 * held, 0.05 * held);
    mullwick->send("restore");
    EXPECT_TRUE(within(settledLevel(MONO_SINK, held, 0.02 * held), held)) << "restored";

    ASSERT_TRUE(setDefaultSink(SINK_A));
    std::pair<double, double> levels;
    EXPECT_TRUE(eventually(
        [&] {
            levels = sinkChannelLevels(SINK_A);
            return within(levels.first, LEFT_RMS) && within(levels.second, RIGHT_RMS);
        },
        EVENT_SECONDS))
        << "left " << levels.first << ", right " << levels.second;

    mullwick->send("release");
    mullwick->waitFor("released");
    ASSERT_TRUE(eventually([] { return direct("monomeet", SINK_A); }, EVENT_SECONDS));
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
    EXPECT_FALSE(savedStateNamesMullwick()) << savedStreamState();

    // What the server itself makes of the program on the mono sink, for comparison.
    ASSERT_TRUE(setDefaultSink(MONO_SINK));
    ASSERT_TRUE(eventually([] { return direct("monomeet", MONO_SINK); }, EVENT_SECONDS));
    const double heard = settledLevel(MONO_SINK, mixed, 0.02 * mixed);
    EXPECT_TRUE(within(held, heard)) << "held against direct";
}

// A program that started on the mono sink plays one channel, which our capture copies to both
// sides: held, the sink hears it as it heard it directly, not louder.
TEST_F(PipeWireMonoSink, AProgramOpenedOnAMonoSinkIsHeardAsBeforeWhenHeld) {
    ASSERT_TRUE(setDefaultSink(MONO_SINK));
    auto program = playTwoTones("monomeet");
    ASSERT_TRUE(eventually([] { return direct("monomeet", MONO_SINK); }, EVENT_SECONDS));
    const double mixed = std::sqrt((LEFT_RMS * LEFT_RMS + RIGHT_RMS * RIGHT_RMS) / 2);
    const double directly = settledLevel(MONO_SINK, mixed, 0.02 * mixed);
    EXPECT_TRUE(within(directly, mixed)) << "direct";

    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, "monomeet"));
    EXPECT_TRUE(within(settledLevel(MONO_SINK, directly, 0.02 * directly), directly)) << "held";
    EXPECT_NEAR(duckAndSettle(*mullwick, directly, MONO_SINK), 0.25 * directly, 0.05 * directly);

    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

}  // namespace

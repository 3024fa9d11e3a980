// A held program follows the default output to any sink: one on a driver of its own, as every
// real device has its own clock, at the rate and in the layout the server runs it at. Each sink
// is heard by a recorder of its own, linked to that sink alone: a recorder linked to two sinks
// would run both on one clock and hide what a second clock does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/Mullwick.h"
#include "kit/Graph.h"
#include "kit/Levels.h"
#include "kit/MullwickOnPipeWire.h"
#include "kit/PipeWireTest.h"
#include "kit/Players.h"
#include "kit/Processes.h"
#include "kit/Sinks.h"

namespace {

// A sink as pipewire-pulse makes one: a null sink on a driver of its own.
struct SinkKind {
    const char* name;
    int rate;
    const char* channelMap;  // PulseAudio's channel names, comma-separated
    unsigned channels;
};

// A meeting program of either kind of client, and the binary --only names.
enum class Player { native, pulse };

const char* binaryOf(Player player) { return player == Player::native ? "fakemeet" : "pacat"; }

std::unique_ptr<Child> startPlayer(Player player) {
    if (player == Player::native) return playTone("fakemeet", "us.zoom.Zoom");
    return playPulseTone(440);
}

// Each channel's level, measured until two measurements in a row agree: a program that has just
// moved, or a ramp under way, does not count as its level yet.
std::vector<double> steadyLevels(const std::string& sink, unsigned channels) {
    std::vector<double> last, now;
    eventually(
        [&] {
            last = std::move(now);
            now = typicalLevels(sink, channels);
            if (now.size() != channels || last.size() != channels) return false;
            for (unsigned c = 0; c < channels; ++c)
                if (std::abs(now[c] - last[c]) > 0.02 * std::max(now[c], 0.05)) return false;
            return true;
        },
        EVENT_SECONDS);
    return now;
}

double loudest(const std::vector<double>& levels) {
    return levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());
}

std::string show(const std::vector<double>& levels) {
    std::ostringstream out;
    for (double level : levels) out << level << ' ';
    return out.str();
}

// Whether each channel is at `gain` times its level in `reference`, within 0.5 dB of the
// loudest channel's level.
bool atGain(const std::vector<double>& levels, const std::vector<double>& reference, double gain) {
    if (levels.size() != reference.size() || reference.empty()) return false;
    const double within = 0.0593 * gain * loudest(reference);
    for (size_t c = 0; c < levels.size(); ++c)
        if (std::abs(levels[c] - gain * reference[c]) > within) return false;
    return true;
}

// Waits until the sink's channels are at `gain` times `reference`; the last levels measured.
std::vector<double> levelsReach(const std::string& sink, const std::vector<double>& reference,
                                double gain) {
    std::vector<double> levels;
    eventually(
        [&] {
            levels = typicalLevels(sink, unsigned(reference.size()));
            return atGain(levels, reference, gain);
        },
        EVENT_SECONDS);
    return levels;
}

// A stretch of what reaches the sink, in 10 ms windows, heard throughout: sound that drops out
// again and again (a cycle of every few missing, as where two clocks meet) leaves many windows far
// below the rest: a third of them or more where two clocks meet. A loaded machine may have the
// player or the recorder miss a cycle now and then, as it does without mullwick: up to one window
// in ten passes (seen: 7 in 100, at a load average of 8 to 10).
::testing::AssertionResult heardWithoutDropouts(const std::string& sink) {
    SinkRecording recording(sink);
    if (!recording.waitFor(3.0)) return ::testing::AssertionFailure() << "nothing recorded";
    const std::vector<double> levels = recording.stop();
    constexpr size_t skip = RECORDER_START_WINDOWS;
    if (levels.size() < skip + 200) return ::testing::AssertionFailure() << "too short a recording";
    std::vector<double> sorted(levels.begin() + skip, levels.end());
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    if (median < 0.01) return ::testing::AssertionFailure() << "silence: " << median;
    const size_t low = size_t(std::count_if(levels.begin() + skip, levels.end(),
                                            [&](double level) { return level < 0.5 * median; }));
    const double maxLevel = *std::max_element(levels.begin() + skip, levels.end());
    if (10 * low > levels.size() - skip)
        return ::testing::AssertionFailure()
               << low << " of " << levels.size() - skip << " windows below half the median";
    if (maxLevel > 1.3 * median)
        return ::testing::AssertionFailure()
               << "heard twice: " << maxLevel << " against " << median;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult holdsOne(const std::string& status) {
    if (status.rfind("status holding 1,", 0) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status: " << status;
}

struct Case {
    SinkKind sink;
    Player player;
};

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.sink.name) +
           (info.param.player == Player::native ? "Native" : "Pulse");
}

class PipeWireOutputs : public PipeWireTestWithParam<Case> {};

// Held and ducked on sink A, the default output moves to the new sink: it hears the program at a
// quarter of what it hears once the program, given back, plays there directly, channel by channel
// (so mixed as the server mixes the program there itself), without dropouts, while the status
// says it holds; restored, at the direct level.
TEST_P(PipeWireOutputs, TheHeldProgramIsHeardOnTheNewDefaultAsTheServerMixesIt) {
    const Case& param = GetParam();
    NullSink sink(param.sink.name, param.sink.rate, param.sink.channelMap, param.sink.channels);
    ASSERT_TRUE(sink.made()) << "pactl could not make " << sink.name();
    const unsigned channels = param.sink.channels;
    ASSERT_TRUE(setDefaultSink(SINK_A));
    auto program = startPlayer(param.player);
    ASSERT_TRUE(eventually([] { return sinkLevel(SINK_A) > TONE_RMS / 2; }, EVENT_SECONDS));
    const std::string binary = binaryOf(param.player);
    auto mullwick = startMullwick({"--only", binary});
    mullwick->send("hold");
    mullwick->waitFor("holding " + binary);
    mullwick->send("duck 0.25");

    ASSERT_TRUE(setDefaultSink(sink.name()));
    mullwick->waitFor("output ");
    mullwick->waitFor("holding " + binary);
    // Heard at all within the deadline, then steady: the duck has long ended by then.
    EXPECT_TRUE(eventually([&] { return loudest(sinkLevels(sink.name(), channels)) > 0.02; },
                           EVENT_SECONDS));
    const std::vector<double> held = steadyLevels(sink.name(), channels);
    EXPECT_TRUE(heardWithoutDropouts(sink.name()));
    EXPECT_TRUE(holdsOne(statusOf(*mullwick)));
    mullwick->send("restore");
    pause(1.0);
    const std::vector<double> restored = steadyLevels(sink.name(), channels);
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);

    // Given back, the program plays on the new default as the server mixes it there.
    pause(1.0);
    const std::vector<double> direct = steadyLevels(sink.name(), channels);
    ASSERT_GT(loudest(direct), TONE_RMS / 3) << show(direct);
    EXPECT_TRUE(atGain(held, direct, 0.25)) << show(held) << "against direct " << show(direct);
    EXPECT_TRUE(atGain(restored, direct, 1.0)) << show(restored) << "against " << show(direct);
}

const SinkKind OWN_48K{"own48k", 48000, "front-left,front-right", 2};
const SinkKind OWN_44K{"own44k", 44100, "front-left,front-right", 2};
const SinkKind OWN_96K{"own96k", 96000, "front-left,front-right", 2};
const SinkKind MONO{"mono", 48000, "mono", 1};
const SinkKind QUAD{"quad", 44100, "front-left,front-right,rear-left,rear-right", 4};
const SinkKind SURROUND{"surround", 48000,
                        "front-left,front-right,front-center,lfe,rear-left,rear-right", 6};

INSTANTIATE_TEST_SUITE_P(
    Sinks, PipeWireOutputs,
    ::testing::Values(Case{OWN_48K, Player::native}, Case{OWN_48K, Player::pulse},
                      Case{OWN_44K, Player::native}, Case{OWN_44K, Player::pulse},
                      Case{OWN_96K, Player::native}, Case{OWN_96K, Player::pulse},
                      Case{MONO, Player::native}, Case{MONO, Player::pulse},
                      Case{QUAD, Player::native}, Case{SURROUND, Player::native},
                      Case{SURROUND, Player::pulse}),
    caseName);

class PipeWireOutputMoves : public PipeWireTest {};

// The default output goes back and forth between sink A and a sink of another rate on a driver of
// its own, as a headset's would: after every move the new default hears the program ducked.
TEST_F(PipeWireOutputMoves, BackAndForthTwentyTimesEveryNewDefaultHearsTheProgram) {
    NullSink headset(OWN_44K.name, OWN_44K.rate, OWN_44K.channelMap, OWN_44K.channels);
    ASSERT_TRUE(headset.made());
    ASSERT_TRUE(setDefaultSink(SINK_A));
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick({"--only", "fakemeet"});
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    EXPECT_NEAR(duckAndSettle(*mullwick), 0.25 * TONE_RMS, 0.05 * TONE_RMS);

    const std::vector<double> full(2, TONE_RMS);
    for (int move = 1; move <= 20; ++move) {
        SCOPED_TRACE("move " + std::to_string(move));
        const std::string to = move % 2 ? headset.name() : std::string(SINK_A);
        ASSERT_TRUE(setDefaultSink(to));
        mullwick->waitFor("output ");
        mullwick->waitFor("holding fakemeet");
        const std::vector<double> held = levelsReach(to, full, 0.25);
        ASSERT_TRUE(atGain(held, full, 0.25)) << show(held);
    }
    EXPECT_TRUE(holdsOne(statusOf(*mullwick)));
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

// Clients that bind the default metadata as they start (pw-metadata here, a status bar's wpctl on a
// desktop) have the server send the changes that come meanwhile to them alone. Each change of the
// default output is still heard, if a moment later.
TEST_F(PipeWireOutputMoves, AChangeTheServerSentOnlyToABindingClientIsStillHeard) {
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick({"--only", "fakemeet"});
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    std::vector<std::unique_ptr<Child>> binders;
    for (int i = 0; i < 3; ++i)
        binders.push_back(std::make_unique<Child>(std::vector<std::string>{
            "sh", "-c", "while :; do pw-metadata -n default 0 default.audio.sink; done"}));
    for (int move = 1; move <= 10; ++move) {
        SCOPED_TRACE("move " + std::to_string(move));
        const bool toB = move % 2;
        ASSERT_TRUE(setDefaultSink(toB ? SINK_B : SINK_A));
        mullwick->waitFor(toB ? "output Mullwick test sink B" : "output Mullwick test sink A");
    }
    binders.clear();
    EXPECT_TRUE(holdsOne(statusOf(*mullwick)));
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

// The default sink goes while the program is held on it, as a headset unplugged mid-call: the
// meeting goes on, ducked, at the default the session manager picks next.
TEST_F(PipeWireOutputMoves, TheDefaultSinkRemovedInUseTheMeetingGoesOnAtTheNewDefault) {
    NullSink headset(OWN_44K.name, OWN_44K.rate, OWN_44K.channelMap, OWN_44K.channels);
    ASSERT_TRUE(headset.made());
    ASSERT_TRUE(setDefaultSink(headset.name()));
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick({"--only", "fakemeet"});
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    EXPECT_NEAR(duckAndSettle(*mullwick, TONE_RMS, headset.name().c_str()), 0.25 * TONE_RMS,
                0.05 * TONE_RMS);

    headset.unload();
    mullwick->waitFor("output Mullwick test sink A");
    mullwick->waitFor("holding fakemeet");
    const std::vector<double> full(2, TONE_RMS);
    const std::vector<double> held = levelsReach(SINK_A, full, 0.25);
    EXPECT_TRUE(atGain(held, full, 0.25)) << show(held);
    EXPECT_TRUE(heardWithoutDropouts(SINK_A));
    EXPECT_TRUE(eventually([] { return tapped("fakemeet"); }, EVENT_SECONDS));
    EXPECT_TRUE(holdsOne(statusOf(*mullwick)));

    mullwick->send("release");
    mullwick->waitFor("released");
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

// The sink's driver stops (paused, as a device that stops running): no sound moves through
// it, so it is no hold. mullwick rebuilds it; when that brings no sound either, it gives the
// program back ("released") and the status stops saying it holds. Once the sink runs again, a
// later look takes the program over again and the sink hears it ducked.
TEST_F(PipeWireOutputMoves, ASinkThatStopsRunningTheTakeoverIsNoHold) {
    NullSink headset(OWN_44K.name, OWN_44K.rate, OWN_44K.channelMap, OWN_44K.channels);
    ASSERT_TRUE(headset.made());
    ASSERT_TRUE(setDefaultSink(headset.name()));
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick({"--only", "fakemeet"});
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    mullwick->send("duck 0.25");
    const std::vector<double> full(2, TONE_RMS);
    EXPECT_TRUE(atGain(levelsReach(headset.name(), full, 0.25), full, 0.25));

    const std::string sink = std::to_string(nodeId(headset.name()));
    capture("pw-cli send-command " + sink + " Pause '{}' >/dev/null 2>&1");
    mullwick->waitFor("holding fakemeet");
    mullwick->waitFor("released");
    EXPECT_EQ(statusOf(*mullwick).rfind("status holding", 0), std::string::npos);

    capture("pw-cli send-command " + sink + " Start '{}' >/dev/null 2>&1");
    mullwick->waitFor("holding fakemeet");
    const std::vector<double> held = levelsReach(headset.name(), full, 0.25);
    EXPECT_TRUE(atGain(held, full, 0.25)) << show(held);
    EXPECT_TRUE(holdsOne(statusOf(*mullwick)));
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

// One of our links to the sink stops carrying sound: another program removed it, as a patchbay
// does, or the server left it paused as it made it. That channel is silent at the sink while the
// others play, so mullwick makes the link anew and the sink hears every channel ducked again.
TEST_F(PipeWireOutputMoves, ALinkOfOursToTheSinkThatStopsIsMadeAnew) {
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick({"--only", "fakemeet"});
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    mullwick->send("duck 0.25");
    const std::vector<double> full(2, TONE_RMS);
    ASSERT_TRUE(atGain(levelsReach(SINK_A, full, 0.25), full, 0.25));

    const std::string ours =
        capture("pw-link -o | grep -m1 '^mullwick-play-.*:output_FR$' | tr -d '\\n'");
    ASSERT_FALSE(ours.empty());
    capture("pw-link -d '" + ours + "' " + SINK_A + ":playback_FR");
    const std::vector<double> held = levelsReach(SINK_A, full, 0.25);
    EXPECT_TRUE(atGain(held, full, 0.25)) << show(held);
    EXPECT_NE(mullwick->stderrText().find("did not run"), std::string::npos)
        << "the person reading the log hears of it";
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

}  // namespace

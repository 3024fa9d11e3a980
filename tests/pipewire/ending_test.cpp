// How mullwick ends on a private PipeWire session while it holds a program: the program plays
// where the user had it, at full level, with nothing of mullwick's left in the metadata.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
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

struct EndingSignal {
    const char* name;
    int signal;
};
void PrintTo(const EndingSignal& s, std::ostream* os) { *os << s.name; }

class PipeWireEndingSignals : public PipeWireTestWithParam<EndingSignal> {};

// The program plays on the second sink; held, it plays through mullwick on the default one.
TEST_P(PipeWireEndingSignals, PutTheProgramBackOnItsOwnSinkAtFullLevel) {
    auto program = playTone("fakemeet", "us.zoom.Zoom", SINK_B);
    ASSERT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS));
    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    ASSERT_NEAR(duckAndSettle(*mullwick), 0.25 * TONE_RMS, 0.05 * TONE_RMS);

    mullwick->kill(GetParam().signal);
    EXPECT_EQ(mullwick->waitExit(EVENT_SECONDS), 0);
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS))
        << "linked to " << ::testing::PrintToString(linkedTo("fakemeet"));
    EXPECT_NEAR(settledLevel(SINK_B, TONE_RMS, 0.05 * TONE_RMS), TONE_RMS, 0.05 * TONE_RMS);
    EXPECT_LT(settledLevel(SINK_A, 0.0, 0.01), 0.01);
    const std::vector<std::string> stale = entriesNamingNoNode();
    EXPECT_TRUE(stale.empty()) << ::testing::PrintToString(stale);
}

INSTANTIATE_TEST_SUITE_P(Signals, PipeWireEndingSignals,
                         testing::Values(EndingSignal{"SIGTERM", SIGTERM},
                                         EndingSignal{"SIGINT", SIGINT},
                                         EndingSignal{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

// A release and a quit each hand the program back to its sink with no gap in what it hears, and
// leave no entry behind.
class PipeWireHandBack : public PipeWireTestWithParam<std::string> {};

TEST_P(PipeWireHandBack, HandsTheProgramBackWithoutAGap) {
    const std::string& command = GetParam();
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    pause(0.3);

    SinkRecording recording(SINK_A);
    ASSERT_TRUE(recording.waitFor(1.0));
    const off_t handOver = recording.mark();
    mullwick->send(command);
    if (command == "release")
        mullwick->waitFor("released");
    else
        EXPECT_EQ(mullwick->waitExit(EVENT_SECONDS), 0);
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
    // Past the moment our streams go too.
    pause(1.5);
    const std::vector<double> levels = recording.stop(0.01);

    EXPECT_TRUE(heardThroughout(levels, TONE_RMS, 150, windowsBefore(recording, handOver)));
    const std::vector<std::string> stale = entriesNamingNoNode();
    EXPECT_TRUE(stale.empty()) << ::testing::PrintToString(stale);
}

INSTANTIATE_TEST_SUITE_P(Commands, PipeWireHandBack, testing::Values("release", "quit"),
                         [](const auto& info) { return info.param; });

}  // namespace

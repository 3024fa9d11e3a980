// A mullwick that ceases to run while it holds a program, stopped (SIGSTOP) or killed (SIGKILL),
// on a private PipeWire session: its guardian has the program heard directly again on the sink
// the user had it on, leaves nothing of mullwick's in the metadata or in the session manager's
// saved state, and a mullwick that runs again takes the program over again.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>

#include "harness/Mullwick.h"
#include "kit/Graph.h"
#include "kit/Levels.h"
#include "kit/Metadata.h"
#include "kit/MullwickOnPipeWire.h"
#include "kit/PipeWireTest.h"
#include "kit/Players.h"
#include "kit/Processes.h"
#include "kit/Session.h"
#include "kit/Sinks.h"

namespace {

// The pids of the guardians watching the given process.
std::vector<pid_t> guardiansOf(pid_t pid) {
    std::vector<pid_t> found;
    const std::string wanted = std::string("--guardian-for") + '\0' + std::to_string(pid) + '\0';
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = readdir(proc)) {
        const pid_t candidate = pid_t(std::atoi(entry->d_name));
        if (candidate <= 0) continue;
        // Read by hand: a process may end while we read, which a stream reports by throwing.
        const int fd = open((std::string("/proc/") + entry->d_name + "/cmdline").c_str(), O_RDONLY);
        if (fd < 0) continue;
        std::string cmdline;
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof(buffer))) > 0) cmdline.append(buffer, size_t(got));
        close(fd);
        if (cmdline.find(wanted) != std::string::npos) found.push_back(candidate);
    }
    closedir(proc);
    return found;
}

// Holds the program, ducked to 0.25, and waits until the default sink hears it so.
void holdDucked(Mullwick& mullwick) {
    ASSERT_TRUE(holds(mullwick, "fakemeet"));
    const double ducked = 0.25 * TONE_RMS;
    ASSERT_NEAR(duckAndSettle(mullwick), ducked, 0.05 * TONE_RMS);
}

// The seconds from the mark to the first 10 ms window of the recording from which on the program
// is heard at its own level for 100 ms, or a negative number when it never is.
double heardAfter(const SinkRecording& recording, off_t mark, const std::vector<double>& levels) {
    const size_t from = size_t(recording.secondsAt(mark) / 0.01);
    for (size_t i = from; i + 10 <= levels.size(); ++i) {
        bool heard = true;
        for (size_t j = i; j < i + 10; ++j) heard = heard && levels[j] > 0.7 * TONE_RMS;
        if (heard) return double(i) * 0.01 - recording.secondsAt(mark);
    }
    return -1.0;
}

// Where the user had the program: on the second sink, or on the default one, where mullwick's
// own playback stream is too.
struct ProgramSink {
    const char* name;
    const char* sink;
};
void PrintTo(const ProgramSink& s, std::ostream* os) { *os << s.name; }

class PipeWireGuardian : public PipeWireTestWithParam<ProgramSink> {};

TEST_P(PipeWireGuardian, AStoppedMullwickHasTheProgramHeardOnItsSinkAndTakesItBackWhenItRuns) {
    const std::string sink = GetParam().sink;
    auto program = playTone("fakemeet", "us.zoom.Zoom", sink == SINK_B ? SINK_B : "");
    ASSERT_TRUE(eventually([&] { return direct("fakemeet", sink); }, EVENT_SECONDS));
    auto mullwick = startMullwick();
    holdDucked(*mullwick);
    if (HasFatalFailure()) return;

    // What the sink hears is measured in its own time, so a busy machine cannot stretch it.
    SinkRecording recording(sink);
    ASSERT_TRUE(recording.waitFor(0.5));
    const off_t stop = recording.mark();
    mullwick->kill(SIGSTOP);
    const auto stoppedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return direct("fakemeet", sink); }, EVENT_SECONDS))
        << "linked to " << ::testing::PrintToString(linkedTo("fakemeet"));
    const std::vector<std::string> ours = entriesNamingMullwick();
    EXPECT_TRUE(ours.empty()) << ::testing::PrintToString(ours);
    pause(4.0 -
          std::chrono::duration<double>(std::chrono::steady_clock::now() - stoppedAt).count());
    const std::vector<double> levels = recording.stop(0.01);

    const double after = heardAfter(recording, stop, levels);
    std::cout << "[ measured ] heard directly " << after << " s after SIGSTOP\n";
    EXPECT_GE(after, 0.0);
    EXPECT_LE(after, 0.5);
    // Once heard, it stays heard for the rest of the stop: the stopped process holds nothing up.
    // Held up, the program would be silent for the whole stop; the session manager relinking it
    // once more as our nodes go leaves a gap of up to 0.21 s on a loaded machine (measured under
    // ThreadSanitizer; a few cycles otherwise).
    const size_t heardFrom = size_t((recording.secondsAt(stop) + std::max(after, 0.0)) / 0.01);
    ASSERT_LT(heardFrom + 100, levels.size());
    EXPECT_LE(longestBelow(levels, 0.5 * TONE_RMS, heardFrom), 50u);

    mullwick->kill(SIGCONT);
    mullwick->waitFor("released");
    mullwick->waitFor("holding fakemeet");
    EXPECT_NE(mullwick->stderrText().find("the guardian gave the programs back"), std::string::npos)
        << "the person reading the log hears of it too";
    EXPECT_TRUE(eventually([] { return tapped("fakemeet"); }, EVENT_SECONDS));
    EXPECT_EQ(statusOf(*mullwick).rfind("status holding 1,", 0), 0u);
    const double ducked = 0.25 * TONE_RMS;
    EXPECT_NEAR(settledLevel(SINK_A, ducked, 0.05 * TONE_RMS), ducked, 0.05 * TONE_RMS);

    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
    EXPECT_TRUE(eventually([&] { return direct("fakemeet", sink); }, EVENT_SECONDS));
    EXPECT_TRUE(eventually([&] { return guardiansOf(mullwick->pid()).empty(); }, EVENT_SECONDS));
}

TEST_P(PipeWireGuardian, AKilledMullwickLeavesNothingAndTheProgramPlaysOnItsSink) {
    const std::string sink = GetParam().sink;
    auto program = playTone("fakemeet", "us.zoom.Zoom", sink == SINK_B ? SINK_B : "");
    ASSERT_TRUE(eventually([&] { return direct("fakemeet", sink); }, EVENT_SECONDS));
    auto mullwick = startMullwick();
    ASSERT_TRUE(
        eventually([&] { return guardiansOf(mullwick->pid()).size() == 1; }, EVENT_SECONDS));
    holdDucked(*mullwick);

    SinkRecording recording(sink);
    ASSERT_TRUE(recording.waitFor(0.5));
    const off_t kill = recording.mark();
    mullwick->kill(SIGKILL);
    mullwick->waitExit();
    EXPECT_TRUE(eventually([&] { return direct("fakemeet", sink); }, EVENT_SECONDS))
        << "linked to " << ::testing::PrintToString(linkedTo("fakemeet"));
    EXPECT_NEAR(settledLevel(sink, TONE_RMS, 0.05 * TONE_RMS), TONE_RMS, 0.05 * TONE_RMS);
    const std::vector<double> levels = recording.stop(0.01);
    const double after = heardAfter(recording, kill, levels);
    std::cout << "[ measured ] heard directly " << after << " s after SIGKILL\n";
    EXPECT_GE(after, 0.0);
    EXPECT_LE(after, 0.5);

    EXPECT_TRUE(eventually([&] { return guardiansOf(mullwick->pid()).empty(); }, EVENT_SECONDS));
    const std::vector<std::string> stale = entriesNamingNoNode();
    EXPECT_TRUE(stale.empty()) << ::testing::PrintToString(stale);
    pause(1.5);  // restore-stream saves its state a moment after a change
    EXPECT_FALSE(savedStateNamesMullwick()) << savedStreamState();
}

// Stopped only as long as the guardian takes to give the program back: once it runs again it
// takes the program back at once, at the level asked for, and in between says neither that it
// could not nor that no program plays (the connection the give-back ended is made anew first).
TEST(PipeWireGuardianBrief, ABriefStopCostsNoHold) {
    REQUIRE_PIPEWIRE_SESSION();
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick();
    holdDucked(*mullwick);
    if (HasFatalFailure()) return;
    for (int stop = 0; stop < 3; ++stop) {
        mullwick->kill(SIGSTOP);
        EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
        mullwick->kill(SIGCONT);
        mullwick->waitFor("released");
        const std::vector<std::string> between = mullwick->waitFor("holding fakemeet");
        for (const std::string& line : between) {
            EXPECT_NE(line.rfind("cannot ", 0), 0u) << line;
            EXPECT_NE(line, "waiting");
        }
        EXPECT_TRUE(eventually([] { return tapped("fakemeet"); }, EVENT_SECONDS));
        const double ducked = 0.25 * TONE_RMS;
        EXPECT_NEAR(settledLevel(SINK_A, ducked, 0.05 * TONE_RMS), ducked, 0.05 * TONE_RMS);
    }
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sinks, PipeWireGuardian,
                         testing::Values(ProgramSink{"SecondSink", SINK_B},
                                         ProgramSink{"DefaultSink", SINK_A}),
                         [](const auto& info) { return std::string(info.param.name); });

// A guardian killed on its own is followed by a new one, which gives the program back to the
// sink it was on when mullwick is killed in turn, and leaves nothing of mullwick's behind.
TEST(PipeWireGuardianKilled, ANewGuardianTakesOverFromAKilledOne) {
    REQUIRE_PIPEWIRE_SESSION();
    auto program = playTone("fakemeet", "us.zoom.Zoom", SINK_B);
    ASSERT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS));
    auto mullwick = startMullwick();
    holdDucked(*mullwick);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        eventually([&] { return guardiansOf(mullwick->pid()).size() == 1; }, EVENT_SECONDS));
    const pid_t first = guardiansOf(mullwick->pid()).at(0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<pid_t> now = guardiansOf(mullwick->pid());
            return now.size() == 1 && now[0] != first;
        },
        EVENT_SECONDS));
    EXPECT_TRUE(tapped("fakemeet")) << "the hold went with the guardian";

    mullwick->kill(SIGKILL);
    mullwick->waitExit();
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS))
        << "linked to " << ::testing::PrintToString(linkedTo("fakemeet"));
    EXPECT_NEAR(settledLevel(SINK_B, TONE_RMS, 0.05 * TONE_RMS), TONE_RMS, 0.05 * TONE_RMS);
    const std::vector<std::string> stale = entriesNamingNoNode();
    EXPECT_TRUE(stale.empty()) << ::testing::PrintToString(stale);
}

// Killed while it puts the program back: until the server has the put-back, the entries still
// name mullwick's nodes, and the guardian gives the program back to the sink it was on.
TEST(PipeWireGuardianKilled, AKillDuringAReleaseLeavesTheProgramOnItsSink) {
    REQUIRE_PIPEWIRE_SESSION();
    auto program = playTone("fakemeet", "us.zoom.Zoom", SINK_B);
    ASSERT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS));
    for (const double delay : {0.0, 0.03, 0.1}) {
        SCOPED_TRACE(delay);
        auto mullwick = startMullwick();
        holdDucked(*mullwick);
        if (HasFatalFailure()) return;
        mullwick->send("release");
        pause(delay);
        mullwick->kill(SIGKILL);
        mullwick->waitExit();
        EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS))
            << "linked to " << ::testing::PrintToString(linkedTo("fakemeet"));
        const std::vector<std::string> stale = entriesNamingNoNode();
        EXPECT_TRUE(stale.empty()) << ::testing::PrintToString(stale);
    }
}

// A stream that names itself like a node of mullwick's, after a real sink, and claims mullwick's
// pid is not taken for one: the give-back at mullwick's death leaves alone the entry that keeps
// another program on that sink.
TEST(PipeWireGuardianImpostor, AStreamPosingAsMullwicksIsNotActedOn) {
    REQUIRE_PIPEWIRE_SESSION();
    auto bystander = playTone("musicplayer", "");
    const unsigned id = nodeId("musicplayer");
    ASSERT_NE(id, 0u);
    sendToSink(id, SINK_B);
    ASSERT_TRUE(eventually([] { return direct("musicplayer", SINK_B); }, EVENT_SECONDS));
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick();
    // Named after the sink, as nothing that plays is named: started as it is, not as a program.
    Child impostor({"pw-play", "--properties",
                    std::string("{ node.name = \"") + SINK_B +
                        "\" node.link-group = \"mullwick-impostor\" application.process.id = " +
                        std::to_string(mullwick->pid()) + " }",
                    "--volume", "0", toneFile(660)});
    ASSERT_TRUE(eventually([] { return !linkedTo(SINK_B).empty(); }, EVENT_SECONDS));
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));

    mullwick->kill(SIGKILL);
    mullwick->waitExit();
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
    EXPECT_TRUE(eventually([&] { return guardiansOf(mullwick->pid()).empty(); }, EVENT_SECONDS));
    EXPECT_EQ(metadataEntry(id, "target.object"), SINK_B);
    EXPECT_TRUE(direct("musicplayer", SINK_B))
        << "linked to " << ::testing::PrintToString(linkedTo("musicplayer"));
    sendToDefault(id);
}

// An orderly quit disarms the guardian before it ends: a move the user makes afterwards stays.
TEST(PipeWireGuardianQuiet, AfterAQuitTheGuardianWritesNothing) {
    REQUIRE_PIPEWIRE_SESSION();
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    const unsigned id = nodeId("fakemeet");
    ASSERT_NE(id, 0u);
    auto mullwick = startMullwick();
    const pid_t pid = mullwick->pid();
    holdDucked(*mullwick);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return guardiansOf(pid).size() == 1; }, EVENT_SECONDS));
    const std::vector<pid_t> guardians = guardiansOf(pid);
    ASSERT_EQ(guardians.size(), 1u);
    // Stopped while it ends: a guardian that still thought itself armed would act now.
    ::kill(guardians[0], SIGSTOP);
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
    ASSERT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
    sendToSink(id, SINK_B);
    ASSERT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS));
    ::kill(guardians[0], SIGCONT);
    EXPECT_TRUE(eventually([&] { return guardiansOf(pid).empty(); }, EVENT_SECONDS));
    EXPECT_EQ(metadataEntry(id, "target.object"), "mullwick-sink-b");
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_B); }, EVENT_SECONDS));
    sendToDefault(id);
}

}  // namespace

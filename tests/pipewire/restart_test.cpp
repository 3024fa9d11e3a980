// A restart of the user's sound server while mullwick holds: every client is cut off, mullwick
// says what it lost, and once the server is back it takes the meeting programs over again at the
// level the client asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/Mullwick.h"
#include "kit/Graph.h"
#include "kit/Levels.h"
#include "kit/Metadata.h"
#include "kit/MullwickOnPipeWire.h"
#include "kit/Players.h"
#include "kit/Processes.h"
#include "kit/Session.h"
#include "kit/Sinks.h"

namespace {

// Stops PipeWire, WirePlumber and pipewire-pulse of the private session and starts them again
// with the same folders and state.
bool restartSession() {
    return std::system(("'" + sessionScript() + "' restart >/dev/null").c_str()) == 0;
}

// WirePlumber writes the default sink the user chose to its state a moment after it changes; a
// restart before that brings back the one before (a test that has just sent the default to
// another sink and back). True once the state names sink A, or no choice at all.
bool sinkASavedAsDefault() {
    std::istringstream file(wirePlumberState("default-nodes"));
    const std::string key = "default.configured.audio.sink=";
    std::string line;
    while (std::getline(file, line))
        if (line.rfind(key, 0) == 0) return line == key + SINK_A;
    return true;
}

TEST(PipeWireRestart, TheProgramsAreTakenOverAgainOnceTheServerIsBack) {
    REQUIRE_PIPEWIRE_SESSION();
    ASSERT_TRUE(setDefaultSink(SINK_A));
    ASSERT_TRUE(eventually(sinkASavedAsDefault, EVENT_SECONDS));
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, "fakemeet"));
    mullwick->send("duck 0.25");

    ASSERT_TRUE(restartSession());
    // Cut off, it no longer carries anything, and says so.
    mullwick->waitFor("released");
    program.reset();  // its connection died with the server

    auto again = playTone("fakemeet", "us.zoom.Zoom");
    mullwick->waitFor("holding fakemeet");
    EXPECT_TRUE(eventually([] { return tapped("fakemeet"); }, EVENT_SECONDS))
        << "linked to " << ::testing::PrintToString(linkedTo("fakemeet"));
    const double ducked = 0.25 * TONE_RMS;
    EXPECT_NEAR(settledLevel(SINK_A, ducked, 0.05 * TONE_RMS), ducked, 0.05 * TONE_RMS);

    const std::string status = statusOf(*mullwick);
    EXPECT_EQ(status.rfind("status holding 1, gain 0.25 (wanted 0.25)", 0), 0u) << status;
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
    // The person at the terminal read of the loss and of the return, in that order.
    const std::string errors = mullwick->stderrText();
    const size_t lost = errors.find("mullwick: lost PipeWire: ");
    const size_t back = errors.find("mullwick: PipeWire is reached again\n");
    EXPECT_NE(lost, std::string::npos) << errors;
    EXPECT_NE(back, std::string::npos) << errors;
    EXPECT_LT(lost, back) << errors;
}

// No server to reach (an empty runtime folder) is no meeting to the client, who hears "waiting";
// standard error says why, once.
TEST(PipeWireReach, NoServerIsSaidOnStandardError) {
    char folder[] = "/tmp/mullwick-no-server.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    Mullwick::Options options;
    options.env = {{"MULLWICK_AUDIO", "pipewire"},
                   {"XDG_RUNTIME_DIR", folder},
                   {"PIPEWIRE_RUNTIME_DIR", folder},
                   {"PIPEWIRE_REMOTE", "pipewire-0"}};
    Mullwick mullwick(options);
    EXPECT_EQ(mullwick.line(), "ready");
    mullwick.send("hold");
    EXPECT_EQ(mullwick.line(), "waiting");
    mullwick.send("quit");
    EXPECT_EQ(mullwick.waitExit(EVENT_SECONDS), 0);
    const std::string errors = mullwick.stderrText();
    EXPECT_EQ(errors.rfind("mullwick: PipeWire cannot be reached: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    rmdir(folder);
}

// WirePlumber alone restarted while mullwick holds, in a session where WirePlumber creates the
// sinks as it creates a desktop's sound cards: they go with it and come back new, and the
// metadata's entries go too. mullwick keeps the hold and takes the program over again, ducked, once
// WirePlumber is back, and leaves nothing of its own behind when it ends.
TEST(PipeWireRestart, TheProgramsAreTakenOverAgainOnceWirePlumberAloneIsBack) {
    REQUIRE_PIPEWIRE_SESSION();
    OwnSession session("--sinks-from-wireplumber");
    ASSERT_TRUE(session.started());
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    auto mullwick = startMullwick();
    mullwick->send("hold");
    mullwick->waitFor("holding fakemeet");
    EXPECT_NEAR(duckAndSettle(*mullwick), 0.25 * TONE_RMS, 0.05 * TONE_RMS);

    ASSERT_TRUE(session.run("restart-wireplumber"));
    // The default sink went with WirePlumber ("output ?" when it stays away long enough); the
    // hold is built again once the new one is there (a build tried in between, with no session
    // manager to move streams, says "cannot").
    mullwick->waitFor("output Mullwick test sink A");

    // The program that played through the restart is lost to WirePlumber 0.4.13, with or without
    // mullwick: it never links again a stream whose ports the one before it set up (it sets them
    // up as they are and waits for a change that never comes), and when it meets the stream
    // before its sinks are back it tells the program there is no sink, which ends pw-play. So
    // the program opens its stream anew, as one that went silent would.
    program.reset();
    auto again = playTone("fakemeet", "us.zoom.Zoom");
    EXPECT_TRUE(eventually([] { return tapped("fakemeet"); }, EVENT_SECONDS))
        << "linked to " << ::testing::PrintToString(linkedTo("fakemeet"));
    const double ducked = 0.25 * TONE_RMS;
    EXPECT_NEAR(settledLevel(SINK_A, ducked, 0.05 * TONE_RMS), ducked, 0.05 * TONE_RMS);
    mullwick->send("status");
    std::optional<std::string> status = mullwick->line();
    std::string lastState;  // the last notice that says what the hold is
    while (status && status->rfind("status ", 0) != 0) {
        for (const char* state : {"holding ", "waiting", "released", "cannot "})
            if (status->rfind(state, 0) == 0) lastState = *status;
        status = mullwick->line();
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(lastState, "holding fakemeet");
    EXPECT_EQ(status->rfind("status holding 1, gain 0.25 (wanted 0.25)", 0), 0u) << *status;
    EXPECT_TRUE(status->ends_with(", output Mullwick test sink A")) << *status;

    mullwick->send("release");
    mullwick->waitFor("released");
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS))
        << "linked to " << ::testing::PrintToString(linkedTo("fakemeet"));
    EXPECT_NEAR(settledLevel(SINK_A, TONE_RMS, 0.05 * TONE_RMS), TONE_RMS, 0.05 * TONE_RMS);
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(EVENT_SECONDS), 0);
    const std::vector<std::string> ours = entriesNamingMullwick();
    EXPECT_TRUE(ours.empty()) << ::testing::PrintToString(ours);
    const std::vector<std::string> stale = entriesNamingNoNode();
    EXPECT_TRUE(stale.empty()) << ::testing::PrintToString(stale);
    pause(1.5);  // restore-stream saves its state a moment after a change
    EXPECT_FALSE(savedStateNamesMullwick()) << savedStreamState();
    EXPECT_TRUE(direct("fakemeet", SINK_A)) << ::testing::PrintToString(linkedTo("fakemeet"));
}

}  // namespace

// A restart of the user's sound server while mullwick holds: every client is cut off, mullwick
// says what it lost, and once the server is back it takes the meeting programs over again at the
// level the client asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "SessionKit.h"
#include "harness/Mullwick.h"

namespace {

// Stops PipeWire, WirePlumber and pipewire-pulse of the private session and starts them again
// with the same folders and state.
bool restartSession() {
    const std::string command =
        std::string("'") + MULLWICK_SOURCE_DIR + "/scripts/pipewire-session.sh' restart >/dev/null";
    return std::system(command.c_str()) == 0;
}

TEST(PipeWireRestart, TheProgramsAreTakenOverAgainOnceTheServerIsBack) {
    REQUIRE_PIPEWIRE_SESSION();
    auto program = playTone("fakemeet", "us.zoom.Zoom");
    Mullwick::Options options;
    options.env["MULLWICK_AUDIO"] = "pipewire";
    Mullwick mullwick(options);
    mullwick.waitFor("ready");
    mullwick.send("hold");
    mullwick.waitFor("holding fakemeet");
    mullwick.send("duck 0.25");

    ASSERT_TRUE(restartSession());
    // Cut off, it no longer carries anything, and says so.
    mullwick.waitFor("released");
    program.reset();  // its connection died with the server

    auto again = playTone("fakemeet", "us.zoom.Zoom");
    mullwick.waitFor("holding fakemeet");
    EXPECT_TRUE(eventually([] { return tapped("fakemeet"); }, EVENT_SECONDS))
        << "linked to " << ::testing::PrintToString(linkedTo("fakemeet"));
    const double ducked = 0.25 * TONE_RMS;
    EXPECT_NEAR(settledLevel(SINK_A, ducked, 0.05 * TONE_RMS), ducked, 0.05 * TONE_RMS);

    mullwick.send("status");
    std::optional<std::string> status = mullwick.line();
    while (status && status->rfind("status ", 0) != 0) status = mullwick.line();  // notices first
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind("status holding 1, gain 0.25 (wanted 0.25)", 0), 0u) << *status;
    mullwick.send("quit");
    EXPECT_EQ(mullwick.waitExit(EVENT_SECONDS), 0);
    EXPECT_TRUE(eventually([] { return direct("fakemeet", SINK_A); }, EVENT_SECONDS));
}

}  // namespace

// Holding meeting programs end to end: discovery, rebuilds, release, back-off and refusals, as a
// controlling application sees them and as the simulator's trace records them.
#include <gtest/gtest.h>

#include "harness/Mullwick.h"
#include "harness/Trace.h"

namespace {

const char* TWO_PROGRAMS = R"(
device spk "Desk Speakers" default
device hp "Headphones"
process 501 com.apple.Music "Music"
process 502 us.zoom.xos "zoom.us"
process 503 com.google.Chrome.helper "Google Chrome Helper"
)";

Mullwick::Options world(std::string text, std::vector<std::string> arguments = {}) {
    Mullwick::Options o;
    o.world = std::move(text);
    o.arguments = std::move(arguments);
    return o;
}

std::string statusWord(Mullwick& m) {
    m.send("status");
    const auto line = m.line();
    if (!line) return "(no status)";
    const auto comma = line->find(',');
    return line->substr(7, comma - 7);
}

TEST(Hold, TakesOverTheMeetingProgramsInDiscoveryOrder) {
    Mullwick m(world(TWO_PROGRAMS));
    ASSERT_EQ(m.line(), "ready");
    m.send("hold");
    EXPECT_EQ(m.line(), "holding zoom.us, Google Chrome Helper");
    EXPECT_EQ(statusWord(m), "holding 2");
    m.send("hold");  // already holding: nothing is rebuilt, nothing written
    EXPECT_EQ(statusWord(m), "holding 2");
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
    EXPECT_EQ(m.line(1.0), std::nullopt) << "quit writes nothing, not even released";

    const Trace trace(m.trace());
    EXPECT_EQ(trace.count("AudioHardwareCreateProcessTap"), 1);
    EXPECT_TRUE(trace.allDestroyed()) << trace.text();
}

TEST(Hold, FollowsProgramsAsTheyComeAndGo) {
    Mullwick m(world(std::string(TWO_PROGRAMS) + R"(
at 1.0 process 504 us.zoom.xos "zoom.us"
at 5.0 exit 502
at 5.0 exit 503
at 5.0 exit 504
)"));
    ASSERT_EQ(m.line(), "ready");
    m.send("hold");
    EXPECT_EQ(m.line(), "holding zoom.us, Google Chrome Helper");
    EXPECT_EQ(m.line(), "holding zoom.us, Google Chrome Helper, zoom.us");
    EXPECT_EQ(m.line(), "released");
    EXPECT_EQ(m.line(), "waiting");
    EXPECT_TRUE(m.quietFor(2.5)) << "later ticks write nothing";
    m.send("hold");
    EXPECT_EQ(m.line(), "waiting") << "each hold says waiting again";
    EXPECT_EQ(statusWord(m), "waiting");
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
    const Trace trace(m.trace());
    EXPECT_EQ(trace.count("AudioHardwareCreateProcessTap"), 2);
    EXPECT_TRUE(trace.allDestroyed()) << trace.text();
}

TEST(Hold, ReleaseGivesTheProgramsBackOnce) {
    Mullwick m(world(TWO_PROGRAMS));
    ASSERT_EQ(m.line(), "ready");
    m.send("release");  // nothing running: nothing written
    EXPECT_TRUE(m.quietFor(0.3));
    m.send("hold");
    EXPECT_EQ(m.line(), "holding zoom.us, Google Chrome Helper");
    m.send("release");
    m.send("release");
    EXPECT_EQ(m.line(), "released");
    EXPECT_TRUE(m.quietFor(0.5));
    EXPECT_EQ(statusWord(m), "idle");
    // Release and hold again within the follow-up's delay: the takeover stays, at full gain. The
    // three come in one write, so the program reads them together however busy the machine is.
    m.send("hold");
    EXPECT_EQ(m.line(), "holding zoom.us, Google Chrome Helper");
    m.sendRaw("duck 0.5\nrelease\nhold\n");
    EXPECT_TRUE(m.quietFor(0.5));
    m.send("status");
    const auto status = m.line();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind("status holding 2, gain 1.00 (wanted 1.00)", 0), 0u) << *status;
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
    EXPECT_TRUE(Trace(m.trace()).allDestroyed());
}

TEST(Hold, ABurstOfOutputChangesRebuildsOnceOnTheNewDevice) {
    Mullwick m(world(std::string(TWO_PROGRAMS) +
                     "at 1.0 default hp\nat 1.0 default spk\nat 1.0 default hp\n"));
    ASSERT_EQ(m.line(), "ready");
    m.send("hold");
    EXPECT_EQ(m.line(), "holding zoom.us, Google Chrome Helper");
    EXPECT_EQ(m.line(), "output Headphones");
    EXPECT_EQ(m.line(), "holding zoom.us, Google Chrome Helper");
    EXPECT_TRUE(m.quietFor(1.0));
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
    const Trace trace(m.trace());
    const auto aggregates = trace.lines("AudioHardwareCreateAggregateDevice");
    ASSERT_EQ(aggregates.size(), 2u);
    EXPECT_NE(aggregates[0].find("main=spk"), std::string::npos) << aggregates[0];
    EXPECT_NE(aggregates[1].find("main=hp"), std::string::npos) << aggregates[1];
    EXPECT_TRUE(trace.allDestroyed()) << trace.text();
}

TEST(Hold, RefusedCaptureEndsTheHoldWithoutRetries) {
    Mullwick m(world(std::string(TWO_PROGRAMS) + "deny-capture\n"));
    ASSERT_EQ(m.line(), "ready");
    m.send("hold");
    EXPECT_EQ(m.line(), "cannot not-allowed");
    EXPECT_TRUE(m.quietFor(4.5)) << "nothing retries a refusal";
    EXPECT_EQ(statusWord(m), "idle");
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
    EXPECT_EQ(Trace(m.trace()).count("AudioHardwareCreateProcessTap"), 1);
}

TEST(Hold, AFailedStartIsRetriedAfterTheBackOff) {
    Mullwick m(
        world(std::string(TWO_PROGRAMS) + "fail AudioHardwareCreateProcessTap -50 times=1\n"));
    ASSERT_EQ(m.line(), "ready");
    m.send("hold");
    EXPECT_EQ(m.line(), "cannot tap -50");
    EXPECT_EQ(statusWord(m), "waiting");
    EXPECT_EQ(m.line(), "holding zoom.us, Google Chrome Helper");
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
    EXPECT_EQ(Trace(m.trace()).count("AudioHardwareCreateProcessTap"), 2);
}

// The client hears "cannot REASON"; the person at the terminal reads why on standard error, and
// the client's output carries nothing of it.
TEST(Hold, AFailedBuildIsExplainedOnStandardError) {
    struct Case {
        const char* statement;
        const char* reply;
        const char* explained;
    };
    for (const Case& c : {
             Case{"fail AudioHardwareCreateAggregateDevice '!dev' times=1",
                  "cannot joined device '!dev'",
                  "mullwick: a takeover could not be built: joined device '!dev' (the output "
                  "device went away during the build); next try in 2 s"},
             Case{"fail AudioHardwareCreateProcessTap -50 times=1", "cannot tap -50",
                  "mullwick: a takeover could not be built: tap -50; next try in 2 s"},
             Case{"deny-capture", "cannot not-allowed",
                  "mullwick: a takeover could not be built: the audio system refused to let "
                  "mullwick capture the programs; no new try until the next hold"},
         }) {
        SCOPED_TRACE(c.statement);
        Mullwick m(world(std::string(TWO_PROGRAMS) + c.statement + "\n"));
        ASSERT_EQ(m.line(), "ready");
        m.send("hold");
        EXPECT_EQ(m.line(), c.reply);
        m.send("quit");
        EXPECT_EQ(m.waitExit(), 0);
        EXPECT_EQ(m.stderrText(), std::string(c.explained) + "\n");
    }
}

TEST(Hold, OptionsChooseThePrograms) {
    Mullwick m(world(R"(
device spk "Speakers" default
process self us.zoom.self "mullwick"
process 601 - "Zoom Meeting"
process 602 com.Example.Recorder ""
process 603 org.mozilla.firefox "Firefox"
process 604 com.example.other "Other"
)",
                     {"--only", "ZOOM,recorder", "--exclude", "com.example.rec"}));
    ASSERT_EQ(m.line(), "ready");
    m.send("hold");
    EXPECT_EQ(m.line(), "holding Zoom Meeting");
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
}

TEST(Hold, AProgramWithoutNameIsShownByItsBundle) {
    Mullwick m(world(R"(
device spk "Speakers" default
process 701 Com.Microsoft.Teams2 ""
)"));
    ASSERT_EQ(m.line(), "ready");
    m.send("hold");
    EXPECT_EQ(m.line(), "holding com.microsoft.teams2");
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
}

}  // namespace

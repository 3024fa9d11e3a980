// Ending while mullwick holds a meeting program: "quit", the end of input and the ending signals
// give the program back as "release" does, and a stop asked for (Ctrl-Z) gives it back until the
// process runs again.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "harness/Mullwick.h"
#include "harness/Trace.h"
#include "tools/WavFile.h"

namespace {

const char* WORLD = R"(
device spk "Speakers" rate=48000 default
process 502 us.zoom.xos "zoom.us" tone=440 level=0.5
)";
constexpr float DIRECT = 0.5f;  // the program's level played directly

Mullwick::Options world() {
    Mullwick::Options o;
    o.world = WORLD;
    o.wav = true;
    return o;
}

// The process's state letter from /proc: 'T' while it is stopped.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    return close == std::string::npos || close + 2 >= all.size() ? '?' : all[close + 2];
}

bool eventually(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Every way the process ends on its own: the command, the end of input and the ending signals.
struct Ending {
    const char* name;
    std::function<void(Mullwick&)> end;
};
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class Endings : public testing::TestWithParam<Ending> {};

TEST_P(Endings, GiveTheProgramBackAsReleaseDoesAndExitWithStatusZero) {
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    m.send("hold");
    ASSERT_EQ(m.line(), "holding zoom.us");
    m.send("duck 0.25");
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));

    GetParam().end(m);
    EXPECT_EQ(m.waitExit(), 0);
    EXPECT_EQ(m.line(1.0), std::nullopt) << "an ending writes nothing";
    const Trace trace(m.trace());
    EXPECT_TRUE(trace.allDestroyed()) << trace.text();

    std::string error;
    const Wav wav = readWav(m.wavPath(), error);
    ASSERT_EQ(error, "");
    const std::vector<float> peaks = wav.blockPeaks(240);  // 5 ms: two periods of the tone
    ASSERT_GT(peaks.size(), 300u);
    // Ducked when the signal came; at the end the program plays directly, at full level.
    size_t ducked = 0;
    while (ducked < peaks.size() && peaks[ducked] > 0.26f * DIRECT) ++ducked;
    ASSERT_LT(ducked, peaks.size()) << "never ducked";
    size_t full = ducked;
    while (full < peaks.size() && peaks[full] < 0.98f * DIRECT) ++full;
    ASSERT_LT(full, peaks.size()) << "not back at full level before the end";
    size_t rise = full;
    while (rise > 0 && peaks[rise - 1] > 0.26f * DIRECT) --rise;
    // The rise takes the release's 30 ms, not a jump, and nothing is silent on the way.
    EXPECT_GE(full - rise, 4u) << "the level jumped";
    EXPECT_LE(full - rise, 9u);
    for (size_t i = 2; i + 1 < peaks.size(); ++i)
        ASSERT_GT(peaks[i], 0.2f * DIRECT) << "gap at " << i;
    for (size_t i = full; i + 1 < peaks.size(); ++i) ASSERT_NEAR(peaks[i], DIRECT, 0.02f * DIRECT);
}

INSTANTIATE_TEST_SUITE_P(Signals, Endings,
                         testing::Values(Ending{"quit", [](Mullwick& m) { m.send("quit"); }},
                                         Ending{"endOfInput", [](Mullwick& m) { m.closeInput(); }},
                                         Ending{"SIGTERM", [](Mullwick& m) { m.kill(SIGTERM); }},
                                         Ending{"SIGINT", [](Mullwick& m) { m.kill(SIGINT); }},
                                         Ending{"SIGHUP", [](Mullwick& m) { m.kill(SIGHUP); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Signals, AnEndingSignalWhileIdleExitsWithStatusZero) {
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    m.kill(SIGTERM);
    EXPECT_EQ(m.waitExit(), 0);
}

TEST(Signals, AStopGivesTheProgramBackAndTheHoldComesBackAfterIt) {
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    m.send("hold");
    ASSERT_EQ(m.line(), "holding zoom.us");
    m.send("duck 0.5");

    m.kill(SIGTSTP);
    EXPECT_EQ(m.line(), "released");
    ASSERT_TRUE(eventually([&] { return processState(m.pid()) == 'T'; }, EVENT_SECONDS))
        << "the process did not stop";
    const Trace stopped(m.trace());
    EXPECT_TRUE(stopped.allDestroyed()) << stopped.text();

    m.kill(SIGCONT);
    EXPECT_EQ(m.line(), "holding zoom.us");
    m.send("status");
    const auto status = m.line();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->rfind("status holding 1, ", 0), 0u) << *status;
    EXPECT_NE(status->find("(wanted 0.50)"), std::string::npos) << "the duck is wanted still";

    // A stop while nothing is held only stops; a hold no longer wanted is not taken up again.
    m.send("release");
    EXPECT_EQ(m.line(), "released");
    m.kill(SIGTSTP);
    ASSERT_TRUE(eventually([&] { return processState(m.pid()) == 'T'; }, EVENT_SECONDS));
    m.kill(SIGCONT);
    m.send("status");
    const auto idle = m.line();
    ASSERT_TRUE(idle);
    EXPECT_EQ(idle->rfind("status idle, ", 0), 0u) << *idle;
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
    EXPECT_TRUE(Trace(m.trace()).allDestroyed());
}

}  // namespace

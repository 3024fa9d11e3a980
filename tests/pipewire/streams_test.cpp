// Every stream of a held program is heard through the takeover, whenever it opens and whichever
// API it plays through, and nothing else is touched: the real binary on a private session.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <thread>

#include "SessionKit.h"
#include "harness/Mullwick.h"

namespace {

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The level of n tones of different frequencies, each at the given gain: their powers add.
double tonesLevel(int n, double gain) { return std::sqrt(double(n)) * gain * TONE_RMS; }

class PipeWireStreams : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PIPEWIRE_SESSION(); }

    static std::unique_ptr<Mullwick> start(std::vector<std::string> arguments) {
        Mullwick::Options options;
        options.env["MULLWICK_AUDIO"] = "pipewire";
        options.arguments = std::move(arguments);
        auto mullwick = std::make_unique<Mullwick>(options);
        mullwick->waitFor("ready");
        return mullwick;
    }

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
    auto mullwick = start({"--only", "pacat"});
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
    Child program({MULLWICK_PULSE_TONES, "440", "660"});
    ASSERT_TRUE(hears(TONE_RMS));
    auto mullwick = start({"--only", "mw-pulse-tones"});
    holdAndDuck(*mullwick, "mw-pulse-tones");
    EXPECT_TRUE(hears(tonesLevel(1, 0.25)));

    program.signal(SIGUSR1);  // the program opens its second stream
    EXPECT_TRUE(hears(tonesLevel(2, 0.25)));

    mullwick->send("release");
    mullwick->waitFor("released");
    EXPECT_TRUE(hears(tonesLevel(2, 1.0)));
    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}
#endif

}  // namespace

// What a listener hears at the default output device while mullwick holds, ducks, restores and
// releases a meeting program, read from the simulator's WAV.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>

#include "harness/Mullwick.h"
#include "harness/Protocol.h"
#include "harness/Trace.h"
#include "tools/WavFile.h"

namespace {

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits until the gain has reached its target, asking with status: a ramp ends when the program
// has had the command and the sound has run for long enough, which a busy machine can delay.
void settle(Mullwick& m) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        m.send("status");
        const auto status = m.line();
        ASSERT_TRUE(status);
        const size_t gain = status->find(", gain ");
        const size_t wanted = status->find(" (wanted ");
        ASSERT_NE(gain, std::string::npos) << *status;
        ASSERT_NE(wanted, std::string::npos) << *status;
        const std::string current = status->substr(gain + 7, wanted - gain - 7);
        const std::string target = status->substr(wanted + 9, 4);
        if (current == target) return;
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        ASSERT_LT(waited.count(), EVENT_SECONDS) << "the gain never reached " << target;
        pause(0.05);
    }
}

// One meeting program playing a tone of peak 0.5 on the only device, and what the device plays
// written to a WAV.
Mullwick::Options oneProgramRecorded() {
    Mullwick::Options options;
    options.world = R"(
device spk "Speakers" rate=48000 default
process 502 us.zoom.xos "zoom.us" tone=440 level=0.5
)";
    options.wav = true;
    return options;
}

TEST(Listen, HoldDuckRestoreRelease) {
    Mullwick m(oneProgramRecorded());
    ASSERT_EQ(m.line(), "ready");
    pause(0.6);
    m.send("hold");
    ASSERT_EQ(m.line(), "holding zoom.us");
    pause(1.0);
    m.send("duck 0.25");
    pause(1.0);
    settle(m);
    pause(0.3);
    m.send("restore");
    pause(1.5);
    settle(m);
    pause(0.3);
    m.send("release");
    ASSERT_EQ(m.line(), "released");
    pause(0.6);
    m.send("quit");
    ASSERT_EQ(m.waitExit(), 0);

    std::string error;
    const Wav wav = readWav(m.wavPath(), error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(wav.rate, 48000u);
    const size_t block = 480;  // 10 ms
    const std::vector<float> peaks = wav.blockPeaks(block);
    ASSERT_GT(peaks.size(), 500u) << "the file holds about six seconds";
    const double seconds = double(block) / wav.rate;

    // Direct playback first: the tone at its level.
    const float direct = peaks[10];
    EXPECT_NEAR(direct, 0.5f, 0.01f);

    // Never a gap: every block carries the tone, at least at the ducked level.
    int gaps = 0;
    for (size_t i = 1; i < peaks.size(); ++i)
        if (peaks[i] < 0.2f * direct) ++gaps;
    EXPECT_LE(gaps, 3) << "blocks of near silence";

    // Find the fall and the rise from the envelope itself.
    size_t fallStart = 0, fallEnd = 0, riseStart = 0, riseEnd = 0;
    for (size_t i = 1; i < peaks.size(); ++i) {
        if (!fallStart && peaks[i] < 0.97f * direct) fallStart = i;
        if (fallStart && !fallEnd && peaks[i] <= 0.26f * direct) fallEnd = i;
        if (fallEnd && !riseStart && peaks[i] > 0.28f * direct) riseStart = i;
        if (riseStart && !riseEnd && peaks[i] >= 0.98f * direct) riseEnd = i;
    }
    ASSERT_TRUE(fallStart && fallEnd && riseStart && riseEnd);
    // Held at full gain before the duck: as loud as direct playback.
    EXPECT_GT(fallStart * seconds, 1.2) << "the level fell before the duck";
    for (size_t i = 5; i + 5 < fallStart; ++i) ASSERT_NEAR(peaks[i], direct, 0.02f * direct) << i;
    EXPECT_NEAR((fallEnd - fallStart) * seconds, 1.0, 0.1) << "a duck falls in one second";
    const float ducked = *std::min_element(peaks.begin() + fallEnd, peaks.begin() + riseStart);
    EXPECT_NEAR(ducked, 0.25f * direct, 0.01f * direct);
    EXPECT_NEAR((riseEnd - riseStart) * seconds, 1.5, 0.15) << "a restore rises in 1.5 s";
    // From the end of the rise, through the release, to the end: full level, no jump.
    for (size_t i = riseEnd + 1; i + 1 < peaks.size(); ++i) {
        ASSERT_NEAR(peaks[i], direct, 0.02f * direct) << "block " << i << " of " << peaks.size();
    }
}

// A client that reads nothing at all, not even "ready": far more replies than its pipe and the
// program's backlog hold wait for it, and still its "restore" is heard and its "quit" ends the
// program.
TEST(Listen, RestoreAndQuitWorkWhileTheClientReadsNothing) {
    Mullwick m(oneProgramRecorded());
    // Replies of 1 KB each, 10 MB in all.
    constexpr int FLOOD = 10000;
    const std::string word(1000, 'n');

    // The client's writes go to a thread of their own: they must not hang the test if the program
    // stopped reading its input.
    std::atomic<bool> sent{false};
    std::atomic<double> quitAt{0.0};
    const auto start = std::chrono::steady_clock::now();
    std::thread client([&] {
        m.send("hold");
        m.send("duck 0.25");
        std::string flood;
        for (int i = 0; i < FLOOD; ++i) flood += word + "\n";
        m.sendRaw(flood);
        pause(1.5);
        m.send("restore");
        pause(2.5);
        quitAt = secondsSince(start);
        m.send("quit");
        sent = true;
    });
    const int status = m.waitExit(120.0);
    const double ended = secondsSince(start);
    if (!sent) m.kill(SIGKILL);  // frees a client stuck in a write
    client.join();
    ASSERT_TRUE(sent) << "the program stopped reading its input";
    ASSERT_EQ(status, 0);
    const double quitTook = ended - quitAt;
    // waitExit looks every 10 ms; a second is what the program promises, five leave room for a
    // loaded machine.
    EXPECT_LT(quitTook, 5.0);
    std::printf("quit ended the program %.3f s after it was sent\n", quitTook);

    // What was written: whole protocol lines in order, the later replies dropped.
    std::vector<std::string> lines;
    while (auto line = m.line(2.0)) lines.push_back(*line);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ready");
    EXPECT_EQ(lines[1], "holding zoom.us");
    for (size_t i = 2; i < lines.size(); ++i) ASSERT_EQ(lines[i], "unknown " + word) << i;
    EXPECT_LT(lines.size(), size_t(FLOOD) / 2) << "replies nobody read were kept";
    EXPECT_TRUE(Trace(m.trace()).allDestroyed());

    std::string error;
    const Wav wav = readWav(m.wavPath(), error);
    ASSERT_EQ(error, "");
    const size_t block = 480;  // 10 ms
    const std::vector<float> peaks = wav.blockPeaks(block);
    const double seconds = double(block) / wav.rate;
    const float direct = 0.5f;
    // Ducked, then the restore's rise of 1.5 s, then full level through the quit to the end.
    size_t fallEnd = 0, riseStart = 0, riseEnd = 0;
    for (size_t i = 1; i < peaks.size(); ++i) {
        if (!fallEnd && peaks[i] <= 0.26f * direct) fallEnd = i;
        if (fallEnd && !riseStart && peaks[i] > 0.28f * direct) riseStart = i;
        if (riseStart && !riseEnd && peaks[i] >= 0.98f * direct) riseEnd = i;
    }
    ASSERT_TRUE(fallEnd && riseStart && riseEnd) << "no duck and restore in the WAV";
    EXPECT_NEAR((riseEnd - riseStart) * seconds, 1.5, 0.15) << "a restore rises in 1.5 s";
    ASSERT_GT(peaks.size(), riseEnd + 100) << "full level for a second before the quit";
    for (size_t i = riseEnd + 1; i + 1 < peaks.size(); ++i)
        ASSERT_NEAR(peaks[i], direct, 0.02f * direct) << "block " << i << " of " << peaks.size();
}

}  // namespace

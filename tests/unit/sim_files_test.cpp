// The simulator's files: the WAV of what a listener hears, the call trace, and both written by
// the real-time IO thread that makeSimBackend starts.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "SimTestSupport.h"
#include "platform/audio/sim/SimBackend.h"
#include "platform/dispatch/Dispatch.h"

namespace {

SimOptions wavOnly(std::string path) {
    SimOptions options;
    options.wavPath = std::move(path);
    return options;
}

SimOptions traceOnly(std::string path) {
    SimOptions options;
    options.tracePath = std::move(path);
    return options;
}

// A file name in the temporary folder, removed again when the test ends.
class TempPath {
  public:
    explicit TempPath(const char* stem) {
        char pattern[128];
        std::snprintf(pattern, sizeof pattern, "/tmp/mullwick-%s-XXXXXX", stem);
        const int fd = mkstemp(pattern);
        EXPECT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }
    ~TempPath() { unlink(path_.c_str()); }
    const std::string& str() const { return path_; }

  private:
    std::string path_;
};

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> result;
    std::istringstream in(contents(path));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

uint32_t u32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
    return v;
}

uint16_t u16(const std::string& b, size_t at) {
    return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}

struct Wav {
    uint32_t rate = 0;
    std::vector<float> stereo;
};

// Reads a WAV back, checking every field a player relies on. While the real-time thread still
// writes, a cycle's samples may be on disk before the sizes that count them: the file is then
// longer than its data chunk, which players read past the same way.
Wav parseWav(const std::string& path, bool stillWritten = false) {
    const std::string b = contents(path);
    Wav wav;
    EXPECT_GE(b.size(), 44u);
    if (b.size() < 44) return wav;
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 3u) << "IEEE float";
    EXPECT_EQ(u16(b, 22), 2u);
    wav.rate = u32(b, 24);
    EXPECT_EQ(u32(b, 28), wav.rate * 8);
    EXPECT_EQ(u16(b, 32), 8u);
    EXPECT_EQ(u16(b, 34), 32u);
    EXPECT_EQ(b.substr(36, 4), "data");
    const uint32_t dataBytes = u32(b, 40);
    if (stillWritten) {  // the RIFF size is written first, then the data chunk's
        EXPECT_GE(u32(b, 4), 36 + dataBytes);
        EXPECT_GE(b.size(), 44u + dataBytes);
    } else {
        EXPECT_EQ(u32(b, 4), 36 + dataBytes);
        EXPECT_EQ(b.size(), 44u + dataBytes);
    }
    EXPECT_EQ(dataBytes % 8, 0u);
    wav.stereo.resize(std::min<size_t>(dataBytes, b.size() - 44) / sizeof(float));
    // An empty vector may have no storage at all, and memcpy takes no null pointer.
    if (!wav.stereo.empty())
        std::memcpy(wav.stereo.data(), b.data() + 44, wav.stereo.size() * sizeof(float));
    return wav;
}

int zeroCrossings(const std::vector<float>& stereo, int channel) {
    int crossings = 0;
    for (size_t i = size_t(channel) + 2; i < stereo.size(); i += 2)
        if ((stereo[i - 2] < 0.0f) != (stereo[i] < 0.0f)) ++crossings;
    return crossings;
}

template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

using SimFiles = SimFixture;

TEST_F(SimFiles, WavHoldsTheTonesAtTheirLevelsAndIsValidWhileItGrows) {
    TempPath wavPath("wav");
    SimAudioSystem& sim = world(R"(
device d "D" rate=44100 channels=1
process 1 a "A" tone=441 level=0.25
process 2 b "B" tone=441 level=0.125
at 1 exit 2
)",
                                wavOnly(wavPath.str()));
    EXPECT_EQ(parseWav(wavPath.str()).stereo.size(), 0u) << "a valid empty file from the start";
    sim.runCycles(43);  // 22016 frames: a half second of 441 Hz holds 220 whole periods
    Wav wav = parseWav(wavPath.str());
    EXPECT_EQ(wav.rate, 44100u);
    ASSERT_EQ(wav.stereo.size(), 43u * SIM_CYCLE_FRAMES * 2);
    EXPECT_NEAR(peakOf(wav.stereo, 0), 0.375f, 1e-3);
    EXPECT_NEAR(peakOf(wav.stereo, 1), 0.375f, 1e-3);
    EXPECT_NEAR(zeroCrossings(wav.stereo, 0), 2 * 441 * 22016 / 44100, 2);
    EXPECT_EQ(wav.stereo, sim.played());

    sim.advanceClock(1);
    sim.runCycles(10);
    wav = parseWav(wavPath.str());
    ASSERT_EQ(wav.stereo.size(), 53u * SIM_CYCLE_FRAMES * 2);
    const std::vector<float> tail(wav.stereo.end() - 10 * SIM_CYCLE_FRAMES * 2, wav.stereo.end());
    EXPECT_NEAR(peakOf(tail, 0), 0.25f, 1e-3);
}

TEST_F(SimFiles, TraceHasOneLinePerCall) {
    TempPath tracePath("trace");
    SimAudioSystem& sim = world(R"(
device spk "Speakers"
process 10 a "A"
process 11 b "B"
fail AudioDeviceStop 'nope' times=1
at 1 default spk
at 2 unplug gone
)",
                                traceOnly(tracePath.str()));
    const AudioObjectID a = sim.processObject(10), b = sim.processObject(11);
    const AudioObjectPropertyAddress dOut{kAudioHardwarePropertyDefaultOutputDevice,
                                          kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID out = 0;
    uint32_t size = sizeof out;
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &dOut, 0, nullptr, &size, &out);
    const AudioObjectPropertyAddress uid{kAudioDevicePropertyDeviceUID,
                                         kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectGetPropertyDataSize(out, &uid, 0, nullptr, &size);
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &dOut, nullptr, [](auto...) {});
    const AudioObjectID tapID = tap({a, b}, "TAP-U");
    const AudioObjectID agg = aggregate("AGG-U", "spk", "TAP-U");
    AudioDeviceIOProcID proc = ioProc(agg, [](auto...) {});
    AudioDeviceStart(agg, proc);
    AudioDeviceStop(agg, proc);
    AudioDeviceStop(agg, proc);
    AudioDeviceDestroyIOProcID(agg, proc);
    AudioHardwareDestroyAggregateDevice(agg);
    AudioHardwareDestroyProcessTap(tapID);
    AudioHardwareDestroyProcessTap(tapID);
    sim.advanceClock(2);

    const std::string o = std::to_string(out), t = std::to_string(tapID), g = std::to_string(agg);
    const std::vector<std::string> expected = {
        "AudioObjectGetPropertyData object=1 selector='dOut' -> 0",
        "AudioObjectGetPropertyDataSize object=" + o + " selector='uid ' -> 0",
        "AudioObjectAddPropertyListenerBlock object=1 selector='dOut' -> 0",
        "AudioHardwareCreateProcessTap processes=" + std::to_string(a) + "," + std::to_string(b) +
            " uuid=TAP-U id=" + t + " -> 0",
        "AudioHardwareCreateAggregateDevice uid=AGG-U main=spk tap=TAP-U id=" + g + " -> 0",
        "AudioDeviceCreateIOProcIDWithBlock device=" + g + " proc=1 -> 0",
        "AudioDeviceStart device=" + g + " proc=1 -> 0",
        "AudioDeviceStop device=" + g + " proc=1 -> " +
            std::to_string(kAudioHardwareIllegalOperationError),
        "AudioDeviceStop device=" + g + " proc=1 -> 0",
        "AudioDeviceDestroyIOProcID device=" + g + " proc=1 -> 0",
        "AudioHardwareDestroyAggregateDevice id=" + g + " -> 0",
        "AudioHardwareDestroyProcessTap id=" + t + " -> 0",
        "AudioHardwareDestroyProcessTap id=" + t + " -> " +
            std::to_string(kAudioHardwareBadObjectError),
        "event default spk",
        "event unplug gone (ignored: no such device)",
    };
    EXPECT_EQ(lines(tracePath.str()), expected);
}

TEST_F(SimFiles, RealTimeBackendPlaysTracesAndFinishesOnShutdown) {
    TempPath worldPath("world"), wavPath("wav"), tracePath("trace");
    std::ofstream(worldPath.str()) << "device spk \"Speakers\" rate=48000\n"
                                      "device hp \"Headphones\" rate=48000\n"
                                      "process 10 a \"A\" tone=480 level=0.5\n"
                                      "at 0.05 default hp\n";
    setenv("MULLWICK_SIM_WORLD", worldPath.str().c_str(), 1);
    setenv("MULLWICK_SIM_WAV", wavPath.str().c_str(), 1);
    setenv("MULLWICK_SIM_TRACE", tracePath.str().c_str(), 1);
    std::string error;
    std::unique_ptr<AudioBackend> backend = makeSimBackend(error);
    unsetenv("MULLWICK_SIM_WORLD");
    unsetenv("MULLWICK_SIM_WAV");
    unsetenv("MULLWICK_SIM_TRACE");
    ASSERT_NE(backend, nullptr) << error;

    std::atomic<int> notices{0};
    DispatchQueue queue("sim.test.rt");
    const AudioObjectPropertyAddress dOut{kAudioHardwarePropertyDefaultOutputDevice,
                                          kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(backend->addPropertyListener(kAudioObjectSystemObject, dOut, &queue,
                                           [&](auto...) { ++notices; }),
              noErr);
    EXPECT_TRUE(eventually([&] { return notices == 1; }));
    EXPECT_TRUE(
        eventually([&] { return parseWav(wavPath.str(), true).stereo.size() >= 20 * 1024; }));
    backend->shutdown();
    const Wav wav = parseWav(wavPath.str());
    EXPECT_EQ(wav.rate, 48000u);
    EXPECT_EQ(wav.stereo.size() % (SIM_CYCLE_FRAMES * 2), 0u);
    EXPECT_NEAR(peakOf(wav.stereo, 0), 0.5f, 1e-3);
    // Exactly 10 periods of 480 Hz per 1000 frames: the tone keeps its pitch across cycles.
    const size_t frames = wav.stereo.size() / 2;
    EXPECT_NEAR(zeroCrossings(wav.stereo, 0), int(2 * 480 * frames / 48000), 2);

    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(parseWav(wavPath.str()).stereo.size(), wav.stereo.size())
        << "no cycles after shutdown";
    const std::vector<std::string> trace = lines(tracePath.str());
    EXPECT_NE(std::find(trace.begin(), trace.end(), "event default hp"), trace.end());
    backend->shutdown();  // a second call is harmless
}

// What the default device plays: the processes' tones, muting by taps, and what IO blocks see and
// contribute.
#include <cstring>

#include "SimTestSupport.h"

namespace {

constexpr const char* TWO_SPEAKERS = R"(
device spk "Speakers" rate=48000 default
device hp "Headphones" rate=48000
process 10 us.zoom.xos "zoom.us" tone=1000 level=0.25
process 11 com.apple.Music "Music" tone=1000 level=0.5
)";

// Sign changes in one channel of interleaved stereo.
int zeroCrossings(const std::vector<float>& stereo) {
    int crossings = 0;
    for (size_t i = 2; i < stereo.size(); i += 2)
        if ((stereo[i - 2] < 0.0f) != (stereo[i] < 0.0f)) ++crossings;
    return crossings;
}

}  // namespace

using SimSound = SimFixture;

TEST_F(SimSound, ProcessesSumAtTheDefaultDevice) {
    SimAudioSystem& sim = world(TWO_SPEAKERS);
    sim.runCycles(4);
    ASSERT_EQ(sim.played().size(), 4u * SIM_CYCLE_FRAMES * 2);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.75f, 1e-4);
    EXPECT_NEAR(peakOf(sim.played(), 1), 0.75f, 1e-4);
    // 2048 frames of 1000 Hz at 48 kHz hold 42.67 periods: two sign changes each.
    EXPECT_NEAR(zeroCrossings(sim.played()), 85, 1);
}

TEST_F(SimSound, ToneStaysContinuousAcrossCycles) {
    SimAudioSystem& sim = world("device d \"D\"\nprocess 5 a.b \"A\" tone=997 level=1\n");
    sim.runCycles(3);
    const std::vector<float>& s = sim.played();
    // The largest step between neighbours of a 997 Hz unit sine at 48 kHz is 2 pi 997 / 48000.
    float largestStep = 0.0f;
    for (size_t i = 2; i < s.size(); i += 2)
        largestStep = std::max(largestStep, std::fabs(s[i] - s[i - 2]));
    EXPECT_LT(largestStep, 0.1306f);
    EXPECT_GT(largestStep, 0.12f);
}

TEST_F(SimSound, TappedProcessIsSilentUntilTheBlockWrites) {
    SimAudioSystem& sim = world(TWO_SPEAKERS);
    const AudioObjectID zoom = sim.processObject(10);
    ASSERT_NE(tap({zoom}, "TAP-1"), 0u);
    const AudioObjectID agg = aggregate("agg-1", "spk", "TAP-1");
    ASSERT_NE(agg, 0u);
    std::atomic<bool> write{false};
    AudioDeviceIOProcID proc =
        ioProc(agg, [&](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                        AudioBufferList* out, const AudioTimeStamp*) {
            if (write) passThrough(in, out);
        });

    // Made but not started: the tap mutes nothing yet.
    sim.runCycles(2);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.75f, 1e-4);

    ASSERT_EQ(AudioDeviceStart(agg, proc), noErr);
    sim.runCycles(2);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.5f, 1e-4) << "only the untapped process is heard";

    write = true;
    sim.runCycles(2);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.75f, 1e-4) << "the block's output is heard";

    write = false;
    ASSERT_EQ(AudioDeviceStop(agg, proc), noErr);
    sim.runCycles(2);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.75f, 1e-4) << "stopped: direct sound again";
}

TEST_F(SimSound, UnmutedTapLeavesDirectSoundAndMutedTapSilencesAtOnce) {
    struct Case {
        int mute;
        bool start;
        float heard;
    };
    const Case cases[] = {
        {0, true, 0.75f},                      // never muted
        {1, false, 0.5f},                      // muted while the tap exists
        {CATapMutedWhenTapped, false, 0.75f},  // only while read
        {CATapMutedWhenTapped, true, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mute " + std::to_string(c.mute) + (c.start ? " started" : " idle"));
        SimAudioSystem& sim = world(TWO_SPEAKERS);
        ASSERT_NE(tap({sim.processObject(10)}, "T", c.mute), 0u);
        const AudioObjectID agg = aggregate("agg", "spk", "T");
        AudioDeviceIOProcID proc = ioProc(agg, [](auto...) {});
        if (c.start) {
            ASSERT_EQ(AudioDeviceStart(agg, proc), noErr);
        }
        sim.runCycles(2);
        EXPECT_NEAR(peakOf(sim.played(), 0), c.heard, 1e-4);
    }
}

TEST_F(SimSound, AggregateOnAnotherDeviceStillMutesButIsNotHeard) {
    SimAudioSystem& sim = world(TWO_SPEAKERS);
    ASSERT_NE(tap({sim.processObject(10), sim.processObject(11)}, "T"), 0u);
    const AudioObjectID agg = aggregate("agg", "hp", "T");
    std::atomic<int> calls{0};
    AudioDeviceIOProcID proc =
        ioProc(agg, [&](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                        AudioBufferList* out, const AudioTimeStamp*) {
            passThrough(in, out);
            ++calls;
        });
    ASSERT_EQ(AudioDeviceStart(agg, proc), noErr);
    sim.runCycles(3);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(peakOf(sim.played(), 0), 0.0f);
    EXPECT_EQ(peakOf(sim.played(), 1), 0.0f);
}

TEST_F(SimSound, TapDescriptionWriteMovesTheMute) {
    SimAudioSystem& sim = world(TWO_SPEAKERS);
    const AudioObjectID tapID = tap({sim.processObject(10)}, "T");
    const AudioObjectID agg = aggregate("agg", "spk", "T");
    AudioDeviceIOProcID proc = ioProc(agg, [](auto...) {});
    ASSERT_EQ(AudioDeviceStart(agg, proc), noErr);
    sim.runCycles(1);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.5f, 1e-4);

    CATapDescription next = CATapDescription::stereoMixdownOfProcesses({sim.processObject(11)});
    next.setMuteBehavior(CATapMutedWhenTapped);
    const CATapDescription* pointer = &next;
    const AudioObjectPropertyAddress address{kAudioTapPropertyDescription,
                                             kAudioObjectPropertyScopeGlobal, 0};
    ASSERT_EQ(AudioObjectSetPropertyData(tapID, &address, 0, nullptr, sizeof pointer, &pointer),
              noErr);
    sim.runCycles(1);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.25f, 1e-4);
}

TEST_F(SimSound, MonoDeviceIsHeardOnBothChannels) {
    SimAudioSystem& sim = world("device m \"Mono\" channels=1\nprocess 3 a.b \"A\" level=0.3\n");
    sim.runCycles(2);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.3f, 1e-4);
    EXPECT_EQ(sim.played(), [&] {
        std::vector<float> swapped = sim.played();
        for (size_t i = 0; i < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
        return swapped;
    }());
}

// What an IO block is handed for each tap format and device layout.
struct LayoutCase {
    const char* name;
    const char* world;
    uint32_t inputBuffers;
    uint32_t channelsPerInputBuffer;
    uint32_t bytesPerSample;
    uint32_t outputBuffers;
    uint32_t channelsPerOutputBuffer;
};

class SimLayout : public SimFixture, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(SimLayout, BlockSeesTheTapInItsFormatAndZeroedOutput) {
    const LayoutCase& c = GetParam();
    SimAudioSystem& sim =
        world(std::string(c.world) + "\nprocess 7 a.b \"A\" tone=1000 level=0.5\n");
    ASSERT_NE(tap({sim.processObject(7)}, "T"), 0u);
    const AudioObjectID agg = aggregate("agg", "d", "T");
    ASSERT_NE(agg, 0u);

    struct Seen {
        uint32_t inputBuffers = 0, outputBuffers = 0;
        std::vector<uint32_t> inChannels, inBytes, outChannels, outBytes;
        std::vector<float> peak;  // per input buffer and channel, in full scale
        bool outputZeroed = true;
    } seen;
    AudioDeviceIOProcID proc =
        ioProc(agg, [&](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                        AudioBufferList* out, const AudioTimeStamp*) {
            seen.inputBuffers = in->mNumberBuffers;
            seen.outputBuffers = out->mNumberBuffers;
            seen.inChannels.clear();
            seen.inBytes.clear();
            seen.outChannels.clear();
            seen.outBytes.clear();
            seen.peak.resize(in->mNumberBuffers * 8, 0.0f);
            for (uint32_t b = 0; b < in->mNumberBuffers; ++b) {
                const AudioBuffer& buffer = in->mBuffers[b];
                seen.inChannels.push_back(buffer.mNumberChannels);
                seen.inBytes.push_back(buffer.mDataByteSize);
                const uint32_t samples = buffer.mDataByteSize / c.bytesPerSample;
                for (uint32_t i = 0; i < samples; ++i) {
                    float v;
                    if (c.bytesPerSample == 4) {
                        v = static_cast<const float*>(buffer.mData)[i];
                    } else {
                        v = static_cast<const int16_t*>(buffer.mData)[i] / 32767.0f;
                    }
                    float& p = seen.peak[b * 8 + i % buffer.mNumberChannels];
                    p = std::max(p, std::fabs(v));
                }
            }
            for (uint32_t b = 0; b < out->mNumberBuffers; ++b) {
                AudioBuffer& buffer = out->mBuffers[b];
                seen.outChannels.push_back(buffer.mNumberChannels);
                seen.outBytes.push_back(buffer.mDataByteSize);
                auto* samples = static_cast<float*>(buffer.mData);
                for (uint32_t i = 0; i < buffer.mDataByteSize / 4; ++i) {
                    if (samples[i] != 0.0f) seen.outputZeroed = false;
                    samples[i] = 1.0f;  // left over for the next cycle unless it is cleared
                }
            }
        });
    ASSERT_EQ(AudioDeviceStart(agg, proc), noErr);
    sim.runCycles(3);

    EXPECT_EQ(seen.inputBuffers, c.inputBuffers);
    for (uint32_t b = 0; b < seen.inputBuffers; ++b) {
        SCOPED_TRACE("input buffer " + std::to_string(b));
        EXPECT_EQ(seen.inChannels[b], c.channelsPerInputBuffer);
        EXPECT_EQ(seen.inBytes[b], SIM_CYCLE_FRAMES * c.channelsPerInputBuffer * c.bytesPerSample);
        for (uint32_t ch = 0; ch < c.channelsPerInputBuffer; ++ch)
            EXPECT_NEAR(seen.peak[b * 8 + ch], 0.5f, 1e-3) << "channel " << ch;
    }
    EXPECT_EQ(seen.outputBuffers, c.outputBuffers);
    for (uint32_t b = 0; b < seen.outputBuffers; ++b) {
        EXPECT_EQ(seen.outChannels[b], c.channelsPerOutputBuffer);
        EXPECT_EQ(seen.outBytes[b], SIM_CYCLE_FRAMES * c.channelsPerOutputBuffer * 4);
    }
    EXPECT_TRUE(seen.outputZeroed);
    // Every output sample was 1, and the device's own channels add up the block's.
    EXPECT_NEAR(peakOf(sim.played(), 0), 1.0f, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SimLayout,
    ::testing::Values(
        LayoutCase{"FloatStereo", "device d \"D\"", 1, 2, 4, 1, 2},
        LayoutCase{"FloatSplit", "device d \"D\"\ntap-format float noninterleaved", 2, 1, 4, 1, 2},
        LayoutCase{"Int16Stereo", "device d \"D\"\ntap-format int16", 1, 2, 2, 1, 2},
        LayoutCase{"Int16Split", "device d \"D\"\ntap-format int16 noninterleaved", 2, 1, 2, 1, 2},
        LayoutCase{"FloatMono", "device d \"D\"\ntap-format float channels=1", 1, 1, 4, 1, 2},
        LayoutCase{"FloatNone", "device d \"D\"\ntap-format float channels=0", 1, 0, 4, 1, 2},
        LayoutCase{"Int16SplitNone", "device d \"D\"\ntap-format int16 noninterleaved channels=0",
                   0, 0, 2, 1, 2},
        LayoutCase{"FloatFour", "device d \"D\"\ntap-format float channels=4", 1, 4, 4, 1, 2},
        LayoutCase{"SixChannelSplitDevice", "device d \"D\" channels=6 noninterleaved", 1, 2, 4, 6,
                   1},
        LayoutCase{"MonoDevice", "device d \"D\" channels=1", 1, 2, 4, 1, 1}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

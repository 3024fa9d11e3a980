// Shared pieces of the simulator's tests: a fixture that installs a world and removes it again,
// and short ways to build a takeover's tap, aggregate device and IO block by hand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/audio/sim/SimAudioSystem.h"

class SimFixture : public ::testing::Test {
  protected:
    void TearDown() override { audioUseBackend(nullptr); }

    SimAudioSystem& world(std::string_view text, const SimOptions& options = {}) {
        return useSimWorld(text, options);
    }

    // A tap of the given process objects; 0 when creation fails.
    static AudioObjectID tap(std::vector<AudioObjectID> processes, const std::string& uuid,
                             int mute = CATapMutedWhenTapped) {
        CATapDescription description = CATapDescription::stereoMixdownOfProcesses(processes);
        description.setUUID(uuid);
        description.setPrivate(true);
        description.setMuteBehavior(mute);
        AudioObjectID id = 0;
        AudioHardwareCreateProcessTap(&description, &id);
        return id;
    }

    static Dictionary aggregateDescription(const std::string& uid, const std::string& mainUID,
                                           const std::string& tapUUID) {
        Dictionary description;
        description.set(kAudioAggregateDeviceNameKey, DictionaryValue::of("Takeover"));
        description.set(kAudioAggregateDeviceUIDKey, DictionaryValue::of(uid));
        description.set(kAudioAggregateDeviceMainSubDeviceKey, DictionaryValue::of(mainUID));
        description.set(kAudioAggregateDeviceIsPrivateKey, DictionaryValue::of(true));
        Dictionary sub;
        sub.set(kAudioSubDeviceUIDKey, DictionaryValue::of(mainUID));
        description.set(kAudioAggregateDeviceSubDeviceListKey,
                        DictionaryValue::of(std::vector<Dictionary>{sub}));
        Dictionary tapEntry;
        tapEntry.set(kAudioSubTapUIDKey, DictionaryValue::of(tapUUID));
        description.set(kAudioAggregateDeviceTapListKey,
                        DictionaryValue::of(std::vector<Dictionary>{tapEntry}));
        return description;
    }

    // An aggregate device on mainUID holding the tap; 0 when creation fails.
    static AudioObjectID aggregate(const std::string& uid, const std::string& mainUID,
                                   const std::string& tapUUID) {
        AudioObjectID id = 0;
        AudioHardwareCreateAggregateDevice(aggregateDescription(uid, mainUID, tapUUID), &id);
        return id;
    }

    static AudioDeviceIOProcID ioProc(AudioObjectID device, AudioDeviceIOBlock block) {
        AudioDeviceIOProcID proc = nullptr;
        EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&proc, device, nullptr, std::move(block)),
                  noErr);
        return proc;
    }
};

// The largest magnitude in one channel of interleaved stereo.
inline float peakOf(const std::vector<float>& stereo, int channel) {
    float peak = 0.0f;
    for (size_t i = size_t(channel); i < stereo.size(); i += 2)
        peak = std::max(peak, std::fabs(stereo[i]));
    return peak;
}

// Copies the first input buffer (interleaved float) into every output channel.
inline void passThrough(const AudioBufferList* in, AudioBufferList* out) {
    const AudioBuffer& src = in->mBuffers[0];
    const auto* samples = static_cast<const float*>(src.mData);
    const uint32_t inChannels = src.mNumberChannels;
    const uint32_t frames = src.mDataByteSize / (sizeof(float) * inChannels);
    AudioBuffer& dst = out->mBuffers[0];
    auto* outSamples = static_cast<float*>(dst.mData);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < dst.mNumberChannels; ++c)
            outSamples[f * dst.mNumberChannels + c] = samples[f * inChannels];
}

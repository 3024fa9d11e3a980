// The plain render: one IO cycle frame by frame and channel by channel, exactly as the arithmetic
// reads. It is what the kernels are measured against, bit for bit, and what renders whatever they
// do not take. Its pieces (where the tap's samples are, the ramp, the peaks, the walk over the
// output buffers) are the ones the kernels build on. Real-time safe, like every render.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/audio/AudioHardware.h"
#include "takeover/Takeover.h"

namespace rendering {

constexpr uint32_t BYTES_PER_SAMPLE = 4;

// Where this call's tap samples are: the last `buffers` buffers of the input list.
struct Tap {
    const AudioBufferList* list;
    int64_t first;        // index of the tap's first buffer in the list
    int64_t buffers;      // the tap's buffer count; 1 means one interleaved buffer
    const float* data;    // the first tap buffer's samples
    uint32_t inChannels;  // interleaved channels of the first tap buffer

    bool interleaved() const { return buffers == 1; }

    // The one-channel buffer that output channel j reads in a non-interleaved tap, and how many
    // samples it holds; none when the list is shorter than the tap (that channel is silent).
    const float* channelData(uint32_t j, uint32_t& samples) const {
        const int64_t index = first + std::min<int64_t>(j, buffers - 1);
        samples = 0;
        if (index >= int64_t(list->mNumberBuffers)) return nullptr;
        const AudioBuffer& b = list->mBuffers[index];
        if (!b.mData) return nullptr;
        samples = b.mDataByteSize / BYTES_PER_SAMPLE;
        return static_cast<const float*>(b.mData);
    }

    // Output channel j of a frame: an interleaved tap repeats its last channel for more outputs.
    float sample(uint32_t frame, uint32_t j) const {
        if (interleaved()) return data[size_t(frame) * inChannels + std::min(j, inChannels - 1)];
        uint32_t samples;
        const float* p = channelData(j, samples);
        return frame < samples ? p[frame] : 0.0f;
    }
};

// The gains of one call. Frame o's gain is start ± (o+1)·step, computed afresh from the start so
// rounding never accumulates, and never past the target (a NaN sum, from a NaN or infinite step,
// also gives the target).
struct Ramp {
    float start;
    float target;
    float step;   // stepUp when rising, else stepDown
    bool rising;  // target above start

    float at(uint32_t frame) const {
        const float moved = float(frame + 1) * step;
        if (rising) {
            const float g = start + moved;
            return g < target ? g : target;
        }
        const float g = start - moved;
        return g > target ? g : target;
    }
};

// The call's peaks: the largest |s| tapped and the largest g·|s| written. They start at 0, so a
// NaN sample, or a product that is negative or NaN, never raises them.
struct Peaks {
    float in = 0.0f;
    float out = 0.0f;

    void take(float s, float g) {
        const float a = std::fabs(s);
        const float b = g * a;
        if (a > in) in = a;
        if (b > out) out = b;
    }
};

// Frames from .. to-1 of one output buffer of `channels` interleaved channels.
void mixPlain(const Tap& tap, float* out, uint32_t channels, uint32_t from, uint32_t to,
              const Ramp& ramp, Peaks& peaks);

// One IO cycle around mix(tap, out, channels, frames, ramp, peaks), which fills the first
// `frames` frames of one output buffer: every output buffer is ramped afresh from the start gain,
// and buffers without a tap, and frames past its end, are silent. Then cur, lowest and the peaks.
template <class Mix>
void renderCycle(Takeover& t, const AudioBufferList* input, AudioBufferList* output, Mix mix) {
    t.callbacks.store(t.callbacks.load() + 1);
    const uint32_t inputBuffers = input ? input->mNumberBuffers : 0;
    const uint32_t outputBuffers = output ? output->mNumberBuffers : 0;
    const int64_t tapBuffers = t.tapBufs.load();
    const int64_t firstTap = std::max<int64_t>(int64_t(inputBuffers) - tapBuffers, 0);
    const float start = t.cur.load();
    const float target = t.target.load();
    // The step is read once, so every output buffer gets the same ramp; a change made meanwhile
    // counts from the next call.
    const bool rising = target > start;
    const Ramp ramp{start, target, rising ? t.stepUp.load() : t.stepDown.load(), rising};
    Peaks peaks;
    float lastGain = target;  // when no frame is written

    for (uint32_t b = 0; b < outputBuffers; ++b) {
        AudioBuffer& buffer = output->mBuffers[b];
        if (!buffer.mData) continue;
        float* const out = static_cast<float*>(buffer.mData);
        const uint32_t channels = std::max(buffer.mNumberChannels, 1u);
        const uint32_t outFrames = buffer.mDataByteSize / BYTES_PER_SAMPLE / channels;
        if (firstTap >= int64_t(inputBuffers) || !input->mBuffers[firstTap].mData) {
            std::memset(out, 0, size_t(outFrames) * channels * BYTES_PER_SAMPLE);
            continue;
        }
        const AudioBuffer& first = input->mBuffers[firstTap];
        const uint32_t inChannels = std::max(first.mNumberChannels, 1u);
        const uint32_t inFrames = first.mDataByteSize / BYTES_PER_SAMPLE / inChannels;
        const uint32_t frames = std::min(inFrames, outFrames);
        const Tap tap{input, firstTap, tapBuffers, static_cast<const float*>(first.mData),
                      inChannels};
        mix(tap, out, channels, frames, ramp, peaks);
        if (frames > 0) lastGain = ramp.at(frames - 1);
        if (frames < outFrames) {
            std::memset(out + size_t(frames) * channels, 0,
                        size_t(outFrames - frames) * channels * BYTES_PER_SAMPLE);
        }
    }

    t.cur.store(lastGain);
    if (t.lowest.load() > lastGain) t.lowest.store(lastGain);
    if (peaks.in > t.peakIn.load()) t.peakIn.store(peaks.in);
    if (peaks.out > t.peakOut.load()) t.peakOut.store(peaks.out);
}

// The whole cycle through mixPlain.
void renderPlain(Takeover& t, const AudioBufferList* input, AudioBufferList* output);

}  // namespace rendering

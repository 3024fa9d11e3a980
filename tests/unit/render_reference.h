// The render arithmetic written out plainly, frame by frame and channel by channel, with no
// shortcut: the yardstick the real render must match bit for bit. A list shorter than the
// non-interleaved tap gives silence for the channels it lacks, as the real one does.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "takeover/Takeover.h"

inline void referenceRender(Takeover& t, const AudioBufferList* input, AudioBufferList* output) {
    t.callbacks = t.callbacks + 1;
    const int64_t count = input ? input->mNumberBuffers : 0;
    const int64_t firstTap = std::max<int64_t>(count - t.tapBufs, 0);
    const float startGain = t.cur;
    const float T = t.target;
    float lastGain = T;
    float callPeakIn = 0.0f;
    float callPeakOut = 0.0f;

    for (uint32_t b = 0; output && b < output->mNumberBuffers; ++b) {
        AudioBuffer& ob = output->mBuffers[b];
        if (!ob.mData) continue;
        float* out = static_cast<float*>(ob.mData);
        const uint32_t channels = ob.mNumberChannels ? ob.mNumberChannels : 1;
        const uint32_t outFrames = (ob.mDataByteSize / 4) / channels;
        if (firstTap >= count || !input->mBuffers[firstTap].mData) {
            for (uint32_t k = 0; k < outFrames * channels; ++k) out[k] = 0.0f;
            continue;
        }
        const AudioBuffer& ib = input->mBuffers[firstTap];
        const uint32_t inChannels = ib.mNumberChannels ? ib.mNumberChannels : 1;
        const uint32_t inFrames = (ib.mDataByteSize / 4) / inChannels;
        const uint32_t frames = std::min(inFrames, outFrames);
        for (uint32_t o = 0; o < frames; ++o) {
            // Written so that a NaN sum (a NaN or infinite step) yields the target.
            float g;
            if (T > startGain) {
                const float x = startGain + float(o + 1) * t.stepUp;
                g = x < T ? x : T;
            } else {
                const float x = startGain - float(o + 1) * t.stepDown;
                g = x > T ? x : T;
            }
            lastGain = g;
            for (uint32_t j = 0; j < channels; ++j) {
                float s = 0.0f;
                if (t.tapBufs == 1) {
                    s = static_cast<const float*>(
                        ib.mData)[o * inChannels + std::min(j, inChannels - 1)];
                } else {
                    const int64_t index = firstTap + std::min<int64_t>(j, t.tapBufs - 1);
                    if (index < count) {
                        const AudioBuffer& cb = input->mBuffers[index];
                        if (cb.mData && o < cb.mDataByteSize / 4)
                            s = static_cast<const float*>(cb.mData)[o];
                    }
                }
                out[o * channels + j] = s * g;
                if (std::fabs(s) > callPeakIn) callPeakIn = std::fabs(s);
                if (g * std::fabs(s) > callPeakOut) callPeakOut = g * std::fabs(s);
            }
        }
        if (inFrames < outFrames)
            for (uint32_t k = frames * channels; k < outFrames * channels; ++k) out[k] = 0.0f;
    }

    t.cur = lastGain;
    if (t.lowest > t.cur) t.lowest = t.cur.load();
    if (callPeakIn > t.peakIn) t.peakIn = callPeakIn;
    if (callPeakOut > t.peakOut) t.peakOut = callPeakOut;
}

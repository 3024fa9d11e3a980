// The kernels, one per common buffer shape, and the walk that hands a buffer's frames to the
// widest kernel that fits, then narrower ones, then the plain loop. Only included by Render.cpp.
// Each kernel's group fills four vectors, one per lane set.
#pragma once

#include <algorithm>
#include <cstdint>

#include "takeover/KernelGain.h"
#include "takeover/KernelPeaks.h"
#include "takeover/Lanes.h"
#include "takeover/PlainRender.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // see Lanes.h

namespace rendering {

// One channel in, the same channel out. Also serves any matching interleaved layout once the
// gain is flat, with samples in place of frames.
template <int N, class Gain>
uint32_t mixMono(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    return runGroups<N, 1>(from, to, 4 * N, gain, peaks, [&](auto& lanes, auto& gains, uint32_t o) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const Floats<N> s = load<N>(in + o + k * N);
            const Floats<N> written = s * gains.at(k);
            store<N>(out + o + k * N, written);
            lanes.template take<!Gain::CONSTANT>(k, s, written);
        }
    });
}

// Interleaved stereo in, each sample scaled by its frame's gain; `put` stores a group's two halves
// (the frame the first starts at, then both products) in the output's shape.
template <int N, class Gain, class Put>
uint32_t scaleStereo(const float* in, uint32_t from, uint32_t to, const Gain& gain, Peaks& peaks,
                     const Put& put) {
    return runGroups<N, 2>(from, to, 2 * N, gain, peaks, [&](auto& lanes, auto& gains, uint32_t o) {
#pragma GCC unroll 2
        for (int k = 0; k < 4; k += 2) {
            const uint32_t f = o + k / 2 * N;
            const Floats<N> sFirst = load<N>(in + 2 * f);
            const Floats<N> sSecond = load<N>(in + 2 * f + N);
            const Floats<N> first = sFirst * gains.at(k);
            const Floats<N> second = sSecond * gains.at(k + 1);
            put(f, first, second);
            lanes.template take<!Gain::CONSTANT>(k, sFirst, first);
            lanes.template take<!Gain::CONSTANT>(k + 1, sSecond, second);
        }
    });
}

// Interleaved stereo in, interleaved stereo out.
template <int N, class Gain>
uint32_t mixStereo(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                   Peaks& peaks) {
    return scaleStereo<N>(in, from, to, gain, peaks,
                          [out](uint32_t f, Floats<N> first, Floats<N> second) {
                              store<N>(out + 2 * f, first);
                              store<N>(out + 2 * f + N, second);
                          });
}

// Interleaved stereo in, left channel out: the shape of each buffer of a non-interleaved output.
template <int N, class Gain>
uint32_t mixLeft(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    return runGroups<N, 1>(from, to, 4 * N, gain, peaks, [&](auto& lanes, auto& gains, uint32_t o) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const uint32_t f = o + k * N;
            const Floats<N> s = shuffle<N>(load<N>(in + 2 * f), load<N>(in + 2 * f + N),
                                           [](int i) { return 2 * i; });
            const Floats<N> written = s * gains.at(k);
            store<N>(out + f, written);
            lanes.template take<!Gain::CONSTANT>(k, s, written);
        }
    });
}

// Interleaved stereo in, four channels out: channels 2 and 3 repeat the right channel. Each
// stereo product is computed once and spread over its frame's four samples.
template <int N>
Floats<N> spreadFirstHalf(Floats<N> stereo) {
    return shuffle<N>(stereo, [](int i) { return 2 * (i / 4) + (i % 4 ? 1 : 0); });
}
template <int N>
Floats<N> spreadSecondHalf(Floats<N> stereo) {
    return shuffle<N>(stereo, [](int i) { return N / 2 + 2 * (i / 4) + (i % 4 ? 1 : 0); });
}

template <int N, class Gain>
uint32_t mixQuad(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    return scaleStereo<N>(in, from, to, gain, peaks,
                          [out](uint32_t f, Floats<N> first, Floats<N> second) {
                              store<N>(out + 4 * f, spreadFirstHalf<N>(first));
                              store<N>(out + 4 * f + N, spreadSecondHalf<N>(first));
                              store<N>(out + 4 * f + 2 * N, spreadFirstHalf<N>(second));
                              store<N>(out + 4 * f + 3 * N, spreadSecondHalf<N>(second));
                          });
}

// Two one-channel buffers in, interleaved stereo out.
template <int N, class Gain>
uint32_t mixPair(const float* left, const float* right, float* out, uint32_t from, uint32_t to,
                 const Gain& gain, Peaks& peaks) {
    return runGroups<N, 1>(from, to, 2 * N, gain, peaks, [&](auto& lanes, auto& gains, uint32_t o) {
#pragma GCC unroll 2
        for (int k = 0; k < 4; k += 2) {
            const uint32_t f = o + k / 2 * N;
            const Floats<N> g = gains.at(k / 2);
            const Floats<N> l = load<N>(left + f);
            const Floats<N> r = load<N>(right + f);
            const Floats<N> gl = l * g;
            const Floats<N> gr = r * g;
            // Interleaved within each four-lane block, which needs no shuffle across blocks;
            // the blocks go to their places as four-float stores.
            const Floats<N> low =
                shuffle<N>(gl, gr, [](int i) { return (i % 2) * N + i / 4 * 4 + i % 4 / 2; });
            const Floats<N> high =
                shuffle<N>(gl, gr, [](int i) { return (i % 2) * N + i / 4 * 4 + 2 + i % 4 / 2; });
#pragma GCC unroll 4
            for (int b = 0; b < N / 4; ++b) {
                std::memcpy(out + 2 * f + 8 * b, reinterpret_cast<const float*>(&low) + 4 * b, 16);
                std::memcpy(out + 2 * f + 8 * b + 4, reinterpret_cast<const float*>(&high) + 4 * b,
                            16);
            }
            lanes.template take<!Gain::CONSTANT>(k, l, gl);
            lanes.template take<!Gain::CONSTANT>(k + 1, r, gr);
        }
    });
}

// Frames from .. to-1 of one output buffer. A kernel takes the whole range once it holds one of
// its groups (see runGroups); a shorter one goes to the kernels half as wide, down to four lanes,
// then to the plain loop with the call's ramp, which gives the same bits as gain for every frame
// from `from` on.
template <int N, class Gain>
void mixFrames(const Tap& tap, float* out, uint32_t channels, uint32_t from, uint32_t to,
               const Gain& gain, const Ramp& ramp, Peaks& peaks) {
    uint32_t done = from;
    if (gain.kernelsApply(to)) {
        if (tap.interleaved()) {
            const float* in = tap.data;
            if (tap.inChannels == channels && Gain::CONSTANT) {
                // With one gain for every sample, matching layouts are one long run of samples,
                // which the kernel takes whole or not at all.
                done = mixMono<N>(in, out, from * channels, to * channels, gain, peaks) / channels;
            } else if (tap.inChannels == 1 && channels == 1) {
                done = mixMono<N>(in, out, from, to, gain, peaks);
            } else if (tap.inChannels == 2 && channels == 2) {
                done = mixStereo<N>(in, out, from, to, gain, peaks);
            } else if (tap.inChannels == 2 && channels == 1) {
                done = mixLeft<N>(in, out, from, to, gain, peaks);
            } else if (tap.inChannels == 2 && channels == 4) {
                done = mixQuad<N>(in, out, from, to, gain, peaks);
            }
        } else if (channels <= 2) {
            uint32_t leftSamples;
            uint32_t rightSamples;
            const float* left = tap.channelData(0, leftSamples);
            const float* right = tap.channelData(1, rightSamples);
            if (channels == 1 && left) {
                done = mixMono<N>(left, out, from, std::min(to, leftSamples), gain, peaks);
            } else if (channels == 2 && left && right) {
                const uint32_t whole = std::min({to, leftSamples, rightSamples});
                done = mixPair<N>(left, right, out, from, whole, gain, peaks);
            }
        }
    }
    if (done == to) return;
    if constexpr (N > 4)
        mixFrames<N / 2>(tap, out, channels, done, to, gain, ramp, peaks);
    else
        mixPlain(tap, out, channels, done, to, ramp, peaks);
}

// The first `frames` frames of one output buffer: the ramp up to where it settles, then the flat
// target, which the kernels take without a gain per frame.
template <int N>
void mixKernels(const Tap& tap, float* out, uint32_t channels, uint32_t frames, const Ramp& ramp,
                Peaks& peaks) {
    const uint32_t settled = settledFrom(ramp, frames);
    if (ramp.rising)
        mixFrames<N>(tap, out, channels, 0, settled, KernelRamp<true>{ramp}, ramp, peaks);
    else
        mixFrames<N>(tap, out, channels, 0, settled, KernelRamp<false>{ramp}, ramp, peaks);
    mixFrames<N>(tap, out, channels, settled, frames, Flat{ramp.target}, ramp, peaks);
}

}  // namespace rendering

#pragma GCC diagnostic pop

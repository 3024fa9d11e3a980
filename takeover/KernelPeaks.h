// The peaks of what the kernels render, and the loop that runs a kernel over a buffer's frames.
// Only included by Render.cpp.
#pragma once

#include <algorithm>
#include <cstdint>

#include "takeover/Lanes.h"
#include "takeover/PlainRender.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // see Lanes.h

namespace rendering {

// A kernel's peaks, in four independent sets of N lanes so that no maximum waits for the one
// before it. They start at 0 and a NaN never enters them.
template <int N>
struct LanePeaks {
    Floats<N> in[4] = {};
    Floats<N> out[4] = {};

    // Into lane set k: the tapped samples s and, at a ramped gain, what was written for them.
    template <bool Ramped>
    void take(int k, Floats<N> s, Floats<N> written) {
        in[k] = max<N>(in[k], abs<N>(s));
        if constexpr (Ramped) out[k] = max<N>(out[k], abs<N>(written));
    }

    static float largest(const Floats<N> (&v)[4]) {
        return maxLane<N>(max<N>(max<N>(v[0], v[1]), max<N>(v[2], v[3])), 0.0f);
    }
};

// Runs a kernel over frames from .. to-1 in groups of `frames` frames, as many as fit, and keeps
// the peaks; returns the first frame left over. group(lanes, o) does the group from frame o and
// takes its samples into lanes; the lanes are folded into one peak only at the end.
//
// Each written |s·g| is exactly the plain loop's g·|s|, as rounding does not depend on sign, for
// the gains at least 0 that ramped kernels take (see KernelGain.h). At the flat gain only the
// input peak is kept: the largest g·|s| is then exactly g × (the largest |s|), because a correctly
// rounded product never decreases as |s| grows, and for a negative or NaN gain neither form ever
// raises the peak.
template <int N, class Gain, class Group>
uint32_t runGroups(uint32_t from, uint32_t to, uint32_t frames, const Gain& gain, Peaks& peaks,
                   Group group) {
    if (to <= from) return from;
    const uint32_t end = from + (to - from) / frames * frames;
    LanePeaks<N> lanes;
    for (uint32_t o = from; o < end; o += frames) group(lanes, o);
    const float inPeak = LanePeaks<N>::largest(lanes.in);
    peaks.in = std::max(peaks.in, inPeak);
    if constexpr (Gain::constant)
        peaks.out = std::max(peaks.out, gain.gain * inPeak);
    else
        peaks.out = std::max(peaks.out, LanePeaks<N>::largest(lanes.out));
    return end;
}

}  // namespace rendering

#pragma GCC diagnostic pop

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

// A kernel's peaks, in independent sets of N lanes so that no maximum waits long for the one
// before it: four sets for the input peak alone, two each when the output peak is kept too, so
// that every set stays in a register (AVX2 has sixteen). They start at 0 and a NaN never enters
// them.
template <int N, int Sets>
struct LanePeaks {
    Floats<N> in[Sets] = {};
    Floats<N> out[Sets] = {};

    // Into lane set k (modulo Sets): the tapped samples s and, at a ramped gain, what was written
    // for them.
    template <bool Ramped>
    void take(int k, Floats<N> s, Floats<N> written) {
        in[k % Sets] = max<N>(in[k % Sets], abs<N>(s));
        if constexpr (Ramped) out[k % Sets] = max<N>(out[k % Sets], abs<N>(written));
    }

    static float largest(const Floats<N> (&v)[Sets]) {
        Floats<N> m = v[0];
        for (int k = 1; k < Sets; ++k) m = max<N>(m, v[k]);
        return maxLane<N>(m, 0.0f);
    }
};

// Runs a kernel over frames from .. to-1 in groups of `frames` frames and keeps the peaks;
// returns the first frame left over. group(lanes, gains, o) does the group from frame o, with
// the group's gains, and takes its samples into lanes; the lanes are folded into one peak
// only at the end. Each frame's gain repeats Repeat times in a run (see KernelGain.h).
//
// When the range holds a group but not a whole number of them, one last group ends exactly at
// `to`, overlapping the one before: it writes the same bits again, as the tap and the output never
// share memory, and takes the same samples into the peaks again, which changes no maximum. So
// the rest goes to no narrower kernel and no plain loop.
//
// Each written |s·g| is exactly the plain loop's g·|s|, as rounding does not depend on sign, for
// the gains at least 0 that ramped kernels take (see KernelGain.h). At the flat gain only the
// input peak is kept: the largest g·|s| is then exactly g × (the largest |s|), because a correctly
// rounded product never decreases as |s| grows, and for a negative or NaN gain neither form ever
// raises the peak.
template <int N, int Repeat, class Gain, class Group>
uint32_t runGroups(uint32_t from, uint32_t to, uint32_t frames, const Gain& gain, Peaks& peaks,
                   Group group) {
    if (to <= from || to - from < frames) return from;
    const uint32_t end = from + (to - from) / frames * frames;
    LanePeaks<N, Gain::CONSTANT ? 4 : 2> lanes;
    auto gains = gain.template run<N, Repeat>(from);
    for (uint32_t o = from; o < end; o += frames) {
        group(lanes, gains, o);
        gains.advance(frames);
    }
    if (end < to) {
        gains = gain.template run<N, Repeat>(to - frames);
        group(lanes, gains, to - frames);
    }
    const float inPeak = lanes.largest(lanes.in);
    peaks.in = std::max(peaks.in, inPeak);
    if constexpr (Gain::CONSTANT)
        peaks.out = std::max(peaks.out, gain.gain * inPeak);
    else
        peaks.out = std::max(peaks.out, lanes.largest(lanes.out));
    return to;
}

}  // namespace rendering

#pragma GCC diagnostic pop

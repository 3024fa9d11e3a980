// The gains the kernels apply, N frames at a time: a ramp before it settles, and the flat target
// after. Only included by Render.cpp, where each instruction set's entry point inlines it all.
#pragma once

#include <algorithm>
#include <cstdint>

#include "takeover/Lanes.h"
#include "takeover/PlainRender.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"  // see Lanes.h

namespace rendering {

// Every integer up to this is exact as a float, and so is the sum of two of them up to it.
constexpr uint32_t EXACT_COUNTS = 1u << 24;

// The call's ramp, rising or falling as the template says, before it reaches the target.
template <bool Rising>
struct KernelRamp {
    Ramp ramp;
    static constexpr bool CONSTANT = false;

    // Whether the kernels may take the frames before settledFrom. They leave out the clamp: there
    // every frame's gain differs from the target, so the clamp did not act, unless the target is
    // NaN (then no gain equals it) or the step is negative (then no search finds where it acts).
    // And the output peak needs every gain to be at least 0 (see KernelPeaks.h): so it is when
    // the start and the target are, as each gain before settling lies between them. A buffer of
    // more than 2^24 frames (64 MiB a channel) is left to the plain loop.
    bool kernelsApply(uint32_t to) const {
        return ramp.step >= 0.0f && ramp.start >= 0.0f && ramp.target >= 0.0f && to <= EXACT_COUNTS;
    }

    // The gains of a group, N samples a vector, each frame's gain Repeat times over (twice for
    // interleaved stereo), so no gain needs a shuffle into its samples' places. The frame counts
    // are kept as floats, which hold every count up to EXACT_COUNTS exactly. Each vector's counts
    // come from the group's first, not from the vector before, so no vector waits for another.
    template <int N, int Repeat>
    struct Run {
        Floats<N> count;  // frame + 1 of each lane of the group's first vector
        Floats<N> start;
        Floats<N> step;

        // The gains of vector k of the group.
        Floats<N> at(int k) const {
            const Floats<N> counts = k == 0 ? count : count + float(k * (N / Repeat));
            const Floats<N> moved = counts * step;
            return Rising ? start + moved : start - moved;
        }
        // On to the group `frames` frames later.
        void advance(uint32_t frames) { count += float(frames); }
    };
    template <int N, int Repeat>
    Run<N, Repeat> run(uint32_t frame) const {
        const Ints<N> frames = int32_t(frame + 1) + laneIndexes<N>([](int i) { return i / Repeat; },
                                                                   std::make_index_sequence<N>());
        return Run<N, Repeat>{__builtin_convertvector(frames, Floats<N>), splat<N>(ramp.start),
                              splat<N>(ramp.step)};
    }
};

// The gain once the ramp has reached the target.
struct Flat {
    float gain;
    static constexpr bool CONSTANT = true;

    bool kernelsApply(uint32_t) const { return true; }

    template <int N>
    struct Run {
        Floats<N> gain;
        Floats<N> at(int) const { return gain; }
        void advance(uint32_t) {}
    };
    template <int N, int Repeat>
    Run<N> run(uint32_t) const {
        return Run<N>{splat<N>(gain)};
    }
};

// The first frame below `frames` whose gain is the target; every later frame has the target
// exactly too, so from there a constant gain gives the same bits. That holds because start ±
// (o+1)·step only moves one way as o grows, as long as the step is not negative.
inline uint32_t settledFrom(const Ramp& ramp, uint32_t frames) {
    if (ramp.step < 0.0f || frames == 0) return frames;
    // Nearly every call is wholly at the target or wholly before it.
    if (ramp.at(0) == ramp.target) return 0;
    if (ramp.at(frames - 1) != ramp.target) return frames;
    uint32_t low = 1;
    uint32_t high = frames - 1;
    while (low < high) {
        const uint32_t o = low + (high - low) / 2;
        if (ramp.at(o) == ramp.target)
            high = o;
        else
            low = o + 1;
    }
    return low;
}

}  // namespace rendering

#pragma GCC diagnostic pop

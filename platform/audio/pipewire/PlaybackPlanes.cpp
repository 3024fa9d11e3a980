#include "platform/audio/pipewire/PlaybackPlanes.h"

#include <cstring>

namespace {

// Whole blocks of this many frames are vectorized by the optimizer as it is set for the build,
// which leaves loops of unknown length scalar; the frames after the last block go one by one.
constexpr size_t BLOCK = 8;

void scale(const float* __restrict in, float* __restrict out, size_t frames, float gain) {
    size_t i = 0;
    for (; i + BLOCK <= frames; i += BLOCK)
        for (size_t k = i; k < i + BLOCK; ++k) out[k] = in[k] * gain;
    for (; i < frames; ++i) out[i] = in[i] * gain;
}

// Blocks of BLOCK frames, then the rest one by one; inlined into each build below.
__attribute__((always_inline)) inline void split(const float* __restrict interleaved,
                                                 float* __restrict left, float* __restrict right,
                                                 size_t frames) {
    size_t i = 0;
    for (; i + BLOCK <= frames; i += BLOCK)
        for (size_t k = i; k < i + BLOCK; ++k) {
            left[k] = interleaved[2 * k];
            right[k] = interleaved[2 * k + 1];
        }
    for (; i < frames; ++i) {
        left[i] = interleaved[2 * i];
        right[i] = interleaved[2 * i + 1];
    }
}

void splitBaseline(const float* interleaved, float* left, float* right, size_t frames) {
    split(interleaved, left, right, frames);
}

#if defined(__x86_64__)
// The split runs every cycle: where the processor has AVX2, a build of it for AVX2 splits eight
// frames at a time. Which one is asked once, before main (a resolver run by the loader instead
// would run before a sanitizer's runtime is up).
__attribute__((target("avx2"))) void splitAvx2(const float* interleaved, float* left, float* right,
                                               size_t frames) {
    split(interleaved, left, right, frames);
}
bool processorHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const auto SPLIT_WIDEST = processorHasAvx2() ? splitAvx2 : splitBaseline;
#else
const auto SPLIT_WIDEST = splitBaseline;
#endif

}  // namespace

void splitStereo(const float* interleaved, float* left, float* right, size_t frames) {
    SPLIT_WIDEST(interleaved, left, right, frames);
}

void passThrough(const float* left, const float* right, float* outLeft, float* outRight,
                 size_t frames, float gain) {
    if (frames == 0) return;  // nothing to copy, and the planes of nothing may be null
    if (!(gain < 1.0f)) {     // 1, above 1, or not a number
        std::memcpy(outLeft, left, frames * sizeof(float));
        std::memcpy(outRight, right, frames * sizeof(float));
        return;
    }
    if (!(gain > 0.0f)) gain = 0.0f;
    scale(left, outLeft, frames, gain);
    scale(right, outRight, frames, gain);
}

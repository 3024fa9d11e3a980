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

}  // namespace

// Runs every cycle: where the processor has AVX2, a build of it for AVX2 is taken (chosen once, as
// the program loads), which splits eight frames at a time.
__attribute__((target_clones("avx2", "default"))) void splitStereo(
    const float* __restrict interleaved, float* __restrict left, float* __restrict right,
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

#include "platform/audio/pipewire/PassThrough.h"

void passThrough(const float* left, const float* right, float* out, size_t frames, float gain) {
    if (!(gain < 1.0f)) {  // 1, above 1, or not a number
        for (size_t i = 0; i < frames; ++i) {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
        return;
    }
    if (!(gain > 0.0f)) gain = 0.0f;
    for (size_t i = 0; i < frames; ++i) {
        out[2 * i] = left[i] * gain;
        out[2 * i + 1] = right[i] * gain;
    }
}

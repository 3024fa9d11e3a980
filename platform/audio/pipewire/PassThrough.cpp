#include "platform/audio/pipewire/PassThrough.h"

#include <cstring>

void passThrough(const float* in, float* out, size_t count, float gain) {
    if (!(gain < 1.0f)) {  // 1, above 1, or not a number
        std::memcpy(out, in, count * sizeof(float));
        return;
    }
    if (!(gain > 0.0f)) gain = 0.0f;
    for (size_t i = 0; i < count; ++i) out[i] = in[i] * gain;
}

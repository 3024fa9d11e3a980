#include "platform/audio/pipewire/BridgeSamples.h"

bool carriesSound(const float* samples, size_t count) {
    // No early exit: a cycle of sound costs what a cycle of silence does, and the loop vectorizes.
    bool heard = false;
    for (size_t i = 0; i < count; ++i) heard |= samples[i] != 0.0f;
    return heard;
}

void addSamples(float* to, const float* from, size_t count) {
    for (size_t i = 0; i < count; ++i) to[i] += from[i];
}

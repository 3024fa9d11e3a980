// What the bridge stream's cycles need: whether a buffer carries sound, and the bridge joined to
// the capture. Real-time: runs on PipeWire's data thread; allocates nothing, takes no lock, makes
// no system call.
#pragma once

#include <cstddef>

// Whether any of the `count` samples is other than zero (a NaN counts as sound: it is not
// silence, and what a program sends is heard as it is).
bool carriesSound(const float* samples, size_t count);

// to[i] += from[i] for `count` samples; the two may not overlap.
void addSamples(float* to, const float* from, size_t count);

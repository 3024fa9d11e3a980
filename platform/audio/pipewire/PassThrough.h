// What our streams play while no IO block runs: the programs as the takeover last left them, so
// that a rebuild or a release is heard without a gap. Real-time: runs on PipeWire's data thread.
#pragma once

#include <cstddef>

// Two planes of `frames` samples each (the capture stream's left and right) into `frames`
// interleaved stereo frames, each sample × gain; gain is clamped to 0 … 1, and one that is not a
// number counts as 1 (the programs heard as they are). At 1 the samples are copied bit for bit.
// Allocates nothing, takes no lock, makes no system call; the planes and out may not overlap.
void passThrough(const float* left, const float* right, float* out, size_t frames, float gain);

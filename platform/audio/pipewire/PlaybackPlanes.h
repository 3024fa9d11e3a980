// What our playback stream writes into its buffers, one plane per channel as PipeWire's own ports
// carry it (so the server converts nothing on the way out): the IO block's interleaved output, or
// while no IO block runs, the programs as the takeover last left them, so that a rebuild or a
// release is heard without a gap. Real-time: runs on PipeWire's data thread; allocates nothing,
// takes no lock, makes no system call. No input may overlap an output.
#pragma once

#include <cstddef>

// `frames` interleaved stereo frames into a left and a right plane, every bit as it is.
void splitStereo(const float* interleaved, float* left, float* right, size_t frames);

// The capture stream's two planes into the playback stream's two, each sample × gain; gain is
// clamped to 0 … 1, and one that is not a number counts as 1 (the programs heard as they are).
// At 1 the samples are copied bit for bit.
void passThrough(const float* left, const float* right, float* outLeft, float* outRight,
                 size_t frames, float gain);

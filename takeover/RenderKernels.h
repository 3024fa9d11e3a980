// The ways render can run an IO cycle: the plain frame-by-frame loop, and kernels built for three
// instruction sets. Each gives the same bits, sample for sample; the kernels differ only in how
// many samples one instruction handles. They sit in one table, widest first; the widest the
// processor runs is picked once, before main, so the IO cycle itself never asks.
#pragma once

#include <span>

#include "platform/audio/AudioHardware.h"

class Takeover;

enum class RenderKernels {
    plain,     // frame by frame (PlainRender.h): the yardstick, and the rest of every kernel
    portable,  // four lanes: SSE2 on x86-64, NEON on ARM
    avx2,      // eight lanes
    avx512,    // sixteen lanes
};

struct KernelSet {
    RenderKernels id;
    const char* name;
    bool (*supported)();  // whether this processor (and this build) runs them
    void (*render)(Takeover& t, const AudioBufferList* input, AudioBufferList* output);
};

// Every set, widest first and the plain loop last.
std::span<const KernelSet> kernelSets();

bool supported(RenderKernels kernels);

// The kernels Takeover::render uses.
RenderKernels widestRenderKernels();

const char* name(RenderKernels kernels);

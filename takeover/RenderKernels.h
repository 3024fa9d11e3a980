// The ways render can run an IO cycle: the plain frame-by-frame loop, and kernels built for three
// instruction sets. Each gives the same bits, sample for sample; the kernels differ only in how
// many samples one instruction handles. The widest the processor runs is picked once, before
// main, so the IO cycle itself never asks.
#pragma once

enum class RenderKernels {
    plain,     // frame by frame (PlainRender.h): the yardstick, and the rest of every kernel
    portable,  // four lanes: SSE2 on x86-64, NEON on ARM
    avx2,      // eight lanes
    avx512,    // sixteen lanes
};

// Whether this processor (and this build) runs the given kernels.
bool supported(RenderKernels kernels);

// The kernels Takeover::render uses.
RenderKernels widestRenderKernels();

const char* name(RenderKernels kernels);

// The render's entry points: one per instruction set, each built for its own set with the kernels
// (KernelShapes.h) inlined into it, so no wider instruction leaks into code that runs on every
// processor; which one the processor runs is asked once, before main.
#include "takeover/KernelShapes.h"
#include "takeover/PlainRender.h"
#include "takeover/Takeover.h"

#pragma GCC diagnostic ignored "-Wpsabi"  // see Lanes.h

namespace {

using rendering::Peaks;
using rendering::Ramp;
using rendering::Tap;

template <int N>
void renderWith(Takeover& t, const AudioBufferList* input, AudioBufferList* output) {
    rendering::renderCycle(
        t, input, output,
        [](const Tap& tap, float* out, uint32_t channels, uint32_t frames, const Ramp& ramp,
           Peaks& peaks) { rendering::mixKernels<N>(tap, out, channels, frames, ramp, peaks); });
}

[[gnu::flatten]] void renderPortable(Takeover& t, const AudioBufferList* input,
                                     AudioBufferList* output) {
    renderWith<4>(t, input, output);
}

#if defined(__x86_64__)
constexpr bool kX86 = true;

[[gnu::flatten, gnu::target("avx2")]] void renderAvx2(Takeover& t, const AudioBufferList* input,
                                                      AudioBufferList* output) {
    renderWith<8>(t, input, output);
}

[[gnu::flatten, gnu::target("avx512f")]] void renderAvx512(Takeover& t,
                                                           const AudioBufferList* input,
                                                           AudioBufferList* output) {
    renderWith<16>(t, input, output);
}
#else
constexpr bool kX86 = false;

void renderAvx2(Takeover& t, const AudioBufferList* input, AudioBufferList* output) {
    renderPortable(t, input, output);
}
void renderAvx512(Takeover& t, const AudioBufferList* input, AudioBufferList* output) {
    renderPortable(t, input, output);
}
#endif

#if defined(__x86_64__)
bool processorHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
bool processorHasAvx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}
#else
bool processorHasAvx2() { return false; }
bool processorHasAvx512() { return false; }
#endif

// Asked once, before main: the IO cycle only reads the answers.
const bool kHasAvx2 = kX86 && processorHasAvx2();
const bool kHasAvx512 = kX86 && processorHasAvx512();
const RenderKernels kWidest = kHasAvx512 ? RenderKernels::avx512
                              : kHasAvx2 ? RenderKernels::avx2
                                         : RenderKernels::portable;

}  // namespace

bool supported(RenderKernels kernels) {
    switch (kernels) {
        case RenderKernels::plain:
        case RenderKernels::portable:
            return true;
        case RenderKernels::avx2:
            return kHasAvx2;
        case RenderKernels::avx512:
            return kHasAvx512;
    }
    return false;
}

RenderKernels widestRenderKernels() { return kWidest; }

const char* name(RenderKernels kernels) {
    switch (kernels) {
        case RenderKernels::plain:
            return "plain";
        case RenderKernels::portable:
            return "portable";
        case RenderKernels::avx2:
            return "avx2";
        case RenderKernels::avx512:
            return "avx512";
    }
    return "?";
}

void Takeover::render(const AudioBufferList* input, AudioBufferList* output) {
    render(input, output, kWidest);
}

void Takeover::render(const AudioBufferList* input, AudioBufferList* output,
                      RenderKernels kernels) {
    if (kernels == RenderKernels::avx512 && kHasAvx512)
        renderAvx512(*this, input, output);
    else if (kernels == RenderKernels::avx2 && kHasAvx2)
        renderAvx2(*this, input, output);
    else if (kernels == RenderKernels::plain)
        rendering::renderPlain(*this, input, output);
    else
        renderPortable(*this, input, output);
}

// The render's entry points: one per instruction set, each built for its own set with the kernels
// (KernelShapes.h) inlined into it, so no wider instruction leaks into code that runs on every
// processor; and the table of them, whose widest runnable entry is picked once, before main.
#include <iterator>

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
[[gnu::flatten, gnu::target("avx2")]] void renderAvx2(Takeover& t, const AudioBufferList* input,
                                                      AudioBufferList* output) {
    renderWith<8>(t, input, output);
}

[[gnu::flatten, gnu::target("avx512f")]] void renderAvx512(Takeover& t,
                                                           const AudioBufferList* input,
                                                           AudioBufferList* output) {
    renderWith<16>(t, input, output);
}

// Asked once, before main: the IO cycle only reads the answers.
const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
const bool HAS_AVX512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
#else
void renderAvx2(Takeover& t, const AudioBufferList* input, AudioBufferList* output) {
    renderPortable(t, input, output);
}
void renderAvx512(Takeover& t, const AudioBufferList* input, AudioBufferList* output) {
    renderPortable(t, input, output);
}

const bool HAS_AVX2 = false;
const bool HAS_AVX512 = false;
#endif

bool always() { return true; }

// Widest first, the plain loop last. Constant, so it is in place before any other file's
// initializers (the benchmarks' registrations) ask for it.
constexpr KernelSet KERNEL_SETS[] = {
    {RenderKernels::avx512, "avx512", [] { return HAS_AVX512; }, renderAvx512},
    {RenderKernels::avx2, "avx2", [] { return HAS_AVX2; }, renderAvx2},
    {RenderKernels::portable, "portable", always, renderPortable},
    {RenderKernels::plain, "plain", always, rendering::renderPlain},
};

// The entry for the given kernels, or for the widest narrower set this processor runs when it
// lacks them; the plain loop, last, always runs.
const KernelSet& runnable(RenderKernels kernels) {
    const KernelSet* set = std::begin(KERNEL_SETS);
    while (set->id != kernels) ++set;
    while (!set->supported()) ++set;
    return *set;
}

const KernelSet& WIDEST = runnable(KERNEL_SETS[0].id);

}  // namespace

std::span<const KernelSet> kernelSets() { return KERNEL_SETS; }

bool supported(RenderKernels kernels) { return runnable(kernels).id == kernels; }

RenderKernels widestRenderKernels() { return WIDEST.id; }

const char* name(RenderKernels kernels) {
    for (const KernelSet& set : KERNEL_SETS)
        if (set.id == kernels) return set.name;
    return "?";
}

void Takeover::render(const AudioBufferList* input, AudioBufferList* output) {
    WIDEST.render(*this, input, output);
}

void Takeover::render(const AudioBufferList* input, AudioBufferList* output,
                      RenderKernels kernels) {
    runnable(kernels).render(*this, input, output);
}

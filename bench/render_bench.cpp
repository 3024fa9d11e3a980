// What one IO cycle of render costs, beside the cheapest thing it could be: a memcpy of the same
// output bytes. Each render benchmark reports output samples per second and x_memcpy, its time
// over the time of that memcpy, measured right after it in the same process; the memcpy
// benchmarks are listed beside them for reference. Each render benchmark runs once per kernel
// instruction set and once for the plain loop (the argument; see RenderKernels.h), skipping those
// this processor lacks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "takeover/Takeover.h"

namespace {

constexpr uint32_t FRAMES = 512;

// Where each new block of samples starts inside its allocation, in floats. Blocks allocated one
// after the other would otherwise sit a multiple of 4 KiB apart, where every load waits on the
// stores before it (4K aliasing) and the figures would measure the allocator, not the code.
size_t nextSkew() {
    static size_t skew = 0;
    skew = (skew + 40) % 1024;
    return skew;
}

// A block of samples, filled with a pattern that is neither silence nor constant.
struct Samples {
    std::vector<float> storage;
    float* data;
    size_t count;

    explicit Samples(size_t n) : storage(n + 1024), data(storage.data() + nextSkew()), count(n) {
        for (size_t k = 0; k < n; ++k) data[k] = float(k % 97) / 50.0f - 0.9f;
    }
    // A move keeps the allocation, and so data; a copy would not.
    Samples(Samples&&) = default;
    Samples(const Samples&) = delete;
};

// Buffers of (channels, frames) behind a buffer list.
struct Buffers {
    std::vector<Samples> blocks;
    AudioBufferListStorage list;
    size_t bytes = 0;

    explicit Buffers(const std::vector<std::pair<uint32_t, uint32_t>>& shape)
        : list(uint32_t(shape.size())) {
        blocks.reserve(shape.size());
        for (uint32_t i = 0; i < shape.size(); ++i) {
            blocks.emplace_back(size_t(shape[i].first) * shape[i].second);
            const uint32_t size = uint32_t(blocks[i].count * sizeof(float));
            list[i] = AudioBuffer{shape[i].first, size, blocks[i].data};
            bytes += size;
        }
    }
};

void copyBytes(const Samples& from, Samples& to) {
    std::memcpy(to.data, from.data, to.count * sizeof(float));
    benchmark::DoNotOptimize(to.data);
    benchmark::ClobberMemory();
}

void reportSamples(benchmark::State& state, size_t samples) {
    state.counters["samples/s"] =
        benchmark::Counter(double(samples), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples * sizeof(float)));
}

// This thread's processor time in nanoseconds: unlike the wall clock it does not count the time
// the thread waits while other work has the processor, which on a busy machine is most of it.
double threadNanos() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// The fade of these cycles: from 1.0 down to 0.25 over a second at 48 kHz.
constexpr float TARGET = 0.25f;
constexpr float STEP_DOWN = 0.75f / 48000.0f;
// Where a cycle starts: in the middle of the fade, so every frame is ramped; 300 frames before
// its end, so the fade settles inside the cycle; or at its end, so every frame has the target.
constexpr float MID_FADE = 1.0f;
const float NEAR_THE_END = TARGET + 300.0f * STEP_DOWN;
constexpr float SETTLED = TARGET;

void runRender(benchmark::State& state, int64_t tapBufs, Buffers in, Buffers out,
               float start = MID_FADE) {
    const auto kernels = RenderKernels(state.range(0));
    if (!supported(kernels)) {
        state.SkipWithError("this processor lacks these kernels");
        return;
    }
    state.SetLabel(name(kernels));
    Takeover t;
    t.tapBufs.store(tapBufs);
    t.target.store(TARGET);
    t.stepDown.store(STEP_DOWN);

    double begin = threadNanos();
    for (auto _ : state) {
        t.cur.store(start);
        t.render(in.list.list(), out.list.list(), kernels);
        benchmark::DoNotOptimize(out.blocks[0].data);
        benchmark::ClobberMemory();
    }
    const double renderNanos = (threadNanos() - begin) / double(state.iterations());

    const size_t samples = out.bytes / sizeof(float);
    const Samples from(samples);
    Samples to(samples);
    begin = threadNanos();
    for (int64_t i = 0; i < state.iterations(); ++i) copyBytes(from, to);
    const double copyNanos = (threadNanos() - begin) / double(state.iterations());

    reportSamples(state, samples);
    state.counters["x_memcpy"] = renderNanos / copyNanos;
}

void eachKernels(benchmark::internal::Benchmark* b) {
    b->ArgName("kernels");
    for (const KernelSet& set : kernelSets()) b->Arg(int64_t(set.id));
}

void BM_RenderStereoRamp(benchmark::State& state) {
    runRender(state, 1, Buffers({{2, FRAMES}}), Buffers({{2, FRAMES}}));
}
BENCHMARK(BM_RenderStereoRamp)->Apply(eachKernels);

// The worst case for the bound that spares most ramped samples their output peak: a tap that grows
// louder faster than the fade falls, so that every chunk of the cycle could raise the peak.
void BM_RenderStereoRampCrescendo(benchmark::State& state) {
    Buffers in({{2, FRAMES}});
    Samples& tap = in.blocks[0];
    for (size_t k = 0; k < tap.count; ++k) tap.data[k] *= 1.0f + float(k) / 64.0f;
    runRender(state, 1, std::move(in), Buffers({{2, FRAMES}}));
}
BENCHMARK(BM_RenderStereoRampCrescendo)->Apply(eachKernels);

void BM_RenderStereoSettled(benchmark::State& state) {
    runRender(state, 1, Buffers({{2, FRAMES}}), Buffers({{2, FRAMES}}), SETTLED);
}
BENCHMARK(BM_RenderStereoSettled)->Apply(eachKernels);

// The last cycle of every fade: ramped frames, then the target.
void BM_RenderStereoRampEnds(benchmark::State& state) {
    runRender(state, 1, Buffers({{2, FRAMES}}), Buffers({{2, FRAMES}}), NEAR_THE_END);
}
BENCHMARK(BM_RenderStereoRampEnds)->Apply(eachKernels);

void BM_RenderSplitStereoTapRamp(benchmark::State& state) {
    runRender(state, 2, Buffers({{1, FRAMES}, {1, FRAMES}}), Buffers({{2, FRAMES}}));
}
BENCHMARK(BM_RenderSplitStereoTapRamp)->Apply(eachKernels);

void BM_RenderFourChannelOutputRamp(benchmark::State& state) {
    runRender(state, 1, Buffers({{2, FRAMES}}), Buffers({{4, FRAMES}}));
}
BENCHMARK(BM_RenderFourChannelOutputRamp)->Apply(eachKernels);

// The baseline on its own: a memcpy of a cycle's output bytes (stereo 4 KiB, four channels 8 KiB).
void BM_MemcpyOutputBytes(benchmark::State& state) {
    const Samples from(size_t(state.range(0)) * FRAMES);
    Samples to(from.count);
    for (auto _ : state) copyBytes(from, to);
    reportSamples(state, from.count);
}
BENCHMARK(BM_MemcpyOutputBytes)->ArgName("channels")->Arg(2)->Arg(4);

}  // namespace

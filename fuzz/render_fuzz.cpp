// render with arbitrary buffer lists and gain state, each set of kernels the processor runs
// against the plain loop: the same output bits, the same gain and meters afterwards. Every buffer
// is an allocation of exactly the byte size it claims, so AddressSanitizer sees any access past it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "takeover/Takeover.h"

namespace {

// The largest buffer: a few IO cycles' worth of stereo, enough for every kernel and its tail.
constexpr uint32_t MAX_BYTES = 4 * 2 * 2100;

struct Buffers {
    std::unique_ptr<AudioBufferListStorage> list;
    std::vector<std::unique_ptr<unsigned char[]>> memory;
};

// A list of up to `most` buffers, each with its own channel count, byte size (whole samples or
// not) and samples, some of them null. A null list too, now and then.
Buffers makeList(FuzzedDataProvider& in, uint32_t most) {
    Buffers b;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) return b;
    const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, most);
    b.list = std::make_unique<AudioBufferListStorage>(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t channels = in.ConsumeIntegralInRange<uint32_t>(0, 6);
        const bool wholeSamples = in.ConsumeBool();
        uint32_t bytes = in.ConsumeIntegralInRange<uint32_t>(0, MAX_BYTES);
        if (wholeSamples) bytes -= bytes % 4;
        const bool null = in.ConsumeIntegralInRange<int>(0, 7) == 0;
        auto memory = std::make_unique<unsigned char[]>(bytes);
        const std::vector<uint8_t> samples = in.ConsumeBytes<uint8_t>(bytes);
        if (!samples.empty()) std::memcpy(memory.get(), samples.data(), samples.size());
        (*b.list)[i] = AudioBuffer{channels, bytes, null ? nullptr : memory.get()};
        b.memory.push_back(std::move(memory));
    }
    return b;
}

// A second output list with the same shapes and contents, in memory of its own.
Buffers copyOf(const Buffers& from) {
    Buffers b;
    if (!from.list) return b;
    AudioBufferList* source = from.list->list();
    b.list = std::make_unique<AudioBufferListStorage>(source->mNumberBuffers);
    for (uint32_t i = 0; i < source->mNumberBuffers; ++i) {
        const AudioBuffer& s = source->mBuffers[i];
        auto memory = std::make_unique<unsigned char[]>(s.mDataByteSize);
        std::memcpy(memory.get(), from.memory[i].get(), s.mDataByteSize);
        (*b.list)[i] =
            AudioBuffer{s.mNumberChannels, s.mDataByteSize, s.mData ? memory.get() : nullptr};
        b.memory.push_back(std::move(memory));
    }
    return b;
}

void setGains(Takeover& t, float cur, float target, float up, float down, int64_t tapBufs) {
    t.cur.store(cur);
    t.target.store(target);
    t.stepUp.store(up);
    t.stepDown.store(down);
    t.tapBufs.store(tapBufs);
    t.lowest.store(1.0f);
    t.peakIn.store(0.0f);
    t.peakOut.store(0.0f);
}

bool sameBits(const Relaxed<float>& a, const Relaxed<float>& b) {
    const float x = a.load();
    const float y = b.load();
    return std::memcmp(&x, &y, sizeof x) == 0;
}

[[noreturn]] void fail(RenderKernels kernels, const char* what) {
    std::fprintf(stderr, "the %s kernels and the plain loop differ: %s\n", name(kernels), what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Takeover* fast = new Takeover();
    static Takeover* plain = new Takeover();
    FuzzedDataProvider in(data, size);

    // Gains as the program keeps them (0 ... 1, steps of a sane fade) or any bits at all.
    const bool anyBits = in.ConsumeBool();
    auto gain = [&] {
        return anyBits ? in.ConsumeFloatingPoint<float>() : in.ConsumeProbability<float>();
    };
    auto step = [&] {
        return anyBits ? in.ConsumeFloatingPoint<float>()
                       : in.ConsumeFloatingPointInRange<float>(1.0f / 768000.0f, 1.0f / 240.0f);
    };
    const float cur = gain();
    const float target = gain();
    const float up = step();
    const float down = step();
    const int64_t tapBufs = in.ConsumeIntegralInRange<int64_t>(-1, 8);
    Buffers input = makeList(in, 8);
    Buffers output = makeList(in, 6);
    const Buffers original = copyOf(output);

    const AudioBufferList* inList = input.list ? input.list->list() : nullptr;
    setGains(*plain, cur, target, up, down, tapBufs);
    plain->render(inList, output.list ? output.list->list() : nullptr, RenderKernels::plain);

    for (const KernelSet& set : kernelSets()) {
        if (set.id == RenderKernels::plain || !set.supported()) continue;
        const RenderKernels kernels = set.id;
        Buffers got = copyOf(original);
        setGains(*fast, cur, target, up, down, tapBufs);
        fast->render(inList, got.list ? got.list->list() : nullptr, kernels);
        if (got.list) {
            const AudioBufferList* list = got.list->list();
            for (uint32_t i = 0; i < list->mNumberBuffers; ++i)
                if (std::memcmp(got.memory[i].get(), output.memory[i].get(),
                                list->mBuffers[i].mDataByteSize) != 0)
                    fail(kernels, "output samples");
        }
        if (!sameBits(fast->cur, plain->cur)) fail(kernels, "gain after the call");
        if (!sameBits(fast->lowest, plain->lowest)) fail(kernels, "lowest gain");
        if (!sameBits(fast->peakIn, plain->peakIn)) fail(kernels, "input peak");
        if (!sameBits(fast->peakOut, plain->peakOut)) fail(kernels, "output peak");
    }
    return 0;
}

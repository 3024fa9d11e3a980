// render with arbitrary buffer lists and gain state, against the plain reference loop: the same
// output bits, the same gain and meters afterwards. Every buffer is an allocation of exactly the
// byte size it claims, so AddressSanitizer sees any access past it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "takeover/Takeover.h"
#include "unit/render_reference.h"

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
    t.cur = cur;
    t.target = target;
    t.stepUp = up;
    t.stepDown = down;
    t.tapBufs = tapBufs;
    t.lowest = 1.0f;
    t.peakIn = 0.0f;
    t.peakOut = 0.0f;
}

bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "render and the reference differ: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Takeover* real = new Takeover();
    static Takeover* reference = new Takeover();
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
    Buffers expected = copyOf(output);

    setGains(*real, cur, target, up, down, tapBufs);
    setGains(*reference, cur, target, up, down, tapBufs);
    const AudioBufferList* inList = input.list ? input.list->list() : nullptr;
    real->render(inList, output.list ? output.list->list() : nullptr);
    referenceRender(*reference, inList, expected.list ? expected.list->list() : nullptr);

    if (output.list) {
        const AudioBufferList* got = output.list->list();
        for (uint32_t i = 0; i < got->mNumberBuffers; ++i)
            if (std::memcmp(output.memory[i].get(), expected.memory[i].get(),
                            got->mBuffers[i].mDataByteSize) != 0)
                fail("output samples");
    }
    if (!sameBits(real->cur, reference->cur)) fail("gain after the call");
    if (!sameBits(real->lowest, reference->lowest)) fail("lowest gain");
    if (!sameBits(real->peakIn, reference->peakIn)) fail("input peak");
    if (!sameBits(real->peakOut, reference->peakOut)) fail("output peak");
    return 0;
}

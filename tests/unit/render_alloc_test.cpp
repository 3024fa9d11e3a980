// render runs inside the device's IO cycle, so it must never allocate. This file replaces every
// global operator new and delete of the test binary with plain malloc and free (so the rest of the
// binary, AddressSanitizer included, sees ordinary matched pairs) and counts the allocations made
// by a thread while it watches itself.
#include <gtest/gtest.h>

// GCC, inlining a vector's allocation into a test body, sees the replaced operator new's malloc
// paired with the replaced operator delete's free and calls it a mismatch: they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "takeover/Takeover.h"
#ifdef MULLWICK_HAVE_PIPEWIRE
#include "platform/audio/pipewire/BridgeSamples.h"
#include "platform/audio/pipewire/PlaybackPlanes.h"
#endif

namespace {

thread_local bool watching = false;
thread_local long allocations = 0;

void* allocate(std::size_t size) {
    if (watching) ++allocations;
    return std::malloc(size ? size : 1);
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    if (watching) ++allocations;
    const std::size_t a = static_cast<std::size_t>(align);
    const std::size_t rounded = (size + a - 1) / a * a;
    return std::aligned_alloc(a, rounded ? rounded : a);
}

void* orThrow(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}

// Counts the allocations of the calling thread while it lives.
class AllocationWatch {
  public:
    AllocationWatch() {
        allocations = 0;
        watching = true;
    }
    ~AllocationWatch() { watching = false; }
    long count() const { return allocations; }
};

}  // namespace

void* operator new(std::size_t n) { return orThrow(allocate(n)); }
void* operator new[](std::size_t n) { return orThrow(allocate(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return orThrow(allocateAligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return orThrow(allocateAligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocateAligned(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Without this the check below could pass by counting nothing at all.
TEST(RenderAllocationTest, TheWatchCountsAllocations) {
    long seen;
    {
        AllocationWatch watch;
        std::vector<float> v(16);
        v.push_back(1.0f);
        seen = watch.count();
    }
    EXPECT_GE(seen, 1);
}

// Samples in one buffer list; made (and so allocated) before any watching starts.
struct List {
    std::vector<std::vector<float>> data;
    AudioBufferListStorage storage;

    List(std::vector<std::pair<uint32_t, uint32_t>> buffers)  // channels, frames
        : storage(uint32_t(buffers.size())) {
        data.reserve(buffers.size());
        for (uint32_t i = 0; i < buffers.size(); ++i) {
            const auto [channels, frames] = buffers[i];
            data.emplace_back(std::max(channels, 1u) * frames, 0.5f);
            storage[i] =
                AudioBuffer{channels, uint32_t(data[i].size() * sizeof(float)), data[i].data()};
        }
    }
};

TEST(RenderAllocationTest, RenderAllocatesNothingInAnyShape) {
    Takeover t;
    std::vector<List> inputs;
    inputs.push_back(List({{2, 512}}));                      // interleaved stereo
    inputs.push_back(List({{2, 512}, {1, 512}, {1, 300}}));  // another stream, split stereo
    inputs.push_back(List({{3, 100}}));                      // three channels
    inputs.push_back(List({}));                              // no input at all
    inputs.push_back(List({{1, 64}}));                       // shorter than a split tap
    std::vector<List> outputs;
    outputs.push_back(List({{2, 512}}));
    outputs.push_back(List({{4, 512}}));
    outputs.push_back(List({{1, 512}, {1, 512}}));
    outputs.push_back(List({{6, 200}, {0, 10}}));
    outputs.push_back(List({}));

    int setsRun = 0;
    long seen;
    {
        AllocationWatch watch;
        for (int64_t tapBufs : {1, 2, 3}) {
            t.tapBufs.store(tapBufs);
            for (const float target : {0.25f, 1.0f}) {
                t.target.store(target);
                t.cur.store(0.6f);
                for (List& in : inputs)
                    for (List& out : outputs) t.render(in.storage.list(), out.storage.list());
            }
        }
        for (const KernelSet& set : kernelSets()) {
            if (!set.supported()) continue;
            t.cur.store(0.6f);
            for (List& in : inputs)
                for (List& out : outputs) t.render(in.storage.list(), out.storage.list(), set.id);
            ++setsRun;
        }
        seen = watch.count();
    }
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(t.callbacks.load(), (3 * 2 + setsRun) * 5 * 5);
}

#ifdef MULLWICK_HAVE_PIPEWIRE
// PipeWire's pass-through and the bridge's pieces run on the same real-time thread as render.
TEST(RenderAllocationTest, PipeWireCyclePiecesAllocateNothing) {
    // Plain arrays: the heap stays out of this test altogether.
    static float left[8192], right[8192], out[8192 * 2], outLeft[8192], outRight[8192];
    std::fill(std::begin(left), std::end(left), 0.5f);
    std::fill(std::begin(right), std::end(right), -0.5f);
    std::fill(std::begin(out), std::end(out), 0.125f);
    long seen;
    bool heard = false;
    {
        AllocationWatch watch;
        for (const float gain : {1.0f, 0.25f, 0.0f})
            for (const size_t frames : {size_t(0), size_t(3), std::size(left)})
                passThrough(left, right, outLeft, outRight, frames, gain);
        for (const size_t frames : {size_t(0), size_t(3), std::size(left)})
            splitStereo(out, outLeft, outRight, frames);
        heard = carriesSound(outLeft, std::size(outLeft));
        addSamples(left, right, std::size(left));
        seen = watch.count();
    }
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(outRight[8191], 0.125f);  // the split ran last
    EXPECT_TRUE(heard);
    EXPECT_EQ(left[8191], 0.0f);  // 0.5 + -0.5
}
#endif

}  // namespace

// The IO cycle's render: hand-worked cycles and the meters across calls, once for the plain loop
// and once for each set of kernels the processor runs; then the same cycles and many random ones,
// each set of kernels against the plain loop bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "takeover/Takeover.h"

// For GoogleTest's messages.
inline void PrintTo(RenderKernels kernels, std::ostream* os) { *os << name(kernels); }

namespace {

constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
// What an output sample holds before the call, to see which samples render left alone.
constexpr float UNTOUCHED = 123.0f;
// Samples kept after each output buffer's byte size, to catch writes past it.
constexpr size_t GUARD = 4;

// One hand-made buffer: interleaved channels and samples. bytes overrides the byte size (for
// sizes that are not whole frames); null leaves mData empty.
struct Buf {
    uint32_t channels;
    std::vector<float> samples;
    std::optional<uint32_t> bytes = std::nullopt;
    bool null = false;
};

// An output buffer of the given size, every sample (and the guard after it) untouched.
Buf outBuf(uint32_t channels, size_t samples, std::optional<uint32_t> bytes = std::nullopt) {
    return Buf{channels, std::vector<float>(samples, UNTOUCHED), bytes};
}

// Frames of interleaved samples: frame o holds frame(o).
template <class F>
std::vector<float> frames(uint32_t count, uint32_t channels, F frame) {
    std::vector<float> v;
    for (uint32_t o = 0; o < count; ++o)
        for (uint32_t j = 0; j < channels; ++j) v.push_back(frame(o, j));
    return v;
}

// A call's input and output lists. Input samples are held in allocations of exactly their size
// so that AddressSanitizer sees any read past them; outputs carry a guard.
class Cycle {
  public:
    Cycle(const std::vector<Buf>& inputs, const std::vector<Buf>& outputs)
        : in_(uint32_t(inputs.size())), out_(uint32_t(outputs.size())) {
        for (uint32_t i = 0; i < inputs.size(); ++i) {
            inData_.push_back(inputs[i].samples);
            in_[i] = buffer(inputs[i], inData_.back().data());
        }
        for (uint32_t i = 0; i < outputs.size(); ++i) {
            std::vector<float> data = outputs[i].samples;
            data.resize(data.size() + GUARD, UNTOUCHED);
            outData_.push_back(std::move(data));
            out_[i] = buffer(outputs[i], outData_.back().data());
        }
    }
    Cycle(const Cycle&) = delete;

    const AudioBufferList* input() { return in_.list(); }
    AudioBufferList* output() { return out_.list(); }
    // Output buffer i as render left it, guard included.
    const std::vector<float>& out(size_t i) const { return outData_[i]; }
    size_t outputs() const { return outData_.size(); }

  private:
    static AudioBuffer buffer(const Buf& b, float* data) {
        const uint32_t bytes = b.bytes ? *b.bytes : uint32_t(b.samples.size() * sizeof(float));
        return AudioBuffer{b.channels, bytes, b.null ? nullptr : data};
    }

    std::vector<std::vector<float>> inData_;
    std::vector<std::vector<float>> outData_;
    AudioBufferListStorage in_;
    AudioBufferListStorage out_;
};

struct Gains {
    float start;
    float target;
    float down;
    float up;
};

// Any gain state at all, as no command could set it: the render must cope with every bit pattern.
void prime(Takeover& t, Gains g, int64_t tapBufs) {
    t.cur.store(g.start);
    t.target.store(g.target);
    t.stepDown.store(g.down);
    t.stepUp.store(g.up);
    t.tapBufs.store(tapBufs);
    t.callbacks.store(0);
    t.peakIn.store(0.0f);
    t.peakOut.store(0.0f);
    t.lowest.store(1.0f);
}

uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

bool sameValue(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The two takeovers' fields after the same calls, bit for bit.
void expectSameState(Takeover& t, Takeover& ref) {
    EXPECT_EQ(t.callbacks.load(), ref.callbacks.load());
    const auto same = [](const Relaxed<float>& a, const Relaxed<float>& b, const char* what) {
        EXPECT_EQ(bits(a.load()), bits(b.load())) << what << ": " << a.load() << " vs " << b.load();
    };
    same(t.cur, ref.cur, "cur");
    same(t.lowest, ref.lowest, "lowest");
    same(t.peakIn, ref.peakIn, "peakIn");
    same(t.peakOut, ref.peakOut, "peakOut");
}

// Every output sample, guard included, bit for bit.
void expectSameOutput(const Cycle& a, const Cycle& b) {
    for (size_t i = 0; i < a.outputs(); ++i) {
        ASSERT_EQ(a.out(i).size(), b.out(i).size());
        for (size_t k = 0; k < a.out(i).size(); ++k) {
            ASSERT_EQ(bits(a.out(i)[k]), bits(b.out(i)[k]))
                << "output buffer " << i << " sample " << k << ": " << a.out(i)[k] << " vs "
                << b.out(i)[k];
        }
    }
}

struct Case {
    std::string name;
    Gains gains;
    int64_t tapBufs;
    std::vector<Buf> in;
    std::vector<Buf> out;
    // Each output buffer afterwards, without the guard.
    std::vector<std::vector<float>> expected;
    float cur;
    float peakIn;
    float peakOut;
};

// Gains 0.75, 0.5, 0.25, 0; the up step differs so that using the wrong one shows.
const Gains DOWN{1.0f, 0.0f, 0.25f, 0.5f};
constexpr float U = UNTOUCHED;

// An interleaved stereo tap: frame o is (o+1, -2(o+1)).
std::vector<float> stereoTap(uint32_t count) {
    return frames(count, 2, [](uint32_t o, uint32_t j) { return j ? -2.0f * (o + 1) : o + 1.0f; });
}

// Each case: name; gains, tapBufs; input list; output list; each output buffer afterwards; then
// cur, peakIn, peakOut after the call.
std::vector<Case> handWorkedCases() {
    const std::vector<float> ones(8, 1.0f);
    const Gains toPoint4{1.0f, 0.4f, 0.25f, 0.25f};
    // clang-format off
    return {
        {"ramps down to the target", DOWN, 1,
         {{2, ones}}, {outBuf(2, 8)},
         {{0.75f, 0.75f, 0.5f, 0.5f, 0.25f, 0.25f, 0, 0}}, 0.0f, 1.0f, 0.75f},
        {"stops at the target", toPoint4, 1,
         {{2, ones}}, {outBuf(2, 8)},
         {{0.75f, 0.75f, 0.5f, 0.5f, 0.4f, 0.4f, 0.4f, 0.4f}}, 0.4f, 1.0f, 0.75f},
        {"ramps up to the target, by the up step", {0.25f, 1.0f, 0.5f, 0.25f}, 1,
         {{2, ones}}, {outBuf(2, 8)},
         {{0.5f, 0.5f, 0.75f, 0.75f, 1, 1, 1, 1}}, 1.0f, 1.0f, 1.0f},
        {"equal gains stay put", {0.5f, 0.5f, 0.25f, 0.25f}, 1,
         {{2, ones}}, {outBuf(2, 8)},
         {{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}}, 0.5f, 1.0f, 0.5f},
        {"non-interleaved output: each buffer the same ramp on channel 0; the last sets cur",
         DOWN, 1,
         {{2, stereoTap(4)}}, {outBuf(1, 4), outBuf(1, 2)},
         {{0.75f, 1.0f, 0.75f, 0.0f}, {0.75f, 1.0f}}, 0.5f, 4.0f, 1.0f},
        {"four-channel output repeats the tap's last channel", DOWN, 1,
         {{2, stereoTap(4)}}, {outBuf(4, 16)},
         {{0.75f, -1.5f, -1.5f, -1.5f,  1.0f, -2.0f, -2.0f, -2.0f,
           0.75f, -1.5f, -1.5f, -1.5f,  0.0f, -0.0f, -0.0f, -0.0f}}, 0.0f, 8.0f, 2.0f},
        {"mono output hears only the tap's channel 0", DOWN, 1,
         {{2, stereoTap(4)}}, {outBuf(1, 4)},
         {{0.75f, 1.0f, 0.75f, 0.0f}}, 0.0f, 4.0f, 1.0f},
        {"non-interleaved tap after another input stream", DOWN, 2,
         {{2, std::vector<float>(8, 100.0f)}, {1, {1, 2, 3, 4}}, {1, {-1, -2, -3, -4}}},
         {outBuf(3, 12)},
         {{0.75f, -0.75f, -0.75f,  1.0f, -1.0f, -1.0f,  0.75f, -0.75f, -0.75f,  0.0f, -0.0f, -0.0f}},
         0.0f, 4.0f, 1.0f},
        {"non-interleaved tap: a short channel buffer is silent past its end", DOWN, 2,
         {{1, {1, 2, 3, 4}}, {1, {-1, -2}}}, {outBuf(2, 8)},
         {{0.75f, -0.75f, 1.0f, -1.0f, 0.75f, 0, 0, 0}}, 0.0f, 4.0f, 1.0f},
        {"non-interleaved tap: a null channel buffer is silent", DOWN, 2,
         {{1, {1, 2, 3, 4}}, {1, {-1, -2, -3, -4}, std::nullopt, true}}, {outBuf(2, 8)},
         {{0.75f, 0, 1.0f, 0, 0.75f, 0, 0, 0}}, 0.0f, 4.0f, 1.0f},
        {"non-interleaved tap: frames follow the first buffer's own channel count", DOWN, 2,
         {{2, {1, 2, 3, 4}}, {1, {-1, -2, -3, -4}}}, {outBuf(2, 8)},
         {{0.75f, -0.75f, 1.0f, -1.0f, 0, 0, 0, 0}}, 0.5f, 2.0f, 1.0f},
        {"a list shorter than the tap's buffer count leaves the missing channels silent",
         DOWN, 3,
         {{1, {1, 2}}, {1, {-1, -2}}}, {outBuf(4, 8)},
         {{0.75f, -0.75f, 0, 0, 1.0f, -1.0f, 0, 0}}, 0.5f, 2.0f, 1.0f},
        {"short tap: the frames it lacks are silent", DOWN, 1,
         {{2, stereoTap(2)}}, {outBuf(2, 8)},
         {{0.75f, -1.5f, 1.0f, -2.0f, 0, 0, 0, 0}}, 0.5f, 4.0f, 2.0f},
        {"long tap: only the output's frames are played", DOWN, 1,
         {{2, frames(6, 2, [](uint32_t o, uint32_t) { return o < 2 ? 1.0f : 50.0f; })}},
         {outBuf(2, 4)},
         {{0.75f, 0.75f, 0.5f, 0.5f}}, 0.5f, 1.0f, 0.75f},
        {"empty input list: silence, cur jumps to the target", toPoint4, 1,
         {}, {outBuf(2, 4)},
         {{0, 0, 0, 0}}, 0.4f, 0.0f, 0.0f},
        {"null tap data: silence, cur jumps to the target", toPoint4, 1,
         {{2, ones, std::nullopt, true}}, {outBuf(2, 4)},
         {{0, 0, 0, 0}}, 0.4f, 0.0f, 0.0f},
        {"an empty tap buffer writes no frame: silence, cur jumps to the target", toPoint4, 1,
         {{2, {1.0f}, 0u}}, {outBuf(2, 4)},
         {{0, 0, 0, 0}}, 0.4f, 0.0f, 0.0f},
        {"a null output buffer is skipped", DOWN, 1,
         {{2, ones}}, {{2, std::vector<float>(4, U), std::nullopt, true}, outBuf(2, 4)},
         {{U, U, U, U}, {0.75f, 0.75f, 0.5f, 0.5f}}, 0.5f, 1.0f, 0.75f},
        {"zero output channels count as one", DOWN, 1,
         {{2, stereoTap(4)}}, {outBuf(0, 4)},
         {{0.75f, 1.0f, 0.75f, 0.0f}}, 0.0f, 4.0f, 1.0f},
        {"an output shorter than one frame is left alone", toPoint4, 1,
         {{2, ones}}, {outBuf(2, 2, 4)},
         {{U, U}}, 0.4f, 0.0f, 0.0f},
        {"samples after the last whole frame are left alone", DOWN, 1,
         {{2, ones}}, {outBuf(2, 6, 20)},
         {{0.75f, 0.75f, 0.5f, 0.5f, U, U}}, 0.5f, 1.0f, 0.75f},
        {"NaN input gives NaN output and leaves the peaks alone", DOWN, 1,
         {{2, {1, NOT_A_NUMBER, 2, 1, 1, 1, 1, 1}}}, {outBuf(2, 8)},
         {{0.75f, NOT_A_NUMBER, 1.0f, 0.5f, 0.25f, 0.25f, 0, 0}}, 0.0f, 2.0f, 1.0f},
    };
    // clang-format on
}

class RenderTest : public ::testing::TestWithParam<RenderKernels> {
  protected:
    void SetUp() override {
        if (!supported(GetParam())) GTEST_SKIP() << "this processor lacks these kernels";
    }
    void render(const AudioBufferList* input, AudioBufferList* output) {
        t.render(input, output, GetParam());
    }

    Takeover t;
    Takeover ref;
};

TEST_P(RenderTest, HandWorkedCyclesGiveTheExpectedSamplesGainAndPeaks) {
    for (const Case& c : handWorkedCases()) {
        SCOPED_TRACE(c.name);
        prime(t, c.gains, c.tapBufs);
        Cycle cycle(c.in, c.out);
        render(cycle.input(), cycle.output());

        ASSERT_EQ(c.expected.size(), cycle.outputs());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const std::vector<float>& got = cycle.out(i);
            for (size_t k = 0; k < c.expected[i].size(); ++k) {
                EXPECT_TRUE(sameValue(got[k], c.expected[i][k]))
                    << "buffer " << i << " sample " << k << ": got " << got[k] << ", want "
                    << c.expected[i][k];
            }
            for (size_t k = c.expected[i].size(); k < got.size(); ++k)
                EXPECT_EQ(got[k], UNTOUCHED) << "buffer " << i << " written past its end";
        }
        EXPECT_EQ(t.cur.load(), c.cur);
        EXPECT_EQ(t.lowest.load(), std::min(1.0f, c.cur));
        EXPECT_EQ(t.peakIn.load(), c.peakIn);
        EXPECT_EQ(t.peakOut.load(), c.peakOut);
        EXPECT_EQ(t.callbacks.load(), 1);
    }
}

// Each set of kernels against the plain loop.
class KernelsTest : public RenderTest {
  protected:
    void renderPlain(const AudioBufferList* input, AudioBufferList* output) {
        ref.render(input, output, RenderKernels::plain);
    }
};

TEST_P(KernelsTest, HandWorkedCyclesMatchThePlainLoopBitForBit) {
    for (const Case& c : handWorkedCases()) {
        SCOPED_TRACE(c.name);
        prime(t, c.gains, c.tapBufs);
        prime(ref, c.gains, c.tapBufs);
        Cycle fast(c.in, c.out);
        Cycle plain(c.in, c.out);
        render(fast.input(), fast.output());
        renderPlain(plain.input(), plain.output());
        expectSameOutput(fast, plain);
        expectSameState(t, ref);
    }
}

TEST_P(RenderTest, NoOutputBuffersOnlyCountsAndSettlesTheGain) {
    prime(t, {1.0f, 0.3f, 0.25f, 0.25f}, 1);
    t.peakIn.store(0.5f);
    t.peakOut.store(0.25f);
    t.callbacks.store(7);
    Cycle cycle({{2, std::vector<float>(8, 1.0f)}}, {});
    render(cycle.input(), cycle.output());
    EXPECT_EQ(t.callbacks.load(), 8);
    EXPECT_EQ(t.cur.load(), 0.3f);
    EXPECT_EQ(t.lowest.load(), 0.3f);
    EXPECT_EQ(t.peakIn.load(), 0.5f);
    EXPECT_EQ(t.peakOut.load(), 0.25f);
}

TEST_P(RenderTest, TheRampRunsOnAcrossCallsAndTheMetersOnlyMoveOneWay) {
    prime(t, DOWN, 1);
    t.peakIn.store(3.0f);  // above anything this call sees: must stay
    std::vector<float> out;
    for (int call = 0; call < 3; ++call) {
        Cycle cycle({{2, std::vector<float>(4, 1.0f)}}, {outBuf(2, 4)});
        render(cycle.input(), cycle.output());
        out.insert(out.end(), cycle.out(0).begin(), cycle.out(0).begin() + 4);
    }
    const std::vector<float> want = {0.75f, 0.75f, 0.5f, 0.5f, 0.25f, 0.25f, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(out, want);
    EXPECT_EQ(t.cur.load(), 0.0f);
    EXPECT_EQ(t.lowest.load(), 0.0f);
    EXPECT_EQ(t.peakIn.load(), 3.0f);
    EXPECT_EQ(t.peakOut.load(), 0.75f);
    EXPECT_EQ(t.callbacks.load(), 3);

    // Back up: lowest keeps the bottom, cur follows the ramp.
    t.target.store(1.0f);
    t.stepUp.store(0.25f);
    Cycle up({{2, std::vector<float>(4, 1.0f)}}, {outBuf(2, 4)});
    render(up.input(), up.output());
    EXPECT_EQ(t.cur.load(), 0.5f);
    EXPECT_EQ(t.lowest.load(), 0.0f);
}

// Random cycles in every shape the kernels and the plain loop handle, long enough for several
// groups of the kernels and with ramps that settle anywhere in the buffer, against the plain loop.
class RandomCycles {
  public:
    explicit RandomCycles(uint32_t seed) : rng_(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }
    // One frame fewer, the same or one more, never below zero.
    uint32_t near(uint32_t n) { return std::max<int64_t>(int64_t(n) + pick(3) - 1, 0); }

    float sample() {
        if (chance(1)) return NOT_A_NUMBER;
        return std::uniform_real_distribution<float>(-2.0f, 2.0f)(rng_);
    }

    float gain() {
        static const float choices[] = {0.0f, 0.25f, 0.4f, 1.0f, 1.0f / 3.0f, 0.05f};
        if (chance(3))
            return chance(50) ? -0.5f : NOT_A_NUMBER;  // never set by a fade, but harmless
        if (chance(30)) return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng_);
        return choices[pick(6)];
    }

    // Mostly steps that settle within a few dozen frames; sometimes odd ones: none, slow,
    // infinite, NaN, negative, and negative yet so small that the first frames round back to the
    // start.
    float step(float distance) {
        static const float odd[] = {
            0.0f,         1.0f / 1440.0f, std::numeric_limits<float>::infinity(),
            NOT_A_NUMBER, -0.01f,         -1e-8f};
        const int k = pick(14);
        if (k < 6) return odd[k];
        return std::fabs(distance) / float(1 + pick(80));
    }

    Buf input(uint32_t channels, uint32_t frameCount) {
        Buf b{channels, {}};
        for (uint32_t k = 0; k < std::max(channels, 1u) * frameCount; ++k)
            b.samples.push_back(sample());
        if (chance(10)) b.bytes = uint32_t(4 * pick(int(b.samples.size()) + 1));
        if (chance(3)) b.null = true;
        return b;
    }

    Buf output(uint32_t channels, uint32_t frameCount) {
        const size_t samples = std::max(channels, 1u) * frameCount + pick(3);
        Buf b = outBuf(channels, samples);
        if (chance(10)) b.bytes = uint32_t(4 * pick(int(samples) + 1));
        if (chance(3)) b.null = true;
        return b;
    }

  private:
    std::mt19937 rng_;
};

TEST_P(KernelsTest, RandomCyclesMatchThePlainLoopBitForBit) {
    RandomCycles r(20240611);
    for (int round = 0; round < 1500; ++round) {
        const bool interleaved = r.chance(60);
        const int64_t tapBufs = interleaved ? 1 : 2 + r.pick(3);
        // Up to a few groups of the widest kernels (64 frames), and often less than one.
        const uint32_t frameCount = uint32_t(r.pick(r.chance(50) ? 70 : 200));
        std::vector<Buf> in;
        for (int k = r.pick(2); k > 0; --k) in.push_back(r.input(2, frameCount));  // another stream
        if (interleaved) {
            in.push_back(r.input(uint32_t(1 + r.pick(4)), r.near(frameCount)));
        } else {
            const int64_t present = r.chance(10) ? r.pick(int(tapBufs)) : tapBufs;
            for (int64_t k = 0; k < present; ++k) in.push_back(r.input(1, r.near(frameCount)));
        }
        if (r.chance(3)) in.clear();
        std::vector<Buf> out;
        for (int k = 1 + r.pick(3); k > 0; --k)
            out.push_back(r.output(uint32_t(r.pick(6)), r.near(frameCount)));

        Gains g{r.gain(), r.gain(), 0, 0};
        g.down = r.step(g.target - g.start);
        g.up = r.step(g.target - g.start);
        prime(t, g, tapBufs);
        prime(ref, g, tapBufs);
        // Three calls, so the ramp carries over through cur.
        for (int call = 0; call < 3; ++call) {
            SCOPED_TRACE("round " + std::to_string(round) + " call " + std::to_string(call));
            Cycle fast(in, out);
            Cycle plain(in, out);
            render(fast.input(), fast.output());
            renderPlain(plain.input(), plain.output());
            expectSameOutput(fast, plain);
            expectSameState(t, ref);
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// The buffer shapes and ramp of a real cycle, where the kernels carry nearly all the work, against
// the plain loop.
TEST_P(KernelsTest, FullCyclesInTheCommonShapesMatchThePlainLoop) {
    struct Shape {
        const char* name;
        int64_t tapBufs;
        std::vector<uint32_t> inChannels;   // per tap buffer
        std::vector<uint32_t> outChannels;  // per output buffer
    };
    const std::vector<Shape> shapes = {
        {"stereo to stereo", 1, {2}, {2}},
        {"stereo to four channels", 1, {2}, {4}},
        {"stereo to two mono buffers", 1, {2}, {1, 1}},
        {"mono to mono", 1, {1}, {1}},
        {"split stereo to stereo", 2, {1, 1}, {2}},
        {"split stereo to mono", 2, {1, 1}, {1}},
        {"six to six", 1, {6}, {6}},
    };
    // Falling through the whole cycle, settling inside it, rising, and already settled.
    const std::vector<Gains> ramps = {
        {1.0f, 0.25f, 0.75f / 48000.0f, 0.75f / 72000.0f},
        {1.0f, 0.25f, 0.75f / 301.0f, 0.75f / 301.0f},
        {0.25f, 1.0f, 0.75f / 48000.0f, 0.75f / 203.0f},
        {0.4f, 0.4f, 0.01f, 0.01f},
    };
    RandomCycles r(7);
    for (const Shape& shape : shapes) {
        for (const Gains& g : ramps) {
            SCOPED_TRACE(std::string(shape.name) + ", from " + std::to_string(g.start));
            std::vector<Buf> in;
            for (uint32_t c : shape.inChannels) in.push_back({c, {}});
            for (Buf& b : in)
                for (uint32_t k = 0; k < 512 * b.channels; ++k) b.samples.push_back(r.sample());
            std::vector<Buf> out;
            for (uint32_t c : shape.outChannels) out.push_back(outBuf(c, 512 * c));
            prime(t, g, shape.tapBufs);
            prime(ref, g, shape.tapBufs);
            for (int call = 0; call < 2; ++call) {
                Cycle fast(in, out);
                Cycle plain(in, out);
                render(fast.input(), fast.output());
                renderPlain(plain.input(), plain.output());
                expectSameOutput(fast, plain);
                expectSameState(t, ref);
            }
        }
    }
}

const auto KERNELS_NAME = [](const auto& info) { return std::string(name(info.param)); };

// Every set in the table, or every one but the plain loop.
std::vector<RenderKernels> kernelIds(bool withPlain) {
    std::vector<RenderKernels> ids;
    for (const KernelSet& set : kernelSets())
        if (withPlain || set.id != RenderKernels::plain) ids.push_back(set.id);
    return ids;
}

INSTANTIATE_TEST_SUITE_P(Each, RenderTest, ::testing::ValuesIn(kernelIds(true)), KERNELS_NAME);
INSTANTIATE_TEST_SUITE_P(Each, KernelsTest, ::testing::ValuesIn(kernelIds(false)), KERNELS_NAME);

}  // namespace

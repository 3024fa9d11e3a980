// The fade as the programs hear it: cycle after cycle, the gain reaches the level within one frame
// of the time a fade promises (a duck falls from full in one second, a restore rises in one and a
// half), never goes past it, and every set of kernels renders the same bits as the plain loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "takeover/Takeover.h"

// For GoogleTest's messages.
inline void PrintTo(RenderKernels kernels, std::ostream* os) { *os << name(kernels); }

namespace {

constexpr float RATE = 48000.0f;
// Frames per cycle: no multiple of any kernel's group, so the ramp ends anywhere in a cycle.
constexpr uint32_t CYCLE = 461;

struct RampCase {
    float start;  // where the gain rests, faded there earlier (1: never ducked)
    float level;  // the fade asked for
    double seconds;
};

const RampCase RAMPS[] = {
    {1.0f, 0.25f, 1.0},        // a duck
    {1.0f, 0.0f, 1.0},         // a duck to silence
    {0.25f, 1.0f, 1.5},        // a restore
    {0.0f, 1.0f, 1.5},         // a restore from silence
    {0.5f, 0.25f, 1.0 / 3.0},  // deeper: a quarter of the new duck's 0.75 in a third of a second
    {0.25f, 0.5f, 0.75},       // up to a shallower duck, whose 0.5 would take 1.5 s
    {1.0f, 0.98f, 0.4},        // a shallow duck still moves at least 0.05 a second
};

// Stereo cycles of a constant tap of 1, so each written sample is its frame's gain; with the
// given kernels, until the ramp is over with a cycle to spare.
std::vector<float> renderFade(const RampCase& c, RenderKernels kernels) {
    Takeover t;
    t.sampleRate.store(RATE);
    if (c.start < 1.0f) t.fade(c.start);
    t.cur.store(c.start);
    t.fade(c.level);
    const std::vector<float> tap(2 * CYCLE, 1.0f);
    std::vector<float> out(2 * CYCLE);
    AudioBufferListStorage input(1), output(1);
    input[0] = AudioBuffer{2, uint32_t(tap.size() * sizeof(float)), const_cast<float*>(tap.data())};
    output[0] = AudioBuffer{2, uint32_t(out.size() * sizeof(float)), out.data()};
    std::vector<float> heard;
    while (heard.size() < 2 * (c.seconds * RATE + CYCLE)) {
        t.render(input.list(), output.list(), kernels);
        heard.insert(heard.end(), out.begin(), out.end());
    }
    return heard;
}

uint32_t bits(float x) {
    uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

class RampTest : public ::testing::TestWithParam<RenderKernels> {
  protected:
    void SetUp() override {
        if (!supported(GetParam())) GTEST_SKIP() << "this processor lacks these kernels";
    }
};

TEST_P(RampTest, ReachesTheLevelOnTimeWithoutPassingItAsThePlainLoopDoes) {
    for (const RampCase& c : RAMPS) {
        SCOPED_TRACE("from " + std::to_string(c.start) + " to " + std::to_string(c.level));
        const std::vector<float> heard = renderFade(c, GetParam());
        const std::vector<float> plain = renderFade(c, RenderKernels::plain);
        ASSERT_EQ(heard.size(), plain.size());
        for (size_t k = 0; k < heard.size(); ++k)
            ASSERT_EQ(bits(heard[k]), bits(plain[k])) << "sample " << k;

        const float sign = c.level > c.start ? 1.0f : -1.0f;
        float before = c.start;
        size_t reached = 0;  // frames heard until the first at the level, that one included
        for (size_t frame = 0; frame < heard.size() / 2; ++frame) {
            const float g = heard[2 * frame];
            ASSERT_EQ(bits(heard[2 * frame + 1]), bits(g)) << "frame " << frame;
            ASSERT_GE(sign * (c.level - g), 0.0f) << "past the level at frame " << frame;
            ASSERT_GT(sign * (g - before), 0.0f) << "no move towards the level at frame " << frame;
            if (g == c.level) {
                reached = frame + 1;
                break;
            }
            before = g;
        }
        ASSERT_GT(reached, 0u) << "the level was never reached";
        EXPECT_NEAR(double(reached), c.seconds * RATE, 1.0);
        for (size_t k = 2 * reached; k < heard.size(); ++k)
            ASSERT_EQ(heard[k], c.level) << "the gain left the level at sample " << k;
    }
}

std::vector<RenderKernels> everySet() {
    std::vector<RenderKernels> ids;
    for (const KernelSet& set : kernelSets()) ids.push_back(set.id);
    return ids;
}

INSTANTIATE_TEST_SUITE_P(Each, RampTest, ::testing::ValuesIn(everySet()),
                         [](const auto& info) { return std::string(name(info.param)); });

}  // namespace

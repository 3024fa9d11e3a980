// What PipeWire's streams play between two takeovers: the programs at the gain the last one
// handed over, bit for bit as the plain product, from the capture's planes into interleaved
// stereo.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/audio/pipewire/PassThrough.h"

namespace {

// Every kind of sample a program may send, finite ones of every size and sign.
std::vector<float> samples() {
    std::vector<float> in = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-42f, -3e-39f, 12.5f, 0.999999f};
    for (int i = 0; i < 1001; ++i) in.push_back(float(std::sin(i * 0.37)) * 0.8f);
    return in;
}

struct Case {
    const char* name;
    float gain;
    float applied;  // the gain the samples must be multiplied by
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PassThrough : public ::testing::TestWithParam<Case> {};

TEST_P(PassThrough, InterleavesThePlainProductAtTheClampedGain) {
    const Case& c = GetParam();
    const std::vector<float> left = samples();
    std::vector<float> right(left.rbegin(), left.rend());
    right[0] = -right[0] * 0.5f;  // the planes differ at every frame, so a swap shows
    // One sample more than asked for stays as it was.
    std::vector<float> out(2 * left.size() + 1, 7.0f);
    passThrough(left.data(), right.data(), out.data(), left.size(), c.gain);
    for (size_t i = 0; i < left.size(); ++i) {
        const float expected[2] = {left[i] * c.applied, right[i] * c.applied};
        ASSERT_EQ(std::memcmp(&out[2 * i], expected, sizeof(expected)), 0)
            << "frame " << i << ": " << out[2 * i] << ", " << out[2 * i + 1] << " for "
            << expected[0] << ", " << expected[1];
    }
    EXPECT_EQ(out.back(), 7.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Gains, PassThrough,
    ::testing::Values(Case{"unity", 1.0f, 1.0f}, Case{"ducked", 0.25f, 0.25f},
                      Case{"midRamp", 0.6180339f, 0.6180339f}, Case{"silent", 0.0f, 0.0f},
                      Case{"aboveOne", 4.0f, 1.0f}, Case{"negative", -0.5f, 0.0f},
                      Case{"notANumber", std::numeric_limits<float>::quiet_NaN(), 1.0f},
                      Case{"infinite", std::numeric_limits<float>::infinity(), 1.0f}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PassThroughEdges, UnityCopiesEveryBitAndNothingWritesNothing) {
    // At unity even samples no program should send come out as they went in.
    const std::vector<float> left = {std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(), -0.0f};
    const std::vector<float> right = {-0.0f, std::numeric_limits<float>::quiet_NaN(),
                                      -std::numeric_limits<float>::infinity()};
    std::vector<float> out(6, 7.0f);
    passThrough(left.data(), right.data(), out.data(), left.size(), 1.0f);
    for (size_t i = 0; i < left.size(); ++i) {
        EXPECT_EQ(std::memcmp(&out[2 * i], &left[i], sizeof(float)), 0) << "left " << i;
        EXPECT_EQ(std::memcmp(&out[2 * i + 1], &right[i], sizeof(float)), 0) << "right " << i;
    }

    std::vector<float> untouched(4, 7.0f);
    passThrough(left.data(), right.data(), untouched.data(), 0, 0.25f);
    EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
}

}  // namespace

#endif

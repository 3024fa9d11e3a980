// What PipeWire's streams play between two takeovers: the programs at the gain the last one
// handed over, bit for bit as the plain product.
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

TEST_P(PassThrough, IsThePlainProductAtTheClampedGain) {
    const Case& c = GetParam();
    const std::vector<float> in = samples();
    // One sample more than asked for stays as it was.
    std::vector<float> out(in.size() + 1, 7.0f);
    passThrough(in.data(), out.data(), in.size(), c.gain);
    for (size_t i = 0; i < in.size(); ++i) {
        const float expected = in[i] * c.applied;
        ASSERT_EQ(std::memcmp(&out[i], &expected, sizeof(float)), 0)
            << "sample " << i << ": " << out[i] << " for " << expected;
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
    const std::vector<float> odd = {std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity(), -0.0f};
    std::vector<float> out(odd.size(), 7.0f);
    passThrough(odd.data(), out.data(), odd.size(), 1.0f);
    EXPECT_EQ(std::memcmp(out.data(), odd.data(), odd.size() * sizeof(float)), 0);

    std::vector<float> untouched(4, 7.0f);
    passThrough(odd.data(), untouched.data(), 0, 0.25f);
    EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
}

}  // namespace

#endif

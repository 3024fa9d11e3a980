// What PipeWire's playback stream writes into its planes: the IO block's interleaved output split
// bit for bit, and between two takeovers the programs at the gain the last one handed over, bit
// for bit as the plain product. Lengths around the vectorized blocks show a block or a tail gone
// astray.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/audio/pipewire/PlaybackPlanes.h"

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

TEST_P(PassThrough, WritesThePlainProductAtTheClampedGainIntoEachPlane) {
    const Case& c = GetParam();
    const std::vector<float> all = samples();
    for (const size_t frames :
         {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), all.size()}) {
        SCOPED_TRACE(frames);
        const std::vector<float> left(all.begin(), all.begin() + frames);
        std::vector<float> right(left.rbegin(), left.rend());
        if (frames > 0) right[0] = -right[0] * 0.5f;  // the planes differ, so a swap shows
        // One sample more than asked for stays as it was.
        std::vector<float> outLeft(frames + 1, 7.0f), outRight(frames + 1, 7.0f);
        passThrough(left.data(), right.data(), outLeft.data(), outRight.data(), frames, c.gain);
        for (size_t i = 0; i < frames; ++i) {
            const float expected[2] = {left[i] * c.applied, right[i] * c.applied};
            const float got[2] = {outLeft[i], outRight[i]};
            ASSERT_EQ(std::memcmp(got, expected, sizeof(expected)), 0)
                << "frame " << i << ": " << got[0] << ", " << got[1] << " for " << expected[0]
                << ", " << expected[1];
        }
        EXPECT_EQ(outLeft.back(), 7.0f);
        EXPECT_EQ(outRight.back(), 7.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gains, PassThrough,
    ::testing::Values(Case{"unity", 1.0f, 1.0f}, Case{"ducked", 0.25f, 0.25f},
                      Case{"midRamp", 0.6180339f, 0.6180339f}, Case{"silent", 0.0f, 0.0f},
                      Case{"aboveOne", 4.0f, 1.0f}, Case{"negative", -0.5f, 0.0f},
                      Case{"notANumber", std::numeric_limits<float>::quiet_NaN(), 1.0f},
                      Case{"infinite", std::numeric_limits<float>::infinity(), 1.0f}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// At unity, and when split, even samples no program should send come out as they went in.
TEST(PlaybackPlanes, UnityAndTheSplitCopyEveryBit) {
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(),
                         -0.0f,
                         -std::numeric_limits<float>::infinity(),
                         1e-42f,
                         -std::numeric_limits<float>::quiet_NaN()};
    std::vector<float> left, right, interleaved;
    for (size_t i = 0; i < 19; ++i) {  // two blocks and a tail
        left.push_back(odd[i % std::size(odd)]);
        right.push_back(odd[(i + 1) % std::size(odd)]);
        interleaved.push_back(left.back());
        interleaved.push_back(right.back());
    }
    const size_t frames = left.size();
    std::vector<float> outLeft(frames + 1, 7.0f), outRight(frames + 1, 7.0f);
    passThrough(left.data(), right.data(), outLeft.data(), outRight.data(), frames, 1.0f);
    EXPECT_EQ(std::memcmp(outLeft.data(), left.data(), frames * sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(outRight.data(), right.data(), frames * sizeof(float)), 0);

    std::vector<float> splitLeft(frames + 1, 7.0f), splitRight(frames + 1, 7.0f);
    for (const size_t n : {size_t(0), size_t(5), size_t(8), frames}) {
        SCOPED_TRACE(n);
        splitStereo(interleaved.data(), splitLeft.data(), splitRight.data(), n);
        EXPECT_EQ(std::memcmp(splitLeft.data(), left.data(), n * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(splitRight.data(), right.data(), n * sizeof(float)), 0);
    }
    EXPECT_EQ(splitLeft.back(), 7.0f);
    EXPECT_EQ(splitRight.back(), 7.0f);
}

}  // namespace

#endif

// The bridge's per-cycle pieces: whether a buffer carries sound (which decides whether the bridge
// joins the capture, and when a bridge counts as heard) and the join itself, exact to the bit.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/audio/pipewire/BridgeSamples.h"

namespace {

constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
constexpr float POSITIVE_INFINITY = std::numeric_limits<float>::infinity();

struct SoundCase {
    const char* name;
    std::vector<float> samples;
    size_t count;  // how many of them are looked at
    bool heard;
};

void PrintTo(const SoundCase& c, std::ostream* os) { *os << c.name; }

class CarriesSound : public ::testing::TestWithParam<SoundCase> {};

TEST_P(CarriesSound, OnlyWhenALookedAtSampleIsNotZero) {
    const SoundCase& c = GetParam();
    EXPECT_EQ(carriesSound(c.samples.data(), c.count), c.heard);
}

std::vector<float> silenceWith(size_t size, size_t at, float sample) {
    std::vector<float> samples(size, 0.0f);
    samples[at] = sample;
    return samples;
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, CarriesSound,
    ::testing::Values(SoundCase{"empty", {}, 0, false},
                      SoundCase{"silence", std::vector<float>(2048), 2048, false},
                      SoundCase{"negativeZeroIsSilence", std::vector<float>(77, -0.0f), 77, false},
                      SoundCase{"firstSample", silenceWith(2048, 0, 0.5f), 2048, true},
                      SoundCase{"lastSample", silenceWith(2048, 2047, -1e-3f), 2048, true},
                      SoundCase{"oddLengthTail", silenceWith(1023, 1022, 0.25f), 1023, true},
                      SoundCase{"smallestSubnormal", silenceWith(64, 31, 1e-45f), 64, true},
                      SoundCase{"notANumber", silenceWith(64, 5, NOT_A_NUMBER), 64, true},
                      SoundCase{"infinite", silenceWith(64, 9, -POSITIVE_INFINITY), 64, true},
                      // A sample past the count is another cycle's, or no sample at all.
                      SoundCase{"pastTheCount", silenceWith(64, 40, 1.0f), 40, false}),
    [](const ::testing::TestParamInfo<SoundCase>& info) { return std::string(info.param.name); });

TEST(AddSamples, AddsEachSampleOnceAndNothingPastTheCount) {
    std::vector<float> to = {0.0f, 0.1f, -0.5f, 1.0f, -0.0f, 3e-39f, 0.25f, 7.0f};
    const std::vector<float> from = {0.2f, 0.7f, 0.5f, 1.0f, -0.0f, 3e-39f, -1.0f, 9.0f};
    const std::vector<float> before = to;
    addSamples(to.data(), from.data(), 7);
    for (size_t i = 0; i < 7; ++i) {
        const float expected = before[i] + from[i];
        EXPECT_EQ(std::memcmp(&to[i], &expected, sizeof(float)), 0)
            << "sample " << i << ": " << to[i] << " for " << expected;
    }
    EXPECT_EQ(to[7], 7.0f);
    // Opposite samples meet in silence, and -0 + -0 stays -0.
    EXPECT_EQ(to[2], 0.0f);
    EXPECT_TRUE(std::signbit(to[4]));
}

}  // namespace

#endif

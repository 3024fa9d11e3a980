// The gain state of a new takeover, how fade turns a level into a target and ramp steps, and the
// other ways the control queue changes the gain.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "takeover/Takeover.h"

namespace {

TEST(TakeoverState, NewTakeoverStartsAtFullGainAndIdle) {
    Takeover t;
    EXPECT_FALSE(t.active());
    EXPECT_EQ(t.target.load(), 1.0f);
    EXPECT_EQ(t.cur.load(), 1.0f);
    EXPECT_EQ(t.step.load(), 1.0f / 1440.0f);
    EXPECT_EQ(t.stepDown.load(), 1.0f / 1440.0f);
    EXPECT_EQ(t.stepUp.load(), 1.0f / 1440.0f);
    EXPECT_EQ(t.sampleRate.load(), 48000.0f);
    EXPECT_EQ(t.lastLevel.load(), 0.25f);
    EXPECT_EQ(t.tapBufs.load(), 1);
    EXPECT_TRUE(t.floatOK);
    EXPECT_EQ(t.callbacks.load(), 0);
    EXPECT_EQ(t.peakIn.load(), 0.0f);
    EXPECT_EQ(t.peakOut.load(), 0.0f);
    EXPECT_EQ(t.lowest.load(), 1.0f);
    EXPECT_EQ(t.queue->label(), "mullwick.io");
    EXPECT_EQ(t.queue->qualityOfService(), QualityOfService::userInteractive);
}

struct FadeCase {
    const char* name;
    float before;  // a level faded to first (NAN: none)
    float level;
    float target;
    float lastLevel;
    float distance;
};

// Cases print as their names, so test listings stay readable.
void PrintTo(const FadeCase& c, std::ostream* os) { *os << c.name; }

class Fade : public testing::TestWithParam<FadeCase> {};

TEST_P(Fade, SetsTargetLastLevelAndSteps) {
    const FadeCase& c = GetParam();
    Takeover t;
    t.cur.store(0.6f);
    if (!std::isnan(c.before)) t.fade(c.before);
    t.fade(c.level);
    EXPECT_EQ(t.target.load(), c.target);
    EXPECT_EQ(std::signbit(t.target.load()), std::signbit(c.target)) << "-0 is no level";
    EXPECT_EQ(t.lastLevel.load(), c.lastLevel);
    // Single precision throughout: the same operations give the same bits.
    EXPECT_EQ(t.stepDown.load(), c.distance / 48000.0f);
    EXPECT_EQ(t.stepUp.load(), c.distance / (48000.0f * 1.5f));
    EXPECT_EQ(t.cur.load(), 0.6f) << "fade never touches the current gain";
    EXPECT_EQ(t.step.load(), 1.0f / 1440.0f) << "fade never touches the fast step";
}

const float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
const float POSITIVE_INFINITY = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Levels, Fade,
    testing::Values(FadeCase{"duck", NOT_A_NUMBER, 0.3f, 0.3f, 0.3f, 1.0f - 0.3f},
                    FadeCase{"restoreKeepsDuckLevel", 0.3f, 1.0f, 1.0f, 0.3f, 1.0f - 0.3f},
                    FadeCase{"aboveOne", NOT_A_NUMBER, 1.7f, 1.0f, 0.25f, 0.75f},
                    FadeCase{"infinity", NOT_A_NUMBER, POSITIVE_INFINITY, 1.0f, 0.25f, 0.75f},
                    FadeCase{"belowZero", NOT_A_NUMBER, -0.2f, 0.0f, 0.0f, 1.0f},
                    FadeCase{"minusInfinity", NOT_A_NUMBER, -POSITIVE_INFINITY, 0.0f, 0.0f, 1.0f},
                    FadeCase{"minusZero", NOT_A_NUMBER, -0.0f, 0.0f, 0.0f, 1.0f},
                    FadeCase{"notANumber", 0.3f, NOT_A_NUMBER, 1.0f, 0.3f, 0.7f},
                    FadeCase{"nearOneUsesFloor", NOT_A_NUMBER, 0.99f, 0.99f, 0.99f, 0.05f},
                    FadeCase{"floorInSinglePrecision", NOT_A_NUMBER, 0.96f, 0.96f, 0.96f, 0.05f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TakeoverState, FadeFollowsTheSampleRate) {
    Takeover t;
    t.sampleRate.store(44100.0f);
    t.fade(0.5f);
    EXPECT_EQ(t.stepDown.load(), 0.5f / 44100.0f);
    EXPECT_EQ(t.stepUp.load(), 0.5f / (44100.0f * 1.5f));
}

// Before a takeover is given back: full gain within 30 ms, at the step start sets for the device.
TEST(TakeoverState, RiseToFullReachesFullGainAtTheFastStepUntilTheNextFade) {
    Takeover t;
    t.step.store(float(1.0 / (48000.0 * 0.03)));
    t.fade(0.3f);
    t.cur.store(0.0f);  // a full-scale rise, the longest there is
    t.riseToFull();
    EXPECT_EQ(t.target.load(), 1.0f);
    EXPECT_EQ(t.stepUp.load(), t.step.load());
    EXPECT_EQ(t.stepDown.load(), 0.7f / 48000.0f) << "the fall keeps its step";
    EXPECT_EQ(t.lastLevel.load(), 0.3f) << "a later restore still rises from the duck level";

    // 30 ms at 48 kHz, in one cycle.
    std::vector<float> in(1440, 1.0f), out(1440);
    AudioBufferListStorage input(1), output(1);
    input[0] = AudioBuffer{1, uint32_t(in.size() * sizeof(float)), in.data()};
    output[0] = AudioBuffer{1, uint32_t(out.size() * sizeof(float)), out.data()};
    t.render(input.list(), output.list(), RenderKernels::plain);
    EXPECT_LT(out[1438], 1.0f);
    EXPECT_EQ(out[1439], 1.0f);
    EXPECT_EQ(t.cur.load(), 1.0f);

    t.fade(0.3f);
    t.fade(1.0f);
    EXPECT_EQ(t.stepUp.load(), 0.7f / (48000.0f * 1.5f)) << "a fade brings the slow rise back";
}

TEST(TakeoverState, SettleAtFullAndRestartMetersTouchNothingElse) {
    Takeover t;
    t.fade(0.4f);
    t.cur.store(0.4f);
    t.lowest.store(0.4f);
    t.peakIn.store(0.9f);
    t.peakOut.store(0.36f);
    t.settleAtFull();
    EXPECT_EQ(t.cur.load(), 1.0f);
    EXPECT_EQ(t.target.load(), 0.4f);
    EXPECT_EQ(t.lowest.load(), 0.4f);
    EXPECT_EQ(t.peakIn.load(), 0.9f);
    t.restartMeters();
    EXPECT_EQ(t.peakIn.load(), 0.0f);
    EXPECT_EQ(t.peakOut.load(), 0.0f);
    EXPECT_EQ(t.lowest.load(), 1.0f) << "the new window starts at the current gain";
    EXPECT_EQ(t.cur.load(), 1.0f);
    EXPECT_EQ(t.target.load(), 0.4f);
}

TEST(TakeoverState, CodeShowsFourCharacterCodesQuotedAndOthersInDecimal) {
    EXPECT_EQ(Takeover::code(0), "0");
    EXPECT_EQ(Takeover::code(-50), "-50");
    EXPECT_EQ(Takeover::code(0x21686F67), "'!hog'");
    EXPECT_EQ(Takeover::code(0x77686174), "'what'");
    EXPECT_EQ(Takeover::code(0x20202020), "'    '");
    EXPECT_EQ(Takeover::code(0x7E7E7E7E), "'~~~~'");
    EXPECT_EQ(Takeover::code(0x7F686F67), std::to_string(0x7F686F67));
    EXPECT_EQ(Takeover::code(0x21686F1F), std::to_string(0x21686F1F));
    EXPECT_EQ(Takeover::code(int32_t(0x80686F67)), std::to_string(int32_t(0x80686F67)));
}

}  // namespace

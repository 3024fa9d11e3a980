// Level words and the status line (the command line: options_test.cpp).
#include "control/Commands.h"

#include <gtest/gtest.h>

#include <cmath>

#include "harness/SimWorldCase.h"

namespace {

struct LevelCase {
    const char* word;
    bool isNumber;
    float value;
};

TEST(LevelWords, AreNumbersOnlyWhenReadInFull) {
    const LevelCase cases[] = {
        {"0.3", true, 0.3f},
        {"3e-1", true, 0.3f},
        {"0x1p-2", true, 0.25f},
        {"-0.2", true, -0.2f},
        {"+1", true, 1.0f},
        {".5", true, 0.5f},
        {"inf", true, INFINITY},
        {"1e99", true, INFINITY},
        {"1e-99", true, 0.0f},
        {"", false, 0},
        {"abc", false, 0},
        {"0.3x", false, 0},
        {"0,3", false, 0},
        {"\t0.3", false, 0},
        {"\v0.3", false, 0},
        {"0.3\t", false, 0},
        {"\xC2\xA0"
         "0.3",
         false, 0},
    };
    for (const LevelCase& c : cases) {
        float level = -7.0f;
        EXPECT_EQ(parseLevel(c.word, level), c.isNumber) << c.word;
        if (c.isNumber) {
            EXPECT_EQ(level, c.value) << c.word;
        }
    }
    float level = 0;
    EXPECT_TRUE(parseLevel("nan", level));
    EXPECT_TRUE(std::isnan(level));
    EXPECT_FALSE(parseLevel(std::string("0.3\0", 4), level));
}

}  // namespace

namespace {

// Commands on a controller of the test's own, with what it says collected from its channel.
class Commands : public testing::Test {
  protected:
    Takeover take;
    DispatchQueue queue{"commands.test"};
    std::vector<std::string> said;
    HoldController controller{
        {.take = take,
         .control = queue,
         .filter = programFilter({}, {}),
         .replies = [this](std::string line) { said.push_back(std::move(line)); }}};

    // What one command line says.
    std::vector<std::string> saying(const char* line) {
        said.clear();
        handleCommand(controller, line);
        return said;
    }
};

TEST_F(Commands, StatusReportsThenRestartsTheMeterWindow) {
    SimWorldCase world("device spk \"Desk Speakers\" default\n");
    take.cur.store(0.5f);
    take.target.store(0.25f);
    take.lowest.store(0.375f);
    take.peakIn.store(0.123456f);
    take.peakOut.store(1.5f);
    EXPECT_EQ(saying("status"),
              std::vector<std::string>{"status idle, gain 0.50 (wanted 0.25), lowest 0.38, peak in "
                                       "0.1235, peak out 1.5000, output Desk Speakers\n"});
    EXPECT_EQ(take.peakIn.load(), 0.0f);
    EXPECT_EQ(take.peakOut.load(), 0.0f);
    EXPECT_EQ(take.lowest.load(), 0.5f) << "the new window starts at the current gain";
    EXPECT_EQ(saying("hold"), std::vector<std::string>{"waiting\n"});
    EXPECT_EQ(saying("status"),
              std::vector<std::string>{"status waiting, gain 0.50 (wanted 0.25), lowest 0.50, "
                                       "peak in 0.0000, peak out 0.0000, output Desk Speakers\n"});
}

TEST_F(Commands, AnswerThroughTheReplyChannelOneLineEach) {
    SimWorldCase world("device spk \"Speakers\" default\nprocess 7 com.apple.Music \"Music\"\n");
    struct Row {
        const char* command;
        std::vector<std::string> replies;
    };
    const Row rows[] = {
        {"nonsense word", {"unknown nonsense\n"}},
        {"x\x01y", {"unknown x\xEF\xBF\xBDy\n"}},
        {"duck 0.5", {}},
        {"hold", {"waiting\n"}},
        {"hold", {"waiting\n"}},  // each hold says it once
        {"restore", {}},
        {"Status", {"unknown Status\n"}},
    };
    for (const Row& row : rows) EXPECT_EQ(saying(row.command), row.replies) << row.command;
    EXPECT_TRUE(controller.wanted());
    EXPECT_EQ(take.target.load(), 1.0f) << "restore after the duck";
    const std::vector<std::string> status = saying("status");
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].rfind("status waiting, gain ", 0), 0u) << status[0];
    EXPECT_EQ(status[0].find('\n'), status[0].size() - 1) << "one line, ending in its line feed";
}

TEST_F(Commands, DuckTakesItsLevelOrAQuarter) {
    const std::pair<const char*, float> rows[] = {
        {"duck 0.5", 0.5f}, {"duck", 0.25f}, {"duck loud", 0.25f}, {"duck  0.75 extra", 0.75f}};
    for (const auto& [line, target] : rows) {
        handleCommand(controller, "restore");
        handleCommand(controller, line);
        EXPECT_EQ(take.target.load(), target) << line;
    }
}

}  // namespace

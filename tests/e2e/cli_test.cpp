// What mullwick says about itself on the command line: --help and --version answer and exit at
// once, whatever the audio system, without waiting for input and without starting.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "harness/Mullwick.h"

namespace {

struct Answer {
    std::vector<std::string> lines;
    int status;
    std::string errors;
};

// Runs mullwick with these arguments, its standard input left open: an answer must not wait for
// the end of input.
Answer run(std::vector<std::string> arguments, std::map<std::string, std::string> env = {}) {
    Mullwick::Options o;
    o.arguments = std::move(arguments);
    o.env = std::move(env);
    Mullwick m(o);
    Answer answer;
    while (auto line = m.line(30.0)) answer.lines.push_back(*line);
    answer.status = m.waitExit(30.0);
    answer.errors = m.stderrText();
    return answer;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(CommandLine, HelpNamesCommandsRepliesOptionsAndEnvironmentAndNeverStarts) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--only", "zoom", "--help"}, {"--help", "--version"}}) {
        SCOPED_TRACE(arguments.size() > 1 ? arguments[0] + " " + arguments[1] : arguments[0]);
        // An audio system it does not know would end a start with status 2.
        const Answer a = run(arguments, {{"MULLWICK_AUDIO", "no-such-system"}});
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.errors, "");
        EXPECT_FALSE(has(a.lines, "ready"));
        ASSERT_FALSE(a.lines.empty());
        EXPECT_EQ(a.lines[0], "Usage: mullwick [--only a,b] [--exclude p,q]");
        for (const char* heading : {"Commands:", "Options:", "Environment:"})
            EXPECT_TRUE(has(a.lines, heading)) << heading;
    }
}

TEST(CommandLine, VersionIsTheProjectVersion) {
    const Answer a = run({"--version"}, {{"MULLWICK_AUDIO", "no-such-system"}});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.lines, std::vector<std::string>{std::string("mullwick ") + MULLWICK_VERSION});
    EXPECT_EQ(a.errors, "");
}

TEST(CommandLine, AnOptionsValueIsNeverARequestForHelp) {
    // "--help" here is the word --only looks for; mullwick starts as usual.
    Mullwick::Options o;
    o.world = "device spk \"Speakers\" default\n";
    o.arguments = {"--only", "--help", "--exclude", "--version"};
    Mullwick m(o);
    EXPECT_EQ(m.line(), "ready");
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
}

}  // namespace

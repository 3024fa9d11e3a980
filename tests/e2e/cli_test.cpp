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
Answer run(std::vector<std::string> arguments, std::map<std::string, std::string> env = {},
           std::string world = {}) {
    Mullwick::Options o;
    o.world = std::move(world);
    o.arguments = std::move(arguments);
    o.env = std::move(env);
    Mullwick m(o);
    Answer answer;
    while (auto line = m.line()) answer.lines.push_back(*line);
    answer.status = m.waitExit();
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

const char* const WORLD =
    "device spk \"Speakers\" default\n"
    "process 11 us.zoom.xos \"zoom.us\"\n"
    "process 12 com.google.Chrome \"Google Chrome\"\n"
    "process 13 com.apple.Music \"Music\"\n";

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

TEST(CommandLine, AnOptionWithoutItsWordsStopsTheStart) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--only"}, {"--exclude"}, {"--only="}, {"--exclude", "us.zoom", "--only"}}) {
        SCOPED_TRACE(arguments.back());
        const Answer a = run(arguments, {}, WORLD);
        EXPECT_EQ(a.status, 2);
        EXPECT_TRUE(a.lines.empty()) << a.lines.size() << " lines on standard output";
        const std::vector<std::string> errors = lines(a.errors);
        ASSERT_EQ(errors.size(), 1u) << a.errors;
        EXPECT_EQ(errors[0].rfind("mullwick: --", 0), 0u) << errors[0];
    }
}

TEST(CommandLine, BothSpellingsOfAListNarrowTheHold) {
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"--only=zoom"},
                                               {"--only", "zoom"},
                                               {"--exclude=com.google"},
                                               {"--exclude", "com.google", "--only=zoom,chrome"}}) {
        SCOPED_TRACE(arguments[0]);
        Mullwick::Options o;
        o.world = WORLD;
        o.arguments = arguments;
        Mullwick m(o);
        EXPECT_EQ(m.line(), "ready");
        m.send("hold");
        EXPECT_EQ(m.line(), "holding zoom.us");
        m.send("quit");
        EXPECT_EQ(m.waitExit(), 0);
        EXPECT_EQ(m.stderrText(), "");
    }
}

TEST(CommandLine, AnUnknownArgumentIsNamedAndMullwickRunsAsWithoutIt) {
    Mullwick::Options o;
    o.world = WORLD;
    o.arguments = {"--onyl", "zoom", "--newer-option=1"};
    Mullwick m(o);
    EXPECT_EQ(m.line(), "ready");
    m.send("hold");
    EXPECT_EQ(m.line(), "holding zoom.us, Google Chrome");
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
    const std::vector<std::string> errors = lines(m.stderrText());
    ASSERT_EQ(errors.size(), 3u) << m.stderrText();
    const char* const named[] = {"\"--onyl\"", "\"zoom\"", "\"--newer-option=1\""};
    for (size_t i = 0; i < errors.size(); ++i)
        EXPECT_NE(errors[i].find(named[i]), std::string::npos) << errors[i];
}

TEST(CommandLine, ListShowsWhatAHoldWouldTakeAndExits) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> listed;
    };
    const std::string zoom = "pid 11, bundle us.zoom.xos, name zoom.us";
    const std::string chrome = "pid 12, bundle com.google.chrome, name Google Chrome";
    for (const Case& c : std::vector<Case>{
             {{"--list"}, {zoom, chrome}},
             {{"--list", "--exclude=us.zoom"}, {chrome}},
             {{"--only=music", "--list"}, {"pid 13, bundle com.apple.music, name Music"}},
             {{"--list", "--only", "nothing-plays-this"}, {}},
         }) {
        SCOPED_TRACE(c.arguments.back());
        const Answer a = run(c.arguments, {}, WORLD);
        EXPECT_EQ(a.status, 0);
        EXPECT_EQ(a.lines, c.listed);
        EXPECT_EQ(a.errors, "");
    }
}

TEST(CommandLine, ListWithDebugNamesWhatItLeavesOut) {
    const Answer a = run({"--list", "--only=zoom"}, {{"MULLWICK_LOG", "debug"}}, WORLD);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.lines, std::vector<std::string>{"pid 11, bundle us.zoom.xos, name zoom.us"});
    EXPECT_NE(a.errors.find("not taken: pid 13, bundle com.apple.music, name Music"),
              std::string::npos)
        << a.errors;
}

}  // namespace

// The command line: every form getopt-style tools accept, and no mistake that quietly widens the
// hold to every meeting program.
#include "control/Options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

struct Case {
    Words args;  // after the program path
    Words only;
    Words exclude;
    Words ignored;
    bool error = false;
    bool help = false;
    bool list = false;
};

TEST(CommandLine, ArgumentVectors) {
    const std::vector<Case> cases = {
        {{}, {}, {}, {}},
        {{"--only", "zoom"}, {"zoom"}, {}, {}},
        {{"--only=zoom"}, {"zoom"}, {}, {}},
        {{"--exclude=us.zoom"}, {}, {"us.zoom"}, {}},
        {{"--exclude", "us.zoom", "--only=Zoom, Teams,,"}, {"zoom", "teams"}, {"us.zoom"}, {}},
        // The first --only stands; a second is named, never merged or taken instead.
        {{"--only=a", "--only", "b"}, {"a"}, {}, {"--only b"}},
        {{"--exclude=a", "--exclude", "b"}, {}, {"a", "b"}, {}},
        // Unicode space counts as space; case does not count.
        {{"--only", " Zoom ,,Teams\u00A0, FireFox"}, {"zoom", "teams", "firefox"}, {}, {}},
        // "--only --exclude LIST": the list after the word --only took is the one to exclude.
        {{"--only", "--exclude", "Com.Apple"}, {"--exclude"}, {"com.apple"}, {}},
        {{"--only=--exclude", "Com.Apple"}, {"--exclude"}, {}, {"Com.Apple"}},
        // A list with no word in it would widen the hold: it stops the start.
        {{"--only"}, {}, {}, {}, true},
        {{"--exclude"}, {}, {}, {}, true},
        {{"--only="}, {}, {}, {}, true},
        {{"--only", " , "}, {}, {}, {}, true},
        {{"--exclude="}, {}, {}, {}, true},
        {{"--exclude", "us.zoom", "--only"}, {}, {"us.zoom"}, {}, true},
        // Unknown arguments are named and passed over.
        {{"--onyl", "zoom"}, {}, {}, {"--onyl", "zoom"}},
        {{"--future=1", "--only", "zoom"}, {"zoom"}, {}, {"--future=1"}},
        {{"-x"}, {}, {}, {"-x"}},
        {{"stray", "--only=zoom"}, {"zoom"}, {}, {"stray"}},
        {{"--list=now"}, {}, {}, {"--list=now"}},
        {{"--", "--only=zoom"}, {}, {}, {"--only=zoom"}},
        // The word after --only is its value, whatever it looks like.
        {{"--only", "--help"}, {"--help"}, {}, {}},
        {{"--only", "zoom", "--help"}, {"zoom"}, {}, {}, false, true},
        {{"-h"}, {}, {}, {}, false, true},
        {{"--help", "--only"}, {}, {}, {}, true, true},
        {{"--list", "--exclude=us.zoom"}, {}, {"us.zoom"}, {}, false, false, true},
    };
    for (const Case& c : cases) {
        Words args = {"mullwick"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const std::string& a : c.args) shown += " [" + a + "]";
        SCOPED_TRACE("mullwick" + shown);
        const CommandLine line = parseCommandLine(args);
        EXPECT_EQ(line.only, c.only);
        EXPECT_EQ(line.exclude, c.exclude);
        EXPECT_EQ(line.ignored, c.ignored);
        EXPECT_EQ(!line.error.empty(), c.error) << line.error;
        EXPECT_EQ(line.help, c.help);
        EXPECT_EQ(line.list, c.list);
        EXPECT_FALSE(line.version);
    }
}

TEST(CommandLine, TheErrorNamesTheOptionOnOneLine) {
    for (const char* option : {"--only", "--exclude"}) {
        const CommandLine line = parseCommandLine({"mullwick", option});
        EXPECT_NE(line.error.find(option), std::string::npos) << line.error;
        EXPECT_EQ(line.error.find('\n'), std::string::npos);
    }
}

}  // namespace

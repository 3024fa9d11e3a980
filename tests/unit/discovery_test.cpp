// Which processes count as meeting programs.
#include <gtest/gtest.h>

#include "control/State.h"
#include "discovery/MeetingPrograms.h"
#include "harness/SimWorldCase.h"

namespace {

struct Case {
    const char* name;
    const char* processes;  // world lines
    std::vector<std::string> only;
    std::vector<std::string> excluded;
    std::vector<std::string> found;  // "pid bundle name" of each result, in order
};

// Cases print as their names, so test listings stay readable.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Discovery : public testing::TestWithParam<Case> {};

TEST_P(Discovery, FindsTheMeetingPrograms) {
    const Case& c = GetParam();
    SimWorldCase world(std::string("device spk \"Speakers\" default\n") + c.processes);
    only = c.only;
    terms = only.empty() ? MEETING_PROGRAMS : only;
    excluded = c.excluded;
    std::vector<std::string> found;
    for (const Proc& p : meetingPrograms()) {
        EXPECT_EQ(p.obj, world.sim().processObject(p.pid));
        found.push_back(std::to_string(p.pid) + " " + p.bundle + " " + p.name);
    }
    EXPECT_EQ(found, c.found);
}

using V = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Table, Discovery,
    testing::Values(
        Case{"builtInTermsAnywhere",
             "process 10 com.apple.WebKit.GPU \"WebKit GPU\"\n"
             "process 11 x.com.apple.webkit.gpu.y \"Other GPU\"\n"
             "process 12 com.apple.webkit \"Partial\"\n"
             "process 13 com.apple.Music \"Music\"\n",
             V{}, V{},
             V{"10 com.apple.webkit.gpu WebKit GPU", "11 x.com.apple.webkit.gpu.y Other GPU"}},
        Case{"nameAloneDoesNotMatchBuiltIns", "process 10 com.example.app \"us.zoom.helper\"\n",
             V{}, V{}, V{}},
        Case{"onlyMatchesNamesToo",
             "process 10 - \"Zoom Meeting\"\n"
             "process 11 us.zoom.xos \"zoom.us\"\n"
             "process 12 com.vendor.zoomer \"Z\"\n",
             V{"zoom"}, V{},
             V{"10  Zoom Meeting", "11 us.zoom.xos zoom.us", "12 com.vendor.zoomer Z"}},
        Case{"onlyReplacesTheBuiltIns", "process 10 us.zoom.xos \"zoom.us\"\n", V{"teams"}, V{},
             V{}},
        Case{"excludeIsAPrefixAndWins",
             "process 10 org.mozilla.firefox \"Firefox\"\n"
             "process 11 net.org.mozilla.x \"Mid\"\n"
             "process 12 - \"org.mozilla.nameonly\"\n",
             V{"mozilla", "org.mozilla."}, V{"org.mozilla."},
             V{"11 net.org.mozilla.x Mid", "12  org.mozilla.nameonly"}},
        Case{"caseIsIgnoredButNamesKeepIt", "process 10 US.ZOOM.XOS \"Zoom.US\"\n", V{}, V{},
             V{"10 us.zoom.xos Zoom.US"}},
        Case{"twoProcessesOfOneProgram",
             "process 10 com.google.Chrome \"Chrome\"\nprocess 11 com.google.Chrome.helper "
             "\"Helper\"\n",
             V{}, V{}, V{"10 com.google.chrome Chrome", "11 com.google.chrome.helper Helper"}},
        Case{"neverOurselves",
             "process self us.zoom.self \"mullwick\"\nprocess 10 us.zoom.xos \"\"\n",
             V{"mullwick", "zoom"}, V{}, V{"10 us.zoom.xos "}},
        Case{"unreadablePidsAreSkipped",
             "process 10 us.zoom.xos \"zoom.us\"\nfail AudioObjectGetPropertyData:ppid -1\n", V{},
             V{}, V{}},
        Case{"unreadableListIsEmpty",
             "process 10 us.zoom.xos \"zoom.us\"\nfail AudioObjectGetPropertyDataSize:'prs#' -1\n",
             V{}, V{}, V{}},
        Case{"missingBundleIsNeverExcluded", "process 10 - \"zoom\"\n", V{"zoom"}, V{"z"},
             V{"10  zoom"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

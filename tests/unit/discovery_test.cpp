// Which processes count as meeting programs.
#include <gtest/gtest.h>

#include "discovery/MeetingPrograms.h"
#include "harness/SimWorldCase.h"
#include "platform/foundation/Text.h"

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
    std::vector<std::string> found;
    for (const Proc& p : meetingPrograms(programFilter(c.only, c.excluded))) {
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

// The Linux builds of the meeting programs, each as PipeWire reports it: the bundle identifier is
// the app id (Flatpak, application.id) or Snap name where there is one, else the executable's
// name; the process name is the executable's name.
namespace linux_identities {

struct Report {
    const char* what;
    const char* bundle;  // "-": none
    const char* name;
    bool caught;
};

void PrintTo(const Report& r, std::ostream* os) { *os << r.what; }

class LinuxDiscovery : public testing::TestWithParam<Report> {};

TEST_P(LinuxDiscovery, PlainHoldCatchesWhatTheProgramsReport) {
    const Report& r = GetParam();
    SimWorldCase world(std::string("device spk \"Speakers\" default\n") + "process 10 " + r.bundle +
                       " \"" + r.name + "\"\n");
    EXPECT_EQ(meetingPrograms(programFilter({}, {})).size(), r.caught ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinuxDiscovery,
    testing::Values(
        // Debian's own packages (measured: what their streams carry in pipewire-pulse).
        Report{"debianChromium", "chromium", "chromium", true},
        Report{"debianFirefoxEsr", "firefox-esr", "firefox-esr", true},
        // The vendors' .deb packages: the executable the package runs.
        Report{"zoomDeb", "zoom", "zoom", true}, Report{"chromeDeb", "chrome", "chrome", true},
        Report{"edgeDeb", "msedge", "msedge", true}, Report{"braveDeb", "brave", "brave", true},
        Report{"operaDeb", "opera", "opera", true},
        Report{"vivaldiDeb", "vivaldi-bin", "vivaldi-bin", true},
        Report{"firefoxFromMozilla", "firefox", "firefox", true},
        Report{"teamsClassicDeb", "teams", "teams", true},
        Report{"teamsForLinuxDeb", "teams-for-linux", "teams-for-linux", true},
        Report{"webexDeb", "CiscoCollabHost", "CiscoCollabHost", true},
        // An app id beside the executable: the executable alone still counts.
        Report{"chromeWithAppId", "com.example.kiosk", "chrome", true},
        // Flatpaks: the app id, and inside the sandbox the executable's own name.
        Report{"flatpakEdge", "com.microsoft.Edge", "msedge", true},
        Report{"flatpakOpera", "com.opera.Opera", "opera", true},
        Report{"flatpakChromium", "org.chromium.Chromium", "chrome", true},
        Report{"flatpakTeamsForLinux", "com.github.IsmaelMartinez.teams_for_linux",
               "teams-for-linux", true},
        Report{"flatpakVivaldi", "com.vivaldi.Vivaldi", "vivaldi", true},
        Report{"flatpakZoom", "us.zoom.Zoom", "zoom", true},
        Report{"flatpakIdAlone", "com.microsoft.Edge", "", true},
        // Snaps, named by pipewire-pulse built with Snap support.
        Report{"snapZoom", "zoom-client", "zoom", true},
        Report{"snapNameAlone", "zoom-client", "", true},
        Report{"snapTeamsForLinux", "teams-for-linux", "", true},
        Report{"snapFirefox", "firefox", "firefox", true},
        // Near misses: helpers shipped beside the browsers, other programs, fragments.
        Report{"chromeCrashHandler", "chrome_crashpad_handler", "chrome_crashpad_handler", false},
        Report{"chromeDriver", "chromedriver", "chromedriver", false},
        Report{"edgeDriver", "msedgedriver", "msedgedriver", false},
        Report{"operaUpdater", "opera_autoupdate", "opera_autoupdate", false},
        Report{"vivaldiLauncher", "vivaldi-stable", "vivaldi-stable", false},
        Report{"teamSpeak", "teamspeak3", "ts3client_linux_amd64", false},
        Report{"zoomInName", "com.example.zoomer", "zoomer", false},
        Report{"executableInBundleOnly", "com.example.brave", "player", false},
        Report{"nameWithSuffix", "-", "firefox-nightly-helper", false},
        Report{"snapNameAsPrefix", "zoom-client-extra", "player", false},
        Report{"flatpakExtension", "org.chromium.Chromium.Extension.google-safe-search", "", false},
        Report{"flatpakIdAsName", "-", "com.microsoft.Edge", false},
        Report{"snapNameAsName", "-", "zoom-client", false},
        Report{"emptyEverything", "-", "", false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(LinuxDiscovery, EveryIdentityIsLowerCaseAndCatchesItsProgram) {
    for (const LinuxIdentity& identity : LINUX_MEETING_PROGRAMS) {
        SCOPED_TRACE(identity.id);
        const std::string id = identity.id;
        EXPECT_EQ(lowercased(id), id);
        const bool byName = identity.kind == LinuxIdentity::Kind::executable;
        EXPECT_TRUE(isLinuxMeetingProgram(byName ? "" : id, byName ? id : ""));
        EXPECT_FALSE(isLinuxMeetingProgram(byName ? "" : id + "x", byName ? id + "x" : ""));
        EXPECT_FALSE(isLinuxMeetingProgram(byName ? "" : "x" + id, byName ? "x" + id : ""));
    }
}

TEST(LinuxDiscovery, OnlyReplacesTheLinuxIdentitiesAndExcludeWorksOnTheBundle) {
    SimWorldCase world(
        "device spk \"Speakers\" default\n"
        "process 10 chromium \"chromium\"\n"
        "process 11 firefox-esr \"firefox-esr\"\n"
        "process 12 com.microsoft.Edge \"msedge\"\n");
    const auto pids = [](const ProgramFilter& filter) {
        std::vector<int32_t> found;
        for (const Proc& p : meetingPrograms(filter)) found.push_back(p.pid);
        return found;
    };
    EXPECT_EQ(pids(programFilter({"firefox"}, {})), std::vector<int32_t>{11});
    EXPECT_EQ(pids(programFilter({}, {"chromium", "com.microsoft."})), std::vector<int32_t>{11});
}

}  // namespace linux_identities

// Which process a PipeWire stream belongs to and what it is called.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include "platform/audio/pipewire/ProcessIdentity.h"

namespace {

struct PidCase {
    const char* what;
    Props node;
    std::optional<Props> client;
    int32_t pid;
};

TEST(PipeWireIdentity, ProcessIdComesFromTheMostTrustedPlace) {
    const std::vector<PidCase> cases = {
        // PulseAudio clients: the client object is the PulseAudio server's connection.
        {"node first",
         {{"application.process.id", "4242"}},
         Props{{"pipewire.sec.pid", "77"}},
         4242},
        {"kernel's word before the client's own",
         {},
         Props{{"pipewire.sec.pid", "501"}, {"application.process.id", "2"}},
         501},
        {"client's own word last", {}, Props{{"application.process.id", "88"}}, 88},
        {"no client", {}, std::nullopt, 0},
        {"nothing known", {}, Props{}, 0},
        {"garbage skipped",
         {{"application.process.id", "12ab"}},
         Props{{"pipewire.sec.pid", "640"}},
         640},
        {"zero and negative are no pids",
         {{"application.process.id", "0"}},
         Props{{"pipewire.sec.pid", "-3"}, {"application.process.id", "9"}},
         9},
        {"too large", {{"application.process.id", "99999999999"}}, Props{}, 0},
    };
    for (const PidCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(streamProcessId(c.node, c.client ? &*c.client : nullptr), c.pid);
    }
}

struct NameCase {
    const char* what;
    Props node;
    Props client;
    std::string bundle;
    std::string binary;
};

TEST(PipeWireIdentity, BundleIdIsTheAppIdElseTheExecutable) {
    const std::vector<NameCase> cases = {
        {"app id on the node",
         {{"application.id", "us.zoom.Zoom"}, {"application.process.binary", "zoom"}},
         {{"application.process.binary", "pw-cat"}},
         "us.zoom.Zoom",
         "zoom"},
        {"app id on the client",
         {{"application.process.binary", "chrome"}},
         {{"application.id", "com.google.Chrome"}},
         "com.google.Chrome",
         "chrome"},
        {"flatpak app id",
         {},
         {{"pipewire.access.portal.app_id", "org.mozilla.firefox"},
          {"application.process.binary", "firefox"}},
         "org.mozilla.firefox",
         "firefox"},
        {"flatpak app id before a snap name",
         {},
         {{"pipewire.snap.id", "zoom-client"},
          {"pipewire.access.portal.app_id", "us.zoom.Zoom"},
          {"application.process.binary", "zoom"}},
         "us.zoom.Zoom",
         "zoom"},
        {"snap name before the executable",
         {{"application.process.binary", "zoom"}},
         {{"pipewire.snap.id", "zoom-client"}},
         "zoom-client",
         "zoom"},
        {"executable only", {}, {{"application.process.binary", "teams"}}, "teams", "teams"},
        {"empty values count as none",
         {{"application.id", ""}, {"application.process.binary", ""}},
         {{"application.process.binary", "webex"}},
         "webex",
         "webex"},
        {"nothing", {}, {}, "", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(streamBundleId(c.node, &c.client), c.bundle);
        EXPECT_EQ(streamBinaryName(c.node, &c.client), c.binary);
    }
}

TEST(PipeWireIdentity, StartTimeIsCountedFromTheLastParenthesis) {
    const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21";
    EXPECT_EQ(startTimeFromStat("42 (zoom)" + fields), 987654u);
    EXPECT_EQ(startTimeFromStat("42 (a) b (c))" + fields), 987654u);
    EXPECT_EQ(startTimeFromStat("42 zoom S 1 2"), 0u);
    EXPECT_EQ(startTimeFromStat("42 (zoom) S 1 2 3"), 0u);
    EXPECT_EQ(startTimeFromStat(""), 0u);
}

TEST(PipeWireIdentity, StartTimeOfThisProcessIsStable) {
    const uint64_t start = processStartTime(getpid());
    EXPECT_GT(start, 0u);
    EXPECT_EQ(processStartTime(getpid()), start);
    EXPECT_EQ(processStartTime(0), 0u);
}

}  // namespace

#endif

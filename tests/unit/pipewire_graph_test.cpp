// The copy of the PipeWire graph: processes behind playback streams, sinks as devices, and IDs
// that survive PipeWire's reuse of node ids.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include <map>

#include "platform/audio/pipewire/Graph.h"

namespace {

constexpr int32_t OWN_PID = 10;

class PipeWireGraph : public ::testing::Test {
  protected:
    std::map<int32_t, uint64_t> startTimes{{100, 5000}, {200, 6000}, {OWN_PID, 1}};
    int startTimeReads = 0;
    Graph graph{OWN_PID, [this](int32_t pid) {
                    ++startTimeReads;
                    const auto found = startTimes.find(pid);
                    return found == startTimes.end() ? uint64_t(0) : found->second;
                }};
    uint64_t nextSerial = 1000;

    void stream(uint32_t id, int32_t pid, Props extra = {}) {
        graph.putNode(id, nextSerial++, 0x1ff);
        extra["media.class"] = "Stream/Output/Audio";
        extra["application.process.id"] = std::to_string(pid);
        graph.setNodeProps(id, extra);
    }
    void sink(uint32_t id, const std::string& name) {
        graph.putNode(id, nextSerial++, 0x1ff);
        graph.setNodeProps(id, {{"media.class", "Audio/Sink"}, {"node.name", name}});
    }
};

TEST_F(PipeWireGraph, OneProcessPerPidWithPlaybackStreams) {
    stream(40, 100);
    stream(41, 100);
    stream(42, 200);
    stream(43, OWN_PID);
    stream(44, 100, {{"node.link-group", "mullwick-1234"}});
    graph.putNode(45, nextSerial++, 0x1ff);
    graph.setNodeProps(45,
                       {{"media.class", "Stream/Input/Audio"}, {"application.process.id", "300"}});

    const std::vector<AudioObjectID> ids = graph.processes();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(graph.processKey(ids[0])->pid, 100);
    EXPECT_EQ(graph.processKey(ids[1])->pid, 200);
    ASSERT_EQ(graph.streamsOf(ids[0]).size(), 2u);
    EXPECT_EQ(graph.streamsOf(ids[0])[0]->id, 40u);
}

TEST_F(PipeWireGraph, ProcessKeepsItsIdWhileItLivesAndAReusedPidGetsANewOne) {
    stream(40, 100);
    const AudioObjectID first = graph.processes().at(0);
    graph.removeNode(40);
    EXPECT_TRUE(graph.processes().empty());
    EXPECT_TRUE(graph.streamsOf(first).empty());

    stream(40, 100);  // the same process plays again, even on a reused node id
    EXPECT_EQ(graph.processes().at(0), first);

    graph.removeNode(40);
    graph.processes();
    startTimes[100] = 9999;  // the process ended and another one got its pid
    stream(41, 100);
    const AudioObjectID second = graph.processes().at(0);
    EXPECT_NE(second, first);
    EXPECT_FALSE(graph.processKey(first).has_value());
}

// Every look lists the processes and their streams: /proc is read once for each new stream, not
// at every look.
TEST_F(PipeWireGraph, AStreamsProcessStartTimeIsReadOnceWhileTheStreamLives) {
    stream(40, 100);
    stream(41, 100);
    for (int look = 0; look < 3; ++look) {
        const AudioObjectID process = graph.processes().at(0);
        EXPECT_EQ(graph.streamsOf(process).size(), 2u);
    }
    EXPECT_EQ(startTimeReads, 2);

    // New props that name another process are read afresh.
    startTimes[300] = 7000;
    graph.setNodeProps(41,
                       {{"media.class", "Stream/Output/Audio"}, {"application.process.id", "300"}});
    const std::vector<AudioObjectID> ids = graph.processes();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(graph.processKey(ids[1])->start, 7000u);
}

TEST_F(PipeWireGraph, ProcessWithoutStartTimeLosesItsIdWhenItStopsPlaying) {
    stream(40, 300);  // not visible in /proc
    const AudioObjectID first = graph.processes().at(0);
    graph.removeNode(40);
    graph.processes();
    stream(41, 300);
    EXPECT_NE(graph.processes().at(0), first);
}

TEST_F(PipeWireGraph, NativeClientsPidComesFromItsClient) {
    graph.putClient(7, {{"pipewire.sec.pid", "200"}});
    graph.putNode(40, nextSerial++, 0x1ff);
    graph.setNodeProps(40, {{"media.class", "Stream/Output/Audio"}, {"client.id", "7"}});
    const std::vector<AudioObjectID> ids = graph.processes();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(graph.processKey(ids[0])->pid, 200);
    graph.removeClient(7);
    EXPECT_TRUE(graph.processes().empty());
}

// A program another live mullwick holds is that one's; one held by us, sent to a device, or left
// pointing at a node that is gone stays ours to take.
TEST_F(PipeWireGraph, ProcessesAnotherMullwickCarriesAreNotListed) {
    const auto capture = [&](uint32_t id, int32_t pid) {
        graph.putClient(id + 1000, {{"pipewire.sec.pid", std::to_string(pid)}});
        graph.putNode(id, nextSerial++, 0x1ff);
        graph.setNodeProps(id, {{"media.class", "Stream/Input/Audio"},
                                {"node.link-group", "mullwick-" + std::to_string(pid)},
                                {"client.id", std::to_string(id + 1000)},
                                {"application.process.id", std::to_string(pid)}});
        return std::to_string(graph.node(id)->serial);
    };
    const std::string others = capture(90, 4242);
    const std::string ours = capture(91, OWN_PID);
    sink(30, "sink-a");
    struct Case {
        const char* what;
        std::string target;
        bool listed;
    };
    const Case cases[] = {
        {"in another mullwick's capture", others, false},
        {"in our own capture", ours, true},
        {"sent to a sink", "sink-a", true},
        {"pointing at a node that is gone", "99999", true},
        {"with no target", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stream(40, 100);
        if (!c.target.empty()) {
            const MetadataValue value{"Spa:Id", c.target};
            graph.setMetadata(40, "target.object", &value);
        }
        EXPECT_EQ(graph.processes().size(), c.listed ? 1u : 0u);
        stream(41, 100);  // a second stream of its own that plays directly
        EXPECT_EQ(graph.processes().size(), 1u);
        graph.removeNode(41);
        graph.removeNode(40);
        graph.clearMetadata(40);
    }
}

// A node is ours only by what the server vouches for: the pid it read from the socket of the
// connection that made the node. Any program can name a node like ours and claim our pid.
TEST_F(PipeWireGraph, OnlyTheServersWordMakesANodeOurs) {
    const std::string own = std::to_string(OWN_PID);
    struct Case {
        const char* what;
        Props client;  // of the node's connection
        Props node;    // beyond its class and link group
        bool ours;
    };
    const Case cases[] = {
        {"made on our connection", {{"pipewire.sec.pid", own}}, {}, true},
        {"claiming our pid on its own",
         {{"pipewire.sec.pid", "100"}},
         {{"application.process.id", own}},
         false},
        {"on a connection that claims our pid",
         {{"application.process.id", own}},
         {{"application.process.id", own}},
         false},
        {"on a connection whose socket is another's",
         {{"pipewire.sec.pid", "100"}, {"application.process.id", own}},
         {},
         false},
        {"naming no connection", {}, {{"application.process.id", own}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        graph.putClient(7, c.client);
        Props props = c.node;
        props["media.class"] = "Stream/Input/Audio";
        props["node.link-group"] = "mullwick-impostor";
        if (!c.client.empty()) props["client.id"] = "7";
        graph.putNode(90, nextSerial++, 0x1ff);
        graph.setNodeProps(90, props);
        EXPECT_EQ(graph.isOwnNode(*graph.node(90)), c.ours);
        graph.removeNode(90);
        graph.removeClient(7);
    }
}

TEST_F(PipeWireGraph, DeviceIdsFollowSerialsNotNodeIds) {
    sink(30, "sink-a");
    const AudioObjectID a = graph.deviceID(*graph.node(30));
    EXPECT_EQ(graph.deviceID(*graph.node(30)), a);
    EXPECT_EQ(graph.sinkOfDevice(a)->id, 30u);

    graph.removeNode(30);
    EXPECT_EQ(graph.sinkOfDevice(a), nullptr);
    sink(30, "sink-a");  // PipeWire hands the same id to a new node
    const AudioObjectID again = graph.deviceID(*graph.node(30));
    EXPECT_NE(again, a);
    EXPECT_EQ(graph.sinkOfDevice(a), nullptr);
}

TEST_F(PipeWireGraph, DefaultDeviceFollowsTheMetadata) {
    sink(30, "sink-a");
    sink(31, "sink-b");
    EXPECT_EQ(graph.defaultDevice(), kAudioObjectUnknown);
    const MetadataValue b{"Spa:String:JSON", R"({ "name": "sink-b" })"};
    graph.setMetadata(0, "default.audio.sink", &b);
    EXPECT_EQ(graph.defaultDevice(), graph.deviceID(*graph.node(31)));
    graph.removeNode(31);
    EXPECT_EQ(graph.defaultDevice(), kAudioObjectUnknown);
}

TEST_F(PipeWireGraph, MetadataOfARemovedNodeIsNotInheritedByItsSuccessor) {
    stream(40, 100);
    const MetadataValue target{"Spa:Id", "77"};
    graph.setMetadata(40, "target.object", &target);
    graph.removeNode(40);
    stream(40, 200);
    EXPECT_FALSE(graph.metadata(40, "target.object").has_value());
}

TEST(PipeWireDefaultName, ReadsTheNameOutOfTheJsonValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"name":"alsa_output.pci-0000_00_1f.3.analog-stereo"})",
         "alsa_output.pci-0000_00_1f.3.analog-stereo"},
        {R"({ "name" : "with \"quotes\" and \\" })", R"(with "quotes" and \)"},
        {R"({"nick":"x"})", ""},
        {R"({"name":)", ""},
        {R"({"name":"unterminated)", ""},
        {R"({"name": 42})", ""},
        {"", ""},
    };
    for (const auto& [json, name] : cases) EXPECT_EQ(defaultNodeName(json), name) << json;
}

}  // namespace

#endif

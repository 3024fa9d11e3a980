// The audio layer's answers on PipeWire, checked against a graph built by hand.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include "pipewire_print.h"
#include "platform/audio/pipewire/AudioObjects.h"

namespace {

AudioObjectPropertyAddress at(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

class PipeWireObjects : public ::testing::Test {
  protected:
    AudioObjects objects{Graph(1, [](int32_t pid) { return uint64_t(pid) * 10; })};
    Graph& graph = objects.graph;
    uint64_t nextSerial = 500;

    void node(uint32_t id, Props props) {
        graph.putNode(id, nextSerial++, 0x1ff);
        graph.setNodeProps(id, std::move(props));
    }
    // A node of a mullwick's, made on a connection whose pid the server read from its socket.
    void mullwickNode(uint32_t id, const std::string& name, int32_t pid) {
        graph.putClient(1000 + id, {{"pipewire.sec.pid", std::to_string(pid)}});
        node(id, {{"media.class", "Stream/Input/Audio"},
                  {"node.name", "mullwick-tap-" + name},
                  {"node.link-group", "mullwick-" + name},
                  {"client.id", std::to_string(1000 + id)},
                  {"application.process.id", std::to_string(pid)}});
    }
    void stream(uint32_t id, int32_t pid, Props more = {}) {
        more["media.class"] = "Stream/Output/Audio";
        more["application.process.id"] = std::to_string(pid);
        node(id, more);
    }
    void SetUp() override {
        node(30, {{"media.class", "Audio/Sink"},
                  {"node.name", "alsa_output.usb-headset"},
                  {"node.description", "USB Headset"},
                  {"audio.rate", "44100"}});
        node(31, {{"media.class", "Audio/Sink"}, {"node.name", "speakers"}});
        const MetadataValue def{"Spa:String:JSON", R"({"name":"alsa_output.usb-headset"})"};
        graph.setMetadata(0, "default.audio.sink", &def);
    }

    template <typename T>
    T value(AudioObjectID object, AudioObjectPropertySelector selector) {
        T out{};
        uint32_t size = sizeof(T);
        EXPECT_EQ(objects.get(object, at(selector), &size, &out), noErr);
        EXPECT_EQ(size, sizeof(T));
        return out;
    }
    std::string text(AudioObjectID object, AudioObjectPropertySelector selector) {
        AudioStringRef ref = value<AudioStringRef>(object, selector);
        std::string out = audioStringText(ref);
        audioStringRelease(ref);
        return out;
    }
    std::vector<AudioObjectID> list(AudioObjectID object, AudioObjectPropertySelector selector) {
        uint32_t size = 0;
        EXPECT_EQ(objects.getSize(object, at(selector), &size), noErr);
        std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
        EXPECT_EQ(objects.get(object, at(selector), &size, ids.data()), noErr);
        return ids;
    }
    // The aggregate as the backend leaves it once its streams run, capture node 90.
    AudioObjectID runningAggregate(std::vector<AudioObjectID> processes) {
        const AudioObjectID tap = graph.newObjectID();
        objects.taps[tap] = {"TAP-UUID", std::move(processes)};
        mullwickNode(90, "x", 1);
        AudioObjects::Aggregate aggregate;
        aggregate.tap = tap;
        aggregate.sinkName = "speakers";
        aggregate.captureNode = 90;
        aggregate.streamsReady = true;
        aggregate.running = true;
        const AudioObjectID id = graph.newObjectID();
        objects.aggregates[id] = aggregate;
        return id;
    }
    std::string ours() { return std::to_string(graph.node(90)->serial); }
    // The writes that move a stream with no target of its own into capture node 90.
    std::vector<MetadataWrite> moveIn(uint32_t stream) {
        return {{stream, TARGET_OBJECT, MetadataValue{"Spa:Id", ours()}},
                {stream, TARGET_NODE, MetadataValue{"Spa:Id", "-1"}}};
    }
    void apply(const std::vector<MetadataWrite>& writes) {
        for (const MetadataWrite& w : writes)
            graph.setMetadata(w.subject, w.key, w.value ? &*w.value : nullptr);
    }
};

TEST_F(PipeWireObjects, DefaultDeviceIsTheDefaultSinkWithItsNameUidAndRate) {
    const AudioObjectID device =
        value<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_NE(device, kAudioObjectUnknown);
    EXPECT_EQ(text(device, kAudioObjectPropertyName), "USB Headset");
    EXPECT_EQ(text(device, kAudioDevicePropertyDeviceUID), "alsa_output.usb-headset");
    EXPECT_EQ(value<double>(device, kAudioDevicePropertyNominalSampleRate), 44100.0);
    EXPECT_EQ(value<uint32_t>(device, kAudioDevicePropertyDeviceIsAlive), 1u);
}

TEST_F(PipeWireObjects, ProcessesAnswerPidAndBundleId) {
    stream(40, 4242, {{"application.id", "us.zoom.Zoom"}});
    stream(41, 5151, {{"application.process.binary", "firefox"}});
    const std::vector<AudioObjectID> ids =
        list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(value<int32_t>(ids[0], kAudioProcessPropertyPID), 4242);
    EXPECT_EQ(text(ids[0], kAudioProcessPropertyBundleID), "us.zoom.Zoom");
    EXPECT_EQ(text(ids[1], kAudioProcessPropertyBundleID), "firefox");
    EXPECT_EQ(objects.processName(5151), "firefox");
    EXPECT_EQ(objects.processName(4242), "");

    graph.removeNode(41);
    int32_t pid = 0;
    uint32_t size = sizeof(pid);
    EXPECT_EQ(objects.get(ids[1], at(kAudioProcessPropertyPID), &size, &pid),
              kAudioHardwareBadObjectError);
}

TEST_F(PipeWireObjects, TapsDeliverStereoFloatOneBufferPerChannel) {
    const AudioObjectID tap = graph.newObjectID();
    objects.taps[tap] = {"UUID", {}};
    const auto format = value<AudioStreamBasicDescription>(tap, kAudioTapPropertyFormat);
    EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
    EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsFloat);
    EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
    EXPECT_EQ(format.mBitsPerChannel, 32u);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mBytesPerFrame, 4u);
    EXPECT_EQ(format.mSampleRate, 44100.0);
}

TEST_F(PipeWireObjects, WrongQuestionsGetTheirStatuses) {
    uint32_t small = 0;
    uint32_t size = 2;
    EXPECT_EQ(objects.get(kAudioObjectSystemObject, at(kAudioHardwarePropertyDefaultOutputDevice),
                          &size, &small),
              kAudioHardwareBadPropertySizeError);
    size = 4;
    EXPECT_EQ(objects.get(12345, at(kAudioObjectPropertyName), &size, &small),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(objects.get(kAudioObjectSystemObject, at(fourCC("zzzz")), &size, &small),
              kAudioHardwareUnknownPropertyError);
}

TEST_F(PipeWireObjects, AggregateIsAliveOnlyOnceItsStreamsAreInTheGraph) {
    const AudioObjectID id = runningAggregate({});
    AudioObjects::Aggregate& aggregate = objects.aggregates[id];
    aggregate.streamsReady = false;
    EXPECT_EQ(value<uint32_t>(id, kAudioDevicePropertyDeviceIsAlive), 0u);
    EXPECT_TRUE(list(id, kAudioDevicePropertyStreams).empty());
    aggregate.streamsReady = true;
    EXPECT_EQ(value<uint32_t>(id, kAudioDevicePropertyDeviceIsAlive), 1u);
    EXPECT_EQ(list(id, kAudioDevicePropertyStreams).size(), 1u);
    graph.removeNode(31);  // the main sub-device went away
    EXPECT_EQ(value<uint32_t>(id, kAudioDevicePropertyDeviceIsAlive), 0u);
}

const MetadataValue NONE{"Spa:Id", "-1"};

TEST_F(PipeWireObjects, RunningTapTakesEveryStreamOfItsProcessesAndOnlyThose) {
    stream(40, 100);
    stream(41, 200);
    stream(42, 100, {{"node.dont-reconnect", "true"}});
    const std::vector<AudioObjectID> ids = graph.processes();
    const AudioObjectID id = runningAggregate({ids[0]});

    EXPECT_EQ(objects.syncMoves(), moveIn(40));
    apply(moveIn(40));
    EXPECT_TRUE(objects.syncMoves().empty());

    stream(43, 100);  // opened while tapped
    EXPECT_EQ(objects.syncMoves(), moveIn(43));
    apply(moveIn(43));

    objects.taps[objects.aggregates[id].tap].processes = {ids[1]};  // a new description
    std::vector<MetadataWrite> writes = objects.syncMoves();
    std::vector<MetadataWrite> expected = moveIn(41);
    for (uint32_t back : {40u, 43u})
        expected.insert(expected.end(),
                        {{back, TARGET_OBJECT, std::nullopt}, {back, TARGET_NODE, std::nullopt}});
    EXPECT_EQ(writes, expected);
    apply(writes);
    EXPECT_EQ(objects.putBack(objects.aggregates[id].captureNode),
              (std::vector<MetadataWrite>{{41, TARGET_OBJECT, std::nullopt},
                                          {41, TARGET_NODE, std::nullopt}}));
}

TEST_F(PipeWireObjects, APulseAudioStreamJoinsOnceItHasBeenAnswered) {
    stream(40, 100, {{"client.api", "pipewire-pulse"}});
    runningAggregate({graph.processes()[0]});
    EXPECT_TRUE(objects.syncMoves().empty());
    graph.setNodeProps(40, {{"media.class", "Stream/Output/Audio"},
                            {"application.process.id", "100"},
                            {"client.api", "pipewire-pulse"},
                            {"pulse.attr.tlength", "384000"}});
    EXPECT_EQ(objects.syncMoves(), moveIn(40));
}

TEST_F(PipeWireObjects, StreamsStayInAStoppedOrParkedCaptureUntilPutBack) {
    stream(40, 100);
    const std::vector<AudioObjectID> ids = graph.processes();
    const AudioObjectID id = runningAggregate({ids[0]});
    const std::vector<MetadataWrite> moved = objects.syncMoves();
    ASSERT_EQ(moved, moveIn(40));
    apply(moved);

    objects.aggregates[id].running = false;  // stopped, not yet destroyed
    EXPECT_TRUE(objects.syncMoves().empty());
    objects.aggregates.erase(id);  // destroyed, its streams parked
    objects.parkedCapture = 90;
    EXPECT_TRUE(objects.syncMoves().empty());

    EXPECT_EQ(objects.putBack(90), (std::vector<MetadataWrite>{{40, TARGET_OBJECT, std::nullopt},
                                                               {40, TARGET_NODE, std::nullopt}}));
}

// The session manager hands a held program's saved target to other streams it thinks alike, and
// a held process's PulseAudio stream must reach a sink before it is answered.
TEST_F(PipeWireObjects, OtherStreamsRoutedToOurNodesAreSentBack) {
    stream(40, 100);
    stream(41, 200, {{"media.role", "Music"}});           // a bystander
    stream(42, 100, {{"client.api", "pipewire-pulse"}});  // held, not yet answered
    stream(43, 200);                                      // by serial
    stream(44, 200);                                      // to a real sink: left alone
    const AudioObjectID id = runningAggregate({graph.processes()[0]});
    const MetadataValue byId{"Spa:Id", "90"};
    graph.setMetadata(41, TARGET_NODE, &byId);
    graph.setMetadata(42, TARGET_NODE, &byId);
    const MetadataValue bySerial{"Spa:Id", ours()};
    graph.setMetadata(43, TARGET_OBJECT, &bySerial);
    const MetadataValue speakers{"Spa:Id", "31"};
    graph.setMetadata(44, TARGET_NODE, &speakers);

    std::vector<MetadataWrite> expected = moveIn(40);
    expected.insert(expected.end(), {{41, TARGET_NODE, std::nullopt},
                                     {42, TARGET_NODE, std::nullopt},
                                     {43, TARGET_OBJECT, std::nullopt}});
    const std::vector<MetadataWrite> writes = objects.syncMoves();
    EXPECT_EQ(writes, expected);
    apply(writes);
    EXPECT_TRUE(objects.syncMoves().empty());

    // Stopped, and then after a release: a stray is still sent back.
    objects.aggregates[id].running = false;
    graph.setMetadata(41, TARGET_NODE, &byId);
    EXPECT_EQ(objects.strays(), (std::vector<MetadataWrite>{{41, TARGET_NODE, std::nullopt}}));
    const std::vector<MetadataWrite> back = objects.putBack(90);
    EXPECT_EQ(back, (std::vector<MetadataWrite>{{40, TARGET_OBJECT, std::nullopt},
                                                {40, TARGET_NODE, std::nullopt},
                                                {41, TARGET_NODE, std::nullopt}}));
}

TEST_F(PipeWireObjects, AHeldStreamLetGoByAnotherMullwickIsTakenBack) {
    stream(40, 100);
    runningAggregate({graph.processes()[0]});
    apply(objects.syncMoves());
    // Another mullwick takes it: it carries its sound now, and we leave it there.
    mullwickNode(95, "other", 4242);
    const MetadataValue theirs{"Spa:Id", std::to_string(graph.node(95)->serial)};
    graph.setMetadata(40, TARGET_OBJECT, &theirs);
    EXPECT_TRUE(objects.syncMoves().empty());
    // It dies: its entry names a node that is gone, and we take the stream back.
    graph.removeNode(95);
    EXPECT_EQ(objects.syncMoves(), moveIn(40));
    apply(moveIn(40));
    // Let go (its entry removed): taken back as well.
    graph.setMetadata(40, TARGET_OBJECT, nullptr);
    EXPECT_EQ(objects.syncMoves(), moveIn(40));
}

}  // namespace

#endif

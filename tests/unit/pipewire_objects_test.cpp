// The audio layer's answers on PipeWire, checked against a graph built by hand.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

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
        node(90, {{"media.class", "Stream/Input/Audio"},
                  {"node.name", "mullwick-tap-x"},
                  {"node.link-group", "mullwick-x"}});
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

TEST_F(PipeWireObjects, TapsDeliverStereoInterleavedFloat) {
    const AudioObjectID tap = graph.newObjectID();
    objects.taps[tap] = {"UUID", {}};
    const auto format = value<AudioStreamBasicDescription>(tap, kAudioTapPropertyFormat);
    EXPECT_EQ(format.mFormatID, kAudioFormatLinearPCM);
    EXPECT_TRUE(format.mFormatFlags & kAudioFormatFlagIsFloat);
    EXPECT_FALSE(format.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
    EXPECT_EQ(format.mBitsPerChannel, 32u);
    EXPECT_EQ(format.mChannelsPerFrame, 2u);
    EXPECT_EQ(format.mBytesPerFrame, 8u);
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

TEST_F(PipeWireObjects, RunningTapTakesEveryStreamOfItsProcessesAndOnlyThose) {
    stream(40, 100);
    stream(41, 200);
    stream(42, 100, {{"node.dont-reconnect", "true"}});
    const std::vector<AudioObjectID> ids = graph.processes();
    const AudioObjectID id = runningAggregate({ids[0]});
    const MetadataValue target{"Spa:Id", ours()};

    EXPECT_EQ(objects.syncMoves(), (std::vector<MetadataWrite>{{40, TARGET_OBJECT, target}}));
    graph.setMetadata(40, TARGET_OBJECT, &target);
    EXPECT_TRUE(objects.syncMoves().empty());

    stream(43, 100);  // opened while tapped
    EXPECT_EQ(objects.syncMoves(), (std::vector<MetadataWrite>{{43, TARGET_OBJECT, target}}));
    graph.setMetadata(43, TARGET_OBJECT, &target);

    objects.taps[objects.aggregates[id].tap].processes = {ids[1]};  // a new description
    std::vector<MetadataWrite> writes = objects.syncMoves();
    EXPECT_EQ(writes, (std::vector<MetadataWrite>{{41, TARGET_OBJECT, target},
                                                  {40, TARGET_OBJECT, std::nullopt},
                                                  {43, TARGET_OBJECT, std::nullopt}}));
    graph.setMetadata(41, TARGET_OBJECT, &target);
    EXPECT_EQ(objects.putBack(objects.aggregates[id].captureNode),
              (std::vector<MetadataWrite>{{41, TARGET_OBJECT, std::nullopt}}));
}

TEST_F(PipeWireObjects, StreamsStayInAStoppedOrParkedCaptureUntilPutBack) {
    stream(40, 100);
    const std::vector<AudioObjectID> ids = graph.processes();
    const AudioObjectID id = runningAggregate({ids[0]});
    const std::vector<MetadataWrite> moved = objects.syncMoves();
    ASSERT_EQ(moved.size(), 1u);
    graph.setMetadata(40, TARGET_OBJECT, &*moved[0].value);

    objects.aggregates[id].running = false;  // stopped, not yet destroyed
    EXPECT_TRUE(objects.syncMoves().empty());
    objects.aggregates.erase(id);  // destroyed, its streams parked
    objects.parkedCapture = 90;
    EXPECT_TRUE(objects.syncMoves().empty());

    EXPECT_EQ(objects.putBack(90), (std::vector<MetadataWrite>{{40, TARGET_OBJECT, std::nullopt}}));
}

TEST_F(PipeWireObjects, PuttingBackForgetsATargetNodeThatNamesOurCaptureNode) {
    stream(40, 100);
    const AudioObjectID id = runningAggregate({graph.processes()[0]});
    // Restored by the session manager for a new stream of a program it saw go into our node.
    const MetadataValue byId{"Spa:Id", "90"};
    graph.setMetadata(40, TARGET_NODE, &byId);
    const std::vector<MetadataWrite> moved = objects.syncMoves();
    ASSERT_EQ(moved.size(), 1u);
    graph.setMetadata(40, TARGET_OBJECT, &*moved[0].value);

    EXPECT_EQ(objects.putBack(objects.aggregates[id].captureNode),
              (std::vector<MetadataWrite>{{40, TARGET_OBJECT, std::nullopt},
                                          {40, TARGET_NODE, std::nullopt}}));
}

}  // namespace

#endif

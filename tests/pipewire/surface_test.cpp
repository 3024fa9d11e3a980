// The audio layer's surface on a real PipeWire session, used directly as mullwick uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "kit/Graph.h"
#include "kit/Levels.h"
#include "kit/Metadata.h"
#include "kit/Players.h"
#include "kit/Processes.h"
#include "kit/Session.h"
#include "kit/Sinks.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/pipewire/PipeWireBackend.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Process.h"

namespace {

AudioObjectPropertyAddress at(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

template <typename T>
T read(AudioObjectID object, AudioObjectPropertySelector selector) {
    T value{};
    uint32_t size = sizeof(T);
    const AudioObjectPropertyAddress address = at(selector);
    EXPECT_EQ(AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value), noErr);
    return value;
}

std::string readText(AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioStringRef ref = read<AudioStringRef>(object, selector);
    std::string text = audioStringText(ref);
    audioStringRelease(ref);
    return text;
}

std::vector<AudioObjectID> processList() {
    const AudioObjectPropertyAddress address = at(kAudioHardwarePropertyProcessObjectList);
    uint32_t size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size))
        return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (ids.empty()) return ids;
    AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data());
    return ids;
}

// The tap, aggregate device and IO block of one takeover, built as mullwick builds them.
struct Takeover {
    AudioObjectID tap = 0;
    AudioObjectID device = 0;
    AudioDeviceIOProcID proc = nullptr;
    std::unique_ptr<DispatchQueue> queue = std::make_unique<DispatchQueue>("test.io");

    OSStatus start(const std::vector<AudioObjectID>& processes, float gain) {
        CATapDescription description = CATapDescription::stereoMixdownOfProcesses(processes);
        description.setUUID("7D1C3A52-0B44-4A51-9C33-5E0F1A2B3C4D");
        description.setName("Tessiva");
        description.setPrivate(true);
        description.setMuteBehavior(CATapMutedWhenTapped);
        if (OSStatus s = AudioHardwareCreateProcessTap(&description, &tap)) return s;
        const auto format = read<AudioStreamBasicDescription>(tap, kAudioTapPropertyFormat);
        EXPECT_EQ(format.mBitsPerChannel, 32u);
        EXPECT_EQ(format.mChannelsPerFrame, 2u);

        const AudioObjectID output = read<AudioObjectID>(kAudioObjectSystemObject,
                                                         kAudioHardwarePropertyDefaultOutputDevice);
        const std::string uid = readText(output, kAudioDevicePropertyDeviceUID);
        Dictionary sub;
        sub.set(kAudioSubDeviceUIDKey, DictionaryValue::of(uid));
        Dictionary tapEntry;
        tapEntry.set(kAudioSubTapUIDKey, DictionaryValue::of(description.UUID()));
        tapEntry.set(kAudioSubTapDriftCompensationKey, DictionaryValue::of(true));
        Dictionary aggregate;
        aggregate.set(kAudioAggregateDeviceNameKey, DictionaryValue::of("Tessiva"))
            .set(kAudioAggregateDeviceUIDKey,
                 DictionaryValue::of("A9E2B6C0-1111-4222-8333-444455556666"))
            .set(kAudioAggregateDeviceMainSubDeviceKey, DictionaryValue::of(uid))
            .set(kAudioAggregateDeviceSubDeviceListKey, DictionaryValue::of(std::vector{sub}))
            .set(kAudioAggregateDeviceTapListKey, DictionaryValue::of(std::vector{tapEntry}));
        if (OSStatus s = AudioHardwareCreateAggregateDevice(aggregate, &device)) return s;
        EXPECT_TRUE(eventually(
            [&] { return read<uint32_t>(device, kAudioDevicePropertyDeviceIsAlive) != 0; },
            EVENT_SECONDS));
        EXPECT_EQ(read<double>(device, kAudioDevicePropertyNominalSampleRate), 48000.0);

        // The tap's sound is the last buffer, or the last two when it comes one channel a buffer;
        // the output is interleaved stereo.
        const bool planar = format.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
        OSStatus s = AudioDeviceCreateIOProcIDWithBlock(
            &proc, device, queue.get(),
            [gain, planar](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                           AudioBufferList* out, const AudioTimeStamp*) {
                float* played = static_cast<float*>(out->mBuffers[0].mData);
                const uint32_t room = out->mBuffers[0].mDataByteSize / 4;
                if (!planar) {
                    const AudioBuffer& tapped = in->mBuffers[in->mNumberBuffers - 1];
                    const uint32_t n = std::min(tapped.mDataByteSize / 4, room);
                    for (uint32_t i = 0; i < n; ++i)
                        played[i] = static_cast<const float*>(tapped.mData)[i] * gain;
                    return;
                }
                if (in->mNumberBuffers < 2) return;
                const AudioBuffer& left = in->mBuffers[in->mNumberBuffers - 2];
                const AudioBuffer& right = in->mBuffers[in->mNumberBuffers - 1];
                const uint32_t n =
                    std::min({left.mDataByteSize / 4, right.mDataByteSize / 4, room / 2});
                for (uint32_t i = 0; i < n; ++i) {
                    played[2 * i] = static_cast<const float*>(left.mData)[i] * gain;
                    played[2 * i + 1] = static_cast<const float*>(right.mData)[i] * gain;
                }
            });
        if (s) return s;
        return AudioDeviceStart(device, proc);
    }

    void stop() {
        if (proc) {
            EXPECT_EQ(AudioDeviceStop(device, proc), noErr);
            EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
            proc = nullptr;
        }
        if (device) {
            EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), noErr);
        }
        if (tap) {
            EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
        }
        device = tap = 0;
    }
};

bool startsWith(const std::vector<std::string>& nodes, const std::string& prefix) {
    return nodes.size() == 1 && nodes[0].rfind(prefix, 0) == 0;
}

class PipeWireSurface : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PIPEWIRE_SESSION();
        audioUseBackend(makePipeWireBackend());
    }
    void TearDown() override { audioUseBackend(nullptr); }

    std::atomic<int> notices{0};
    std::unique_ptr<DispatchQueue> listenerQueue;

    AudioObjectID processOf(pid_t pid) {
        AudioObjectID found = 0;
        eventually(
            [&] {
                for (AudioObjectID id : processList())
                    if (read<int32_t>(id, kAudioProcessPropertyPID) == pid) found = id;
                return found != 0;
            },
            EVENT_SECONDS);
        return found;
    }
};

TEST_F(PipeWireSurface, ProcessesAreListedWithPidBundleAndName) {
    auto zoom = playTone("surfacezoom", "us.zoom.Zoom");
    auto other = playTone("surfaceplain", "");
    const AudioObjectID a = processOf(zoom->pid());
    const AudioObjectID b = processOf(other->pid());
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(readText(a, kAudioProcessPropertyBundleID), "us.zoom.Zoom");
    EXPECT_EQ(readText(b, kAudioProcessPropertyBundleID), "surfaceplain");
    char name[64] = {};
    EXPECT_GT(proc_name(zoom->pid(), name, sizeof(name)), 0);
    EXPECT_STREQ(name, "surfacezoom");

    const AudioObjectID device =
        read<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    EXPECT_EQ(readText(device, kAudioDevicePropertyDeviceUID), SINK_A);
    EXPECT_EQ(readText(device, kAudioObjectPropertyName), "Mullwick test sink A");

    other.reset();
    EXPECT_TRUE(
        eventually([&] { return processList() == std::vector<AudioObjectID>{a}; }, EVENT_SECONDS));
}

TEST_F(PipeWireSurface, TapCarriesTheProgramThroughTheIOBlockUntilStopped) {
    auto program = playTone("surfacemeet", "us.zoom.Zoom");
    EXPECT_NEAR(settledLevel(SINK_A, TONE_RMS, 0.05 * TONE_RMS), TONE_RMS, 0.05 * TONE_RMS);
    const AudioObjectID process = processOf(program->pid());
    ASSERT_NE(process, 0u);

    Takeover takeover;
    ASSERT_EQ(takeover.start({process}, 0.25f), noErr);
    EXPECT_TRUE(eventually([] { return startsWith(linkedTo("surfacemeet"), "mullwick-tap-"); },
                           EVENT_SECONDS));
    EXPECT_NEAR(settledLevel(SINK_A, 0.25 * TONE_RMS, 0.05 * TONE_RMS), 0.25 * TONE_RMS,
                0.05 * TONE_RMS);

    takeover.stop();
    EXPECT_TRUE(eventually(
        [] { return linkedTo("surfacemeet") == std::vector<std::string>{SINK_A}; }, EVENT_SECONDS));
    EXPECT_NEAR(settledLevel(SINK_A, TONE_RMS, 0.05 * TONE_RMS), TONE_RMS, 0.05 * TONE_RMS);
}

TEST_F(PipeWireSurface, StopSendsAStreamBackToTheSinkTheUserChose) {
    auto program = playTone("surfaceheadset", "us.zoom.Zoom");
    const unsigned node = nodeId("surfaceheadset");
    ASSERT_NE(node, 0u);
    sendToSink(node, SINK_B);
    ASSERT_TRUE(
        eventually([] { return linkedTo("surfaceheadset") == std::vector<std::string>{SINK_B}; },
                   EVENT_SECONDS));

    Takeover takeover;
    ASSERT_EQ(takeover.start({processOf(program->pid())}, 1.0f), noErr);
    EXPECT_TRUE(eventually([] { return startsWith(linkedTo("surfaceheadset"), "mullwick-tap-"); },
                           EVENT_SECONDS));
    takeover.stop();

    EXPECT_TRUE(
        eventually([] { return linkedTo("surfaceheadset") == std::vector<std::string>{SINK_B}; },
                   EVENT_SECONDS));
    EXPECT_NE(metadataEntry(node, "target.object").find(SINK_B), std::string::npos);
    sendToDefault(node);
}

TEST_F(PipeWireSurface, StreamsThatMustNotReconnectAreLeftWhereTheyAre) {
    auto program = playTone("surfacepinned", "us.zoom.Zoom", "", "node.dont-reconnect = true");
    // Playing on the sink before the takeover starts, as a busy machine may take a while to link.
    ASSERT_TRUE(eventually([] { return direct("surfacepinned", SINK_A); }, EVENT_SECONDS));
    Takeover takeover;
    ASSERT_EQ(takeover.start({processOf(program->pid())}, 0.25f), noErr);
    EXPECT_EQ(linkedTo("surfacepinned"), std::vector<std::string>{SINK_A});
    EXPECT_NEAR(settledLevel(SINK_A, TONE_RMS, 0.05 * TONE_RMS), TONE_RMS, 0.05 * TONE_RMS);
    takeover.stop();
}

TEST_F(PipeWireSurface, DefaultSinkChangeIsNoticed) {
    // The queue and the count outlive the backend, which the fixture lets go first.
    listenerQueue = std::make_unique<DispatchQueue>("test.listener");
    const AudioObjectPropertyAddress address = at(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(
                  kAudioObjectSystemObject, &address, listenerQueue.get(),
                  [this](uint32_t, const AudioObjectPropertyAddress*) { ++notices; }),
              noErr);
    ASSERT_TRUE(setDefaultSink(SINK_B));
    EXPECT_TRUE(eventually([&] { return notices > 0; }, EVENT_SECONDS));
    const AudioObjectID device =
        read<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
    EXPECT_EQ(readText(device, kAudioDevicePropertyDeviceUID), SINK_B);
    EXPECT_TRUE(setDefaultSink(SINK_A));
}

TEST(PipeWireAbsent, NoServerMeansNoDevicesAndNoPrograms) {
    // A runtime folder where no PipeWire listens.
    char dir[] = "/tmp/mullwick-nopw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char* saved = std::getenv("PIPEWIRE_RUNTIME_DIR");
    const std::string restore = saved ? saved : "";
    setenv("PIPEWIRE_RUNTIME_DIR", dir, 1);
    audioUseBackend(makePipeWireBackend());
    EXPECT_EQ(
        read<AudioObjectID>(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice),
        kAudioObjectUnknown);
    EXPECT_TRUE(processList().empty());
    CATapDescription description = CATapDescription::stereoMixdownOfProcesses({});
    description.setUUID("X");
    AudioObjectID tap = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &tap), kAudioHardwareNotRunningError);
    audioUseBackend(nullptr);
    if (saved)
        setenv("PIPEWIRE_RUNTIME_DIR", restore.c_str(), 1);
    else
        unsetenv("PIPEWIRE_RUNTIME_DIR");
    rmdir(dir);
}

}  // namespace

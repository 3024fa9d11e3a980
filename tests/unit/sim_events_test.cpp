// World statements that change the system: timed changes of the default device, unplugging,
// processes leaving, injected failures and the capture and liveness switches.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SimTestSupport.h"
#include "platform/audio/AudioHardware.h"
#include "platform/dispatch/Dispatch.h"

namespace {

constexpr const char* WORLD = R"(
device spk "Speakers" default
device hp "Headphones" channels=1
process 10 us.zoom.xos "zoom.us" tone=1000 level=0.25
process 11 com.google.Chrome "Google Chrome" tone=1000 level=0.5
)";

AudioObjectPropertyAddress at(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

AudioObjectID defaultOutput() {
    AudioObjectID id = 99;
    uint32_t size = sizeof id;
    const AudioObjectPropertyAddress address = at(kAudioHardwarePropertyDefaultOutputDevice);
    EXPECT_EQ(
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id),
        noErr);
    return id;
}

uint32_t processCount() {
    uint32_t size = 0;
    const AudioObjectPropertyAddress address = at(kAudioHardwarePropertyProcessObjectList);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size),
              noErr);
    return size / sizeof(AudioObjectID);
}

// Counts the notices a listener receives and where it ran.
struct Notices {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    bool onQueue = true;
    AudioObjectPropertySelector selector = 0;

    AudioObjectPropertyListenerBlock listener(DispatchQueue* queue) {
        std::thread::id queueThread;
        if (queue) queue->sync([&] { queueThread = std::this_thread::get_id(); });
        return [this, queue, queueThread](uint32_t n, const AudioObjectPropertyAddress* addresses) {
            std::lock_guard<std::mutex> lock(mutex);
            ++count;
            if (queue && std::this_thread::get_id() != queueThread) onQueue = false;
            if (n == 1) selector = addresses[0].mSelector;
            changed.notify_all();
        };
    }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count >= n; });
    }
};

}  // namespace

using SimEvents = SimFixture;

TEST_F(SimEvents, TimedDefaultChangeRaisesOneNoticeOnTheListenersQueue) {
    SimAudioSystem& sim = world(std::string(WORLD) + "at 1.5 default hp\nat 3 default hp\n");
    DispatchQueue queue("sim.test.listener");
    Notices notices;
    const AudioObjectPropertyAddress dOut = at(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &dOut, &queue,
                                                  notices.listener(&queue)),
              noErr);
    EXPECT_EQ(defaultOutput(), sim.deviceObject("spk"));

    sim.advanceClock(1.0);
    EXPECT_EQ(defaultOutput(), sim.deviceObject("spk")) << "not due yet";
    sim.advanceClock(1.0);
    EXPECT_EQ(defaultOutput(), sim.deviceObject("hp"));
    ASSERT_TRUE(notices.waitFor(1));
    sim.advanceClock(2.0);  // the same device again is no change
    queue.sync([] {});
    std::lock_guard<std::mutex> lock(notices.mutex);
    EXPECT_EQ(notices.count, 1);
    EXPECT_TRUE(notices.onQueue);
    EXPECT_EQ(notices.selector, kAudioHardwarePropertyDefaultOutputDevice);
}

TEST_F(SimEvents, SoundFollowsTheDefaultDevice) {
    SimAudioSystem& sim = world(std::string(WORLD) + "at 1 default hp\n");
    tap({sim.processObject(10)}, "T");
    const AudioObjectID agg = aggregate("agg", "spk", "T");
    AudioDeviceIOProcID proc =
        ioProc(agg, [](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                       AudioBufferList* out, const AudioTimeStamp*) { passThrough(in, out); });
    ASSERT_EQ(AudioDeviceStart(agg, proc), noErr);
    sim.runCycles(2);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.75f, 1e-4);
    sim.advanceClock(1);
    sim.runCycles(2);
    // The headphones hear Chrome directly; zoom stays muted and its aggregate plays on speakers.
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.5f, 1e-4);
    EXPECT_NEAR(peakOf(sim.played(), 1), 0.5f, 1e-4);
}

TEST_F(SimEvents, UnplugMovesTheDefaultToTheFirstRemainingDevice) {
    SimAudioSystem& sim =
        world(std::string(WORLD) + "at 1 unplug spk\nat 2 unplug hp\nat 3 device usb \"USB\"\n");
    Notices notices;
    const AudioObjectPropertyAddress dOut = at(kAudioHardwarePropertyDefaultOutputDevice);
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &dOut, nullptr,
                                                  notices.listener(nullptr)),
              noErr);
    const AudioObjectID speakers = sim.deviceObject("spk");
    sim.advanceClock(1);
    EXPECT_EQ(defaultOutput(), sim.deviceObject("hp"));
    uint32_t alive = 0;
    uint32_t size = sizeof alive;
    const AudioObjectPropertyAddress livn = at(kAudioDevicePropertyDeviceIsAlive);
    EXPECT_EQ(AudioObjectGetPropertyData(speakers, &livn, 0, nullptr, &size, &alive),
              kAudioHardwareBadObjectError);
    sim.advanceClock(1);
    EXPECT_EQ(defaultOutput(), 0u);
    sim.runCycles(1);
    EXPECT_EQ(peakOf(sim.played(), 0), 0.0f) << "nobody hears anything without a device";
    sim.advanceClock(1);
    EXPECT_EQ(defaultOutput(), sim.deviceObject("usb"));
    EXPECT_GT(sim.deviceObject("usb"), speakers);
    std::lock_guard<std::mutex> lock(notices.mutex);
    EXPECT_EQ(notices.count, 3);
}

TEST_F(SimEvents, ExitRemovesTheProcess) {
    SimAudioSystem& sim = world(std::string(WORLD) + "at 1 exit 10\nat 2 process 12 a.b \"B\"\n");
    const AudioObjectID zoom = sim.processObject(10);
    EXPECT_EQ(processCount(), 2u);
    sim.advanceClock(1);
    EXPECT_EQ(processCount(), 1u);
    int32_t pid = 0;
    uint32_t size = sizeof pid;
    const AudioObjectPropertyAddress ppid = at(kAudioProcessPropertyPID);
    EXPECT_EQ(AudioObjectGetPropertyData(zoom, &ppid, 0, nullptr, &size, &pid),
              kAudioHardwareBadObjectError);
    char name[32] = "x";
    EXPECT_EQ(proc_name(10, name, sizeof name), 0);
    sim.runCycles(1);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.5f, 1e-4);
    sim.advanceClock(1);
    EXPECT_EQ(processCount(), 2u);
    EXPECT_GT(sim.processObject(12), zoom);
}

TEST_F(SimEvents, FailWithTimesFailsThatManyCallsThenRecovers) {
    SimAudioSystem& sim = world(std::string(WORLD) + R"(
fail AudioHardwareCreateProcessTap 'nope' times=2
fail AudioObjectGetPropertyData:'uid ' 1852797029 times=1
fail AudioDeviceStop -50
at 1 fail AudioDeviceStop 0
)");
    const AudioObjectID zoom = sim.processObject(10);
    EXPECT_EQ(tap({zoom}, "A"), 0u);
    EXPECT_EQ(tap({zoom}, "A"), 0u);
    EXPECT_NE(tap({zoom}, "A"), 0u);

    // A read rule covers the size query too; the query uses up the one failure.
    uint32_t size = 0;
    const AudioObjectPropertyAddress uid = at(kAudioDevicePropertyDeviceUID);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(sim.deviceObject("spk"), &uid, 0, nullptr, &size),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(AudioObjectGetPropertyDataSize(sim.deviceObject("spk"), &uid, 0, nullptr, &size),
              noErr);

    const AudioObjectID agg = aggregate("agg", "spk", "A");
    AudioDeviceIOProcID proc = ioProc(agg, [](auto...) {});
    ASSERT_EQ(AudioDeviceStart(agg, proc), noErr);
    EXPECT_EQ(AudioDeviceStop(agg, proc), -50);
    EXPECT_EQ(AudioDeviceStop(agg, proc), -50);
    sim.advanceClock(1);
    EXPECT_EQ(AudioDeviceStop(agg, proc), noErr);
}

TEST_F(SimEvents, DeniedCaptureRefusesTapsAndStartingTappedDevices) {
    SimAudioSystem& sim = world(std::string(WORLD) + "at 1 deny-capture\nat 2 allow-capture\n");
    ASSERT_NE(tap({sim.processObject(10)}, "T"), 0u);
    const AudioObjectID agg = aggregate("agg", "spk", "T");
    AudioDeviceIOProcID proc = ioProc(agg, [](auto...) {});
    sim.advanceClock(1);
    AudioObjectID id = 5;
    CATapDescription description = CATapDescription::stereoMixdownOfProcesses({});
    EXPECT_EQ(AudioHardwareCreateProcessTap(&description, &id), kAudioDevicePermissionsError);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(AudioDeviceStart(agg, proc), kAudioDevicePermissionsError);
    EXPECT_EQ(AudioDeviceStart(sim.deviceObject("spk"), nullptr), noErr) << "no tap on it";
    sim.runCycles(1);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.75f, 1e-4) << "nothing was muted";
    sim.advanceClock(1);
    EXPECT_EQ(AudioDeviceStart(agg, proc), noErr);
}

TEST_F(SimEvents, NullIOProcAnswersSuccessWithNoIdentifier) {
    SimAudioSystem& sim = world(std::string(WORLD) + "null-ioproc\n");
    tap({sim.processObject(10)}, "T");
    const AudioObjectID agg = aggregate("agg", "spk", "T");
    bool called = false;
    AudioDeviceIOProcID proc = reinterpret_cast<AudioDeviceIOProcID>(uintptr_t(1));
    EXPECT_EQ(
        AudioDeviceCreateIOProcIDWithBlock(&proc, agg, nullptr, [&](auto...) { called = true; }),
        noErr);
    EXPECT_EQ(proc, nullptr);
    // Starting the device itself still runs it, and its tap mutes zoom with nothing to replace it.
    EXPECT_EQ(AudioDeviceStart(agg, nullptr), noErr);
    sim.runCycles(2);
    EXPECT_FALSE(called);
    EXPECT_NEAR(peakOf(sim.played(), 0), 0.5f, 1e-4);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(agg, nullptr), kAudioHardwareIllegalOperationError);
}

TEST_F(SimEvents, NeverAliveAggregatesSayTheyAreNotAlive) {
    SimAudioSystem& sim = world(std::string(WORLD) + "never-alive\n");
    tap({sim.processObject(10)}, "T");
    const AudioObjectID agg = aggregate("agg", "spk", "T");
    const AudioObjectPropertyAddress livn = at(kAudioDevicePropertyDeviceIsAlive);
    uint32_t alive = 1;
    uint32_t size = sizeof alive;
    ASSERT_EQ(AudioObjectGetPropertyData(agg, &livn, 0, nullptr, &size, &alive), noErr);
    EXPECT_EQ(alive, 0u);
    ASSERT_EQ(AudioObjectGetPropertyData(sim.deviceObject("spk"), &livn, 0, nullptr, &size, &alive),
              noErr);
    EXPECT_EQ(alive, 1u) << "output devices stay alive";
}

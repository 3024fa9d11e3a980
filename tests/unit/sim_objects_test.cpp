// The simulator's objects as the audio layer's surface shows them: properties, their sizes and
// failures, taps, aggregate devices and IO block registrations.
#include <unistd.h>

#include <cstring>

#include "SimTestSupport.h"
#include "platform/audio/AudioHardware.h"

namespace {

constexpr const char* WORLD = R"(
device spk "Speakers" rate=44100
device hp "Headphones" rate=48000 channels=1 default
process 100 us.zoom.xos "zoom.us"
process 101 - ""
process self com.example.self "Self"
)";

AudioObjectPropertyAddress at(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

template <typename T>
OSStatus read(AudioObjectID object, AudioObjectPropertySelector selector, T& value,
              uint32_t size = sizeof(T)) {
    const AudioObjectPropertyAddress address = at(selector);
    return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
}

OSStatus sizeOf(AudioObjectID object, AudioObjectPropertySelector selector, uint32_t& size) {
    const AudioObjectPropertyAddress address = at(selector);
    return AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
}

std::string text(AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioStringRef ref = nullptr;
    if (read(object, selector, ref) != noErr) return "<failed>";
    std::string value = audioStringText(ref);
    audioStringRelease(ref);
    return value;
}

std::vector<AudioObjectID> list(AudioObjectID object, AudioObjectPropertySelector selector) {
    uint32_t size = 0;
    if (sizeOf(object, selector, size) != noErr) return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    const AudioObjectPropertyAddress address = at(selector);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data()) != noErr)
        return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

std::string nameOf(int32_t pid) {
    char buffer[64];
    proc_name(pid, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

using SimObjects = SimFixture;

TEST_F(SimObjects, SystemDevicesAndProcessesAnswerTheirProperties) {
    SimAudioSystem& sim = world(WORLD);
    AudioObjectID out = 0;
    ASSERT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, out),
              noErr);
    EXPECT_EQ(out, sim.deviceObject("hp"));
    EXPECT_EQ(text(out, kAudioDevicePropertyDeviceUID), "hp");
    EXPECT_EQ(text(out, kAudioObjectPropertyName), "Headphones");
    double rate = 0;
    ASSERT_EQ(read(sim.deviceObject("spk"), kAudioDevicePropertyNominalSampleRate, rate), noErr);
    EXPECT_EQ(rate, 44100.0);
    uint32_t alive = 0;
    ASSERT_EQ(read(out, kAudioDevicePropertyDeviceIsAlive, alive), noErr);
    EXPECT_EQ(alive, 1u);
    EXPECT_EQ(list(out, kAudioDevicePropertyStreams).size(), 1u);

    const std::vector<AudioObjectID> processes =
        list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
    ASSERT_EQ(processes.size(), 3u);
    std::vector<int32_t> pids;
    for (AudioObjectID p : processes) {
        int32_t pid = 0;
        EXPECT_EQ(read(p, kAudioProcessPropertyPID, pid), noErr);
        pids.push_back(pid);
    }
    EXPECT_EQ(pids, (std::vector<int32_t>{100, 101, int32_t(getpid())}));
    EXPECT_EQ(text(processes[0], kAudioProcessPropertyBundleID), "us.zoom.xos");
    AudioStringRef none = nullptr;
    EXPECT_EQ(read(processes[1], kAudioProcessPropertyBundleID, none),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(none, nullptr);
}

TEST_F(SimObjects, ProcessNamesComeFromTheWorldOnly) {
    world(WORLD);
    EXPECT_EQ(nameOf(100), "zoom.us");
    EXPECT_EQ(nameOf(101), "");
    EXPECT_EQ(nameOf(getpid()), "Self");
    EXPECT_EQ(nameOf(1), "") << "pid 1 is not in the world, whatever the machine runs";
}

TEST_F(SimObjects, SizesAndStatuses) {
    SimAudioSystem& sim = world(WORLD);
    const AudioObjectID dev = sim.deviceObject("spk");
    const AudioObjectID proc = sim.processObject(100);
    const AudioObjectID tapID = tap({proc}, "T");
    struct Case {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        OSStatus status;
        uint32_t size;
    };
    const Case cases[] = {
        {kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, noErr, 4},
        {kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, noErr, 12},
        {dev, kAudioObjectPropertyName, noErr, sizeof(AudioStringRef)},
        {dev, kAudioDevicePropertyNominalSampleRate, noErr, 8},
        {dev, kAudioDevicePropertyStreams, noErr, 4},
        {proc, kAudioProcessPropertyPID, noErr, 4},
        {tapID, kAudioTapPropertyFormat, noErr, 40},
        {dev, kAudioProcessPropertyPID, kAudioHardwareUnknownPropertyError, 0},
        {proc, fourCC("zzzz"), kAudioHardwareUnknownPropertyError, 0},
        {9999, kAudioObjectPropertyName, kAudioHardwareBadObjectError, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.object) + " " + simFourCC(c.selector));
        uint32_t size = 0;
        EXPECT_EQ(sizeOf(c.object, c.selector, size), c.status);
        if (c.status == noErr) {
            EXPECT_EQ(size, c.size);
        }
        // A read with the size the query gave succeeds; a failing property fails the read too.
        unsigned char buffer[64] = {};
        uint32_t readSize = c.status == noErr ? size : 8;
        const AudioObjectPropertyAddress address = at(c.selector);
        EXPECT_EQ(AudioObjectGetPropertyData(c.object, &address, 0, nullptr, &readSize, buffer),
                  c.status);
        if (c.selector == kAudioObjectPropertyName && c.status == noErr) {
            AudioStringRef ref;
            std::memcpy(&ref, buffer, sizeof ref);
            audioStringRelease(ref);
        }
    }
    // Fixed-size values want their exact size.
    double rate = 0;
    EXPECT_EQ(read(dev, kAudioDevicePropertyNominalSampleRate, rate, 4),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(rate, 0.0);
    uint64_t wide = 0;
    EXPECT_EQ(read(proc, kAudioProcessPropertyPID, wide), kAudioHardwareBadPropertySizeError);
}

TEST_F(SimObjects, ListReadCopiesOnlyWhatFits) {
    world(WORLD);
    AudioObjectID ids[4] = {0, 0, 0xDEADBEEF, 0xDEADBEEF};
    uint32_t size = 2 * sizeof(AudioObjectID);
    const AudioObjectPropertyAddress address = at(kAudioHardwarePropertyProcessObjectList);
    ASSERT_EQ(
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids),
        noErr);
    EXPECT_EQ(size, 2 * sizeof(AudioObjectID));
    EXPECT_NE(ids[0], 0u);
    EXPECT_NE(ids[1], 0u);
    EXPECT_EQ(ids[2], 0xDEADBEEF);
    // Room for more than there is: the size says how much was written.
    AudioObjectID room[8] = {};
    size = sizeof room;
    ASSERT_EQ(
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, room),
        noErr);
    EXPECT_EQ(size, 3 * sizeof(AudioObjectID));
    EXPECT_EQ(room[3], 0u);
}

TEST_F(SimObjects, TapFormatFollowsTheWorldAtCreation) {
    struct Case {
        const char* format;
        uint32_t flags, bits, channels, bytesPerFrame;
    };
    const Case cases[] = {
        {"tap-format float", kAudioFormatFlagIsFloat, 32, 2, 8},
        {"tap-format float noninterleaved",
         kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved, 32, 2, 4},
        {"tap-format int16", 0, 16, 2, 4},
        {"tap-format int16 noninterleaved channels=1", kAudioFormatFlagIsNonInterleaved, 16, 1, 2},
        {"tap-format float channels=6", kAudioFormatFlagIsFloat, 32, 6, 24},
        {"tap-format float channels=0", kAudioFormatFlagIsFloat, 32, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        SimAudioSystem& sim =
            world(std::string("device d \"D\" rate=32000\nprocess 1 a \"A\"\n") + c.format);
        const AudioObjectID tapID = tap({sim.processObject(1)}, "T");
        AudioStreamBasicDescription f{};
        ASSERT_EQ(read(tapID, kAudioTapPropertyFormat, f), noErr);
        EXPECT_EQ(f.mSampleRate, 32000.0);
        EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ(f.mFormatFlags, c.flags);
        EXPECT_EQ(f.mBitsPerChannel, c.bits);
        EXPECT_EQ(f.mChannelsPerFrame, c.channels);
        EXPECT_EQ(f.mBytesPerFrame, c.bytesPerFrame);
        EXPECT_EQ(f.mFramesPerPacket, 1u);
    }
}

TEST_F(SimObjects, AggregateTakesItsMainDeviceRateWhateverItIs) {
    for (const char* rate : {"44100", "0", "nan", "-1", "1e9"}) {
        SCOPED_TRACE(rate);
        SimAudioSystem& sim =
            world(std::string("device d \"D\" rate=") + rate + "\nprocess 1 a \"A\"\n");
        tap({sim.processObject(1)}, "T");
        const AudioObjectID agg = aggregate("agg", "d", "T");
        ASSERT_NE(agg, 0u);
        double got = 1.0;
        ASSERT_EQ(read(agg, kAudioDevicePropertyNominalSampleRate, got), noErr);
        const double want = std::strtod(rate, nullptr);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, want);
        }
        uint32_t alive = 0;
        EXPECT_EQ(read(agg, kAudioDevicePropertyDeviceIsAlive, alive), noErr);
        EXPECT_EQ(alive, 1u);
        EXPECT_EQ(list(agg, kAudioDevicePropertyStreams).size(), 1u);
        EXPECT_EQ(text(agg, kAudioDevicePropertyDeviceUID), "agg");
        // The clock keeps going at a usable rate.
        sim.runCycles(1);
        EXPECT_EQ(sim.played().size(), SIM_CYCLE_FRAMES * 2);
    }
}

TEST_F(SimObjects, AggregateNeedsAnExistingMainDeviceAndTap) {
    SimAudioSystem& sim = world(WORLD);
    tap({sim.processObject(100)}, "T");
    struct Case {
        Dictionary description;
        OSStatus status;
    };
    Dictionary noTaps = aggregateDescription("a1", "spk", "T");
    noTaps.set(kAudioAggregateDeviceTapListKey, DictionaryValue::of(std::vector<Dictionary>{}));
    Dictionary noMain = aggregateDescription("a1", "spk", "T");
    noMain.entries.erase(noMain.entries.begin() + 2);
    const Case cases[] = {
        {aggregateDescription("a1", "nope", "T"), kAudioHardwareBadDeviceError},
        {noMain, kAudioHardwareBadDeviceError},
        {aggregateDescription("a1", "spk", "U"), kAudioHardwareIllegalOperationError},
        {noTaps, kAudioHardwareIllegalOperationError},
        {aggregateDescription("", "spk", "T"), kAudioHardwareIllegalOperationError},
        {aggregateDescription("hp", "spk", "T"), kAudioHardwareIllegalOperationError},
    };
    for (const Case& c : cases) {
        AudioObjectID id = 77;
        EXPECT_EQ(AudioHardwareCreateAggregateDevice(c.description, &id), c.status);
        EXPECT_EQ(id, 0u);
    }
    EXPECT_NE(aggregate("a1", "spk", "T"), 0u);
    EXPECT_EQ(aggregate("a1", "spk", "T"), 0u) << "UIDs are unique";
}

TEST_F(SimObjects, ObjectIDsAreNeverReused) {
    SimAudioSystem& sim = world(WORLD);
    const AudioObjectID first = tap({sim.processObject(100)}, "T1");
    ASSERT_EQ(AudioHardwareDestroyProcessTap(first), noErr);
    EXPECT_EQ(AudioHardwareDestroyProcessTap(first), kAudioHardwareBadObjectError);
    AudioStreamBasicDescription f{};
    EXPECT_EQ(read(first, kAudioTapPropertyFormat, f), kAudioHardwareBadObjectError);
    const AudioObjectID second = tap({sim.processObject(100)}, "T1");
    EXPECT_GT(second, first);
    const AudioObjectID agg = aggregate("agg", "spk", "T1");
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(agg), noErr);
    EXPECT_GT(aggregate("agg", "spk", "T1"), agg);
}

TEST_F(SimObjects, IOProcRegistrationsAreCheckedAndNumbered) {
    SimAudioSystem& sim = world(WORLD);
    tap({sim.processObject(100)}, "T");
    const AudioObjectID agg = aggregate("agg", "spk", "T");
    int calls = 0;
    AudioDeviceIOProcID a = ioProc(agg, [&](auto...) { ++calls; });
    AudioDeviceIOProcID b = ioProc(agg, [&](auto...) { ++calls; });
    EXPECT_NE(a, nullptr);
    EXPECT_NE(a, b);
    AudioDeviceIOProcID none = nullptr;
    EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(&none, 9999, nullptr, [](auto...) {}),
              kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioDeviceStart(9999, a), kAudioHardwareBadDeviceError);
    EXPECT_EQ(AudioDeviceStart(sim.deviceObject("spk"), a), kAudioHardwareIllegalOperationError);
    ASSERT_EQ(AudioDeviceStart(agg, a), noErr);
    ASSERT_EQ(AudioDeviceStart(agg, b), noErr);
    sim.runCycles(2);
    EXPECT_EQ(calls, 4);
    ASSERT_EQ(AudioDeviceDestroyIOProcID(agg, a), noErr);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(agg, a), kAudioHardwareIllegalOperationError);
    EXPECT_EQ(AudioDeviceStop(agg, a), kAudioHardwareIllegalOperationError);
    sim.runCycles(2);
    EXPECT_EQ(calls, 6);
    ASSERT_EQ(AudioHardwareDestroyAggregateDevice(agg), noErr);
    sim.runCycles(2);
    EXPECT_EQ(calls, 6) << "a destroyed aggregate device's blocks are never called again";
}

TEST_F(SimObjects, ListenersNeedAnExistingProperty) {
    world(WORLD);
    const AudioObjectPropertyAddress dOut = at(kAudioHardwarePropertyDefaultOutputDevice);
    const AudioObjectPropertyAddress bogus = at(fourCC("zzzz"));
    auto block = [](uint32_t, const AudioObjectPropertyAddress*) {};
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &dOut, nullptr, block),
              noErr);
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &bogus, nullptr, block),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(AudioObjectAddPropertyListenerBlock(9999, &dOut, nullptr, block),
              kAudioHardwareBadObjectError);
}

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "contract/BackendContract.h"
#include "platform/dispatch/Dispatch.h"

void BackendContract::SetUp() {
    world = GetParam().make();
    if (!world) GTEST_SKIP() << GetParam().name << " does not run here";
}

namespace {

AudioObjectPropertyAddress at(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

template <typename T>
OSStatus read(AudioObjectID object, AudioObjectPropertySelector selector, T& value) {
    uint32_t size = sizeof(T);
    const AudioObjectPropertyAddress address = at(selector);
    return AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
}

std::string text(AudioObjectID object, AudioObjectPropertySelector selector) {
    AudioStringRef ref = nullptr;
    if (read(object, selector, ref) != noErr) return "(unreadable)";
    std::string value = audioStringText(ref);
    audioStringRelease(ref);
    return value;
}

OSStatus sizeOf(AudioObjectID object, AudioObjectPropertySelector selector, uint32_t& size) {
    const AudioObjectPropertyAddress address = at(selector);
    return AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size);
}

AudioObjectID defaultDevice() {
    AudioObjectID device = 0;
    EXPECT_EQ(read(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice, device),
              noErr);
    return device;
}

// Waits for a condition while the audio system plays; generous, as it only runs out on failure.
bool whilePlaying(ContractWorld& world, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        world.play();
    }
    return true;
}

constexpr const char* TAP_UUID = "5B0E9C1A-7F3D-4E2B-A1C4-0D9E8F7A6B5C";
constexpr const char* DEVICE_UID = "0C4F2A9E-1B3D-4C5E-8F70-9A1B2C3D4E5F";
constexpr const char* DEVICE_NAME = "Contract takeover";

// What the IO block saw, written on the audio system's real-time thread.
struct Seen {
    std::atomic<int64_t> calls{0};
    std::atomic<float> peakIn{0.0f};
    std::atomic<uint32_t> inBuffers{0};
    std::atomic<uint32_t> outBuffers{0};
    std::atomic<uint32_t> outBytes{0};
};

// A tap of the program that mutes it, a joined device on the default output holding the tap,
// and an IO block that records what it gets and plays silence.
struct Built {
    AudioObjectID tap = 0;
    AudioObjectID device = 0;
    AudioDeviceIOProcID proc = nullptr;
    OSStatus tapStatus = noErr;
    OSStatus deviceStatus = noErr;

    Built(AudioObjectID program, Seen& seen) {
        CATapDescription description = CATapDescription::stereoMixdownOfProcesses({program});
        description.setUUID(TAP_UUID);
        description.setName(DEVICE_NAME);
        description.setPrivate(true);
        description.setMuteBehavior(CATapMutedWhenTapped);
        tapStatus = AudioHardwareCreateProcessTap(&description, &tap);
        if (tapStatus != noErr) return;

        const std::string mainUID = text(defaultDevice(), kAudioDevicePropertyDeviceUID);
        Dictionary sub;
        sub.set(kAudioSubDeviceUIDKey, DictionaryValue::of(mainUID));
        Dictionary tapEntry;
        tapEntry.set(kAudioSubTapUIDKey, DictionaryValue::of(std::string(TAP_UUID)));
        Dictionary aggregate;
        aggregate.set(kAudioAggregateDeviceNameKey, DictionaryValue::of(DEVICE_NAME))
            .set(kAudioAggregateDeviceUIDKey, DictionaryValue::of(DEVICE_UID))
            .set(kAudioAggregateDeviceMainSubDeviceKey, DictionaryValue::of(mainUID))
            .set(kAudioAggregateDeviceIsPrivateKey, DictionaryValue::of(true))
            .set(kAudioAggregateDeviceSubDeviceListKey, DictionaryValue::of(std::vector{sub}))
            .set(kAudioAggregateDeviceTapListKey, DictionaryValue::of(std::vector{tapEntry}));
        deviceStatus = AudioHardwareCreateAggregateDevice(aggregate, &device);
        if (deviceStatus != noErr) return;

        EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                      &proc, device, nullptr,
                      [&seen](const AudioTimeStamp*, const AudioBufferList* in,
                              const AudioTimeStamp*, AudioBufferList* out, const AudioTimeStamp*) {
                          seen.inBuffers.store(in->mNumberBuffers, std::memory_order_relaxed);
                          seen.outBuffers.store(out->mNumberBuffers, std::memory_order_relaxed);
                          float peak = seen.peakIn.load(std::memory_order_relaxed);
                          if (in->mNumberBuffers > 0) {
                              const AudioBuffer& tapped = in->mBuffers[in->mNumberBuffers - 1];
                              const auto* samples = static_cast<const float*>(tapped.mData);
                              for (uint32_t i = 0; i < tapped.mDataByteSize / 4; ++i)
                                  peak = std::max(peak, std::fabs(samples[i]));
                          }
                          seen.peakIn.store(peak, std::memory_order_relaxed);
                          uint32_t bytes = 0;
                          for (uint32_t b = 0; b < out->mNumberBuffers; ++b) {
                              std::fill_n(static_cast<unsigned char*>(out->mBuffers[b].mData),
                                          out->mBuffers[b].mDataByteSize, 0);
                              bytes += out->mBuffers[b].mDataByteSize;
                          }
                          seen.outBytes.store(bytes, std::memory_order_relaxed);
                          seen.calls.fetch_add(1, std::memory_order_relaxed);
                      }),
                  noErr);
    }

    ~Built() {
        if (proc) {
            EXPECT_EQ(AudioDeviceStop(device, proc), noErr);
            EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), noErr);
        }
        if (device) {
            EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), noErr);
        }
        if (tap) {
            EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), noErr);
        }
    }
};

TEST_P(BackendContract, DevicesAnswerTheirNamesAndUIDs) {
    const AudioObjectID output = defaultDevice();
    ASSERT_NE(output, 0u);
    EXPECT_NE(text(output, kAudioObjectPropertyName), "");
    EXPECT_NE(text(output, kAudioDevicePropertyDeviceUID), "");
    uint32_t size = 0;
    EXPECT_EQ(sizeOf(output, kAudioObjectPropertyName, size), noErr);
    EXPECT_EQ(size, sizeof(AudioStringRef));

    Seen seen;
    Built built(world->program(), seen);
    ASSERT_EQ(built.tapStatus, noErr);
    ASSERT_EQ(built.deviceStatus, noErr);
    EXPECT_EQ(text(built.device, kAudioObjectPropertyName), DEVICE_NAME);
    EXPECT_EQ(text(built.device, kAudioDevicePropertyDeviceUID), DEVICE_UID);
}

TEST_P(BackendContract, PropertyErrorsAreTheSame) {
    const AudioObjectID output = defaultDevice();
    Seen seen;
    Built built(world->program(), seen);
    ASSERT_EQ(built.deviceStatus, noErr);

    struct Row {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        OSStatus sizeStatus;
        OSStatus readStatus;
    };
    // A selector no object answers to.
    const AudioObjectPropertySelector nonsense = 0x7a71237a;
    const Row rows[] = {
        {"no such object", 0x7fff0000, kAudioObjectPropertyName, kAudioHardwareBadObjectError,
         kAudioHardwareBadObjectError},
        {"system, unknown", kAudioObjectSystemObject, nonsense, kAudioHardwareUnknownPropertyError,
         kAudioHardwareUnknownPropertyError},
        {"device, unknown", output, nonsense, kAudioHardwareUnknownPropertyError,
         kAudioHardwareUnknownPropertyError},
        {"process, unknown", world->program(), nonsense, kAudioHardwareUnknownPropertyError,
         kAudioHardwareUnknownPropertyError},
        {"tap, unknown", built.tap, nonsense, kAudioHardwareUnknownPropertyError,
         kAudioHardwareUnknownPropertyError},
        {"joined device, unknown", built.device, nonsense, kAudioHardwareUnknownPropertyError,
         kAudioHardwareUnknownPropertyError},
        {"tap description, written only", built.tap, kAudioTapPropertyDescription, noErr,
         kAudioHardwareIllegalOperationError},
    };
    for (const Row& row : rows) {
        uint32_t size = 0;
        EXPECT_EQ(sizeOf(row.object, row.selector, size), row.sizeStatus) << row.what;
        unsigned char buffer[256] = {};
        uint32_t room = sizeof buffer;
        const AudioObjectPropertyAddress address = at(row.selector);
        EXPECT_EQ(AudioObjectGetPropertyData(row.object, &address, 0, nullptr, &room, buffer),
                  row.readStatus)
            << row.what;
    }
    uint32_t size = 0;
    EXPECT_EQ(sizeOf(built.tap, kAudioTapPropertyDescription, size), noErr);
    EXPECT_EQ(size, sizeof(const CATapDescription*));

    double rate = 0;
    uint32_t tooSmall = sizeof(float);
    const AudioObjectPropertyAddress rateAddress = at(kAudioDevicePropertyNominalSampleRate);
    EXPECT_EQ(AudioObjectGetPropertyData(output, &rateAddress, 0, nullptr, &tooSmall, &rate),
              kAudioHardwareBadPropertySizeError);
}

TEST_P(BackendContract, ATapCarriesTheProgramToTheIOBlockAndMutesIt) {
    ASSERT_TRUE(whilePlaying(*world, [&] { return world->heard() > 0.5 * world->toneLevel(); }))
        << "the program is heard before the tap";
    Seen seen;
    Built built(world->program(), seen);
    ASSERT_NE(built.proc, nullptr);
    ASSERT_EQ(AudioDeviceStart(built.device, built.proc), noErr);

    EXPECT_TRUE(whilePlaying(*world, [&] { return seen.peakIn.load() > 0.1f; }))
        << "the tone reaches the IO block's input";
    EXPECT_TRUE(whilePlaying(*world, [&] { return world->heard() < 0.05 * world->toneLevel(); }))
        << "the program is muted and our silence plays in its place";
    EXPECT_GE(seen.inBuffers.load(), 1u);
    EXPECT_GE(seen.outBuffers.load(), 1u);
    EXPECT_GT(seen.outBytes.load(), 0u);
}

TEST_P(BackendContract, StoppedDevicesCallTheirIOBlockNoMore) {
    Seen seen;
    Built built(world->program(), seen);
    ASSERT_NE(built.proc, nullptr);
    ASSERT_EQ(AudioDeviceStart(built.device, built.proc), noErr);
    ASSERT_TRUE(whilePlaying(*world, [&] { return seen.calls.load() >= 3; }));
    ASSERT_EQ(AudioDeviceStop(built.device, built.proc), noErr);
    const int64_t calls = seen.calls.load();
    for (int i = 0; i < 5; ++i) world->play();
    EXPECT_EQ(seen.calls.load(), calls) << "stop returns only once the IO block is done with";
}

TEST_P(BackendContract, ListenersHearTheDefaultOutputChangeOnTheirQueue) {
    DispatchQueue queue("contract.listener");
    std::atomic<int> heard{0};
    std::atomic<bool> onQueue{true};
    std::thread::id queueThread;
    queue.sync([&] { queueThread = std::this_thread::get_id(); });
    const AudioObjectPropertyAddress address = at(kAudioHardwarePropertyDefaultOutputDevice);
    const AudioObjectID before = defaultDevice();
    ASSERT_EQ(AudioObjectAddPropertyListenerBlock(
                  kAudioObjectSystemObject, &address, &queue,
                  [&](uint32_t count, const AudioObjectPropertyAddress* addresses) {
                      if (std::this_thread::get_id() != queueThread) onQueue = false;
                      if (count == 1 && addresses[0].mSelector == address.mSelector) ++heard;
                  }),
              noErr);
    world->changeDefault();
    EXPECT_TRUE(whilePlaying(*world, [&] { return heard.load() >= 1; }));
    EXPECT_NE(defaultDevice(), before);
    EXPECT_TRUE(onQueue.load());
    world.reset();  // the backend and its listeners go before the queue they call
}

}  // namespace

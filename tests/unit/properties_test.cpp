// The shared property readers against a small scripted audio system: what they pass, what they
// make of failures, and lists that change size between the size query and the read.
#include "coreaudio/Properties.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "platform/audio/AudioBackend.h"

namespace {

// Answers reads from scripted values and records what it was asked.
class ScriptedBackend : public AudioBackend {
  public:
    std::map<AudioObjectPropertySelector, std::vector<unsigned char>> values;
    std::map<AudioObjectPropertySelector, std::string> texts;
    std::vector<AudioObjectID> listAtQuery;  // what the size query sees
    std::vector<AudioObjectID> listAtRead;   // what the read sees
    OSStatus sizeStatus = noErr;
    OSStatus readStatus = noErr;
    bool nullText = false;
    AudioObjectPropertyAddress lastAddress{};
    AudioObjectID lastObject = 0;
    uint32_t lastReadSize = 0;

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t* outDataSize) override {
        lastObject = object;
        lastAddress = address;
        if (sizeStatus != noErr) return sizeStatus;
        *outDataSize = uint32_t(listAtQuery.size() * sizeof(AudioObjectID));
        return noErr;
    }

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t* ioDataSize, void* outData) override {
        lastObject = object;
        lastAddress = address;
        lastReadSize = *ioDataSize;
        if (readStatus != noErr) return readStatus;
        if (auto v = values.find(address.mSelector); v != values.end()) {
            // Values shorter than the room given fill only its start, as some systems do.
            if (*ioDataSize < v->second.size()) return kAudioHardwareBadPropertySizeError;
            std::memcpy(outData, v->second.data(), v->second.size());
            return noErr;
        }
        if (auto t = texts.find(address.mSelector); t != texts.end()) {
            if (*ioDataSize != sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
            const AudioStringRef ref = nullText ? nullptr : audioStringCreate(t->second);
            std::memcpy(outData, &ref, sizeof ref);
            return noErr;
        }
        const size_t fits =
            std::min<size_t>(*ioDataSize / sizeof(AudioObjectID), listAtRead.size());
        std::memcpy(outData, listAtRead.data(), fits * sizeof(AudioObjectID));
        *ioDataSize = uint32_t(fits * sizeof(AudioObjectID));
        return noErr;
    }

    OSStatus setPropertyData(AudioObjectID, const AudioObjectPropertyAddress&, uint32_t,
                             const void*) override {
        return kAudioHardwareUnknownPropertyError;
    }
    OSStatus addPropertyListener(AudioObjectID, const AudioObjectPropertyAddress&, DispatchQueue*,
                                 AudioObjectPropertyListenerBlock) override {
        return kAudioHardwareUnknownPropertyError;
    }
    OSStatus createProcessTap(const CATapDescription&, AudioObjectID*) override {
        return kAudioHardwareUnspecifiedError;
    }
    OSStatus destroyProcessTap(AudioObjectID) override { return kAudioHardwareUnspecifiedError; }
    OSStatus createAggregateDevice(const Dictionary&, AudioObjectID*) override {
        return kAudioHardwareUnspecifiedError;
    }
    OSStatus destroyAggregateDevice(AudioObjectID) override {
        return kAudioHardwareUnspecifiedError;
    }
    OSStatus createIOProcID(AudioDeviceIOProcID*, AudioObjectID, DispatchQueue*,
                            AudioDeviceIOBlock) override {
        return kAudioHardwareUnspecifiedError;
    }
    OSStatus destroyIOProcID(AudioObjectID, AudioDeviceIOProcID) override {
        return kAudioHardwareUnspecifiedError;
    }
    OSStatus deviceStart(AudioObjectID, AudioDeviceIOProcID) override {
        return kAudioHardwareUnspecifiedError;
    }
    OSStatus deviceStop(AudioObjectID, AudioDeviceIOProcID) override {
        return kAudioHardwareUnspecifiedError;
    }
};

template <typename T>
std::vector<unsigned char> bytesOf(const T& value) {
    std::vector<unsigned char> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

class Properties : public ::testing::Test {
  protected:
    void SetUp() override {
        auto owned = std::make_unique<ScriptedBackend>();
        backend = owned.get();
        audioUseBackend(std::move(owned));
    }
    void TearDown() override { audioUseBackend(nullptr); }
    ScriptedBackend* backend = nullptr;
};

}  // namespace

TEST(PropertiesAddress, GlobalScopeAndMainElementUnlessToldOtherwise) {
    const AudioObjectPropertyAddress a = addr(kAudioDevicePropertyStreams);
    EXPECT_EQ(a.mSelector, kAudioDevicePropertyStreams);
    EXPECT_EQ(a.mScope, kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(a.mElement, kAudioObjectPropertyElementMain);
    EXPECT_EQ(addr(kAudioDevicePropertyStreams, fourCC("outp")).mScope, fourCC("outp"));
}

TEST_F(Properties, GetValueReadsExactlyItsSize) {
    backend->values[kAudioDevicePropertyNominalSampleRate] = bytesOf(44100.0);
    const std::optional<double> rate = getValue(7u, kAudioDevicePropertyNominalSampleRate, 0.0);
    ASSERT_TRUE(rate.has_value());
    EXPECT_EQ(*rate, 44100.0);
    EXPECT_EQ(backend->lastObject, 7u);
    EXPECT_EQ(backend->lastReadSize, sizeof(double));
    EXPECT_EQ(backend->lastAddress.mScope, kAudioObjectPropertyScopeGlobal);

    // A value of another size is refused by the system and comes back absent.
    EXPECT_FALSE(getValue(7u, kAudioDevicePropertyNominalSampleRate, 0.0f).has_value());
    backend->readStatus = kAudioHardwareBadObjectError;
    EXPECT_FALSE(getValue(7u, kAudioDevicePropertyNominalSampleRate, 0.0).has_value());
}

TEST_F(Properties, GetValueStartsFromTheInitialValue) {
    // A system that fills only part of the value: the rest is what the caller gave.
    struct Pair {
        uint32_t a, b;
    };
    backend->values[fourCC("pair")] = bytesOf(uint32_t(5));
    const std::optional<Pair> pair = getValue(3u, fourCC("pair"), Pair{1, 2});
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->a, 5u);
    EXPECT_EQ(pair->b, 2u);
}

TEST_F(Properties, GetStringHandsOverTheTextAndReleasesTheReference) {
    backend->texts[kAudioObjectPropertyName] = "Speakers";
    EXPECT_EQ(getString(2u, kAudioObjectPropertyName), "Speakers");
    EXPECT_EQ(backend->lastReadSize, sizeof(AudioStringRef));
    backend->texts[kAudioObjectPropertyName] = "";
    EXPECT_EQ(getString(2u, kAudioObjectPropertyName), "");
    backend->nullText = true;
    EXPECT_FALSE(getString(2u, kAudioObjectPropertyName).has_value());
    backend->readStatus = kAudioHardwareUnknownPropertyError;
    EXPECT_FALSE(getString(2u, kAudioProcessPropertyBundleID).has_value());
}

TEST_F(Properties, GetArrayCopesWithAListThatChangesBetweenQueryAndRead) {
    struct Case {
        const char* what;
        std::vector<AudioObjectID> atQuery, atRead, expected;
    };
    const Case cases[] = {
        {"unchanged", {4, 5, 6}, {4, 5, 6}, {4, 5, 6}},
        {"shrank: unfilled entries stay 0", {4, 5, 6}, {4}, {4, 0, 0}},
        {"grew: only what fits", {4, 5}, {4, 5, 6, 7}, {4, 5}},
        {"empty", {}, {4}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        backend->listAtQuery = c.atQuery;
        backend->listAtRead = c.atRead;
        EXPECT_EQ(getArray(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList),
                  c.expected);
    }
}

TEST_F(Properties, GetArrayIsEmptyWhenTheQueryOrTheReadFails) {
    backend->listAtQuery = backend->listAtRead = {4, 5};
    backend->sizeStatus = kAudioHardwareBadObjectError;
    EXPECT_TRUE(getArray(9u, kAudioDevicePropertyStreams).empty());
    backend->sizeStatus = noErr;
    backend->readStatus = kAudioHardwareUnspecifiedError;
    EXPECT_TRUE(getArray(9u, kAudioDevicePropertyStreams).empty());
}

TEST(PropertiesWithoutSystem, EverythingIsAbsent) {
    audioUseBackend(nullptr);
    EXPECT_FALSE(getValue(sys, kAudioHardwarePropertyDefaultOutputDevice, AudioObjectID(0)));
    EXPECT_FALSE(getString(2u, kAudioObjectPropertyName).has_value());
    EXPECT_TRUE(getArray(sys, kAudioHardwarePropertyProcessObjectList).empty());
}

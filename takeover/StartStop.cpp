#include <unistd.h>

#include <cmath>

#include "coreaudio/Properties.h"
#include "platform/audio/AudioBackend.h"
#include "platform/foundation/Uuid.h"
#include "takeover/Takeover.h"

namespace {

constexpr const char* NAME = "Tessiva";

Dictionary aggregateDescription(const std::string& deviceUID, const std::string& tapUUID) {
    Dictionary subdevice;
    subdevice.set(kAudioSubDeviceUIDKey, DictionaryValue::of(deviceUID));
    Dictionary tap;
    tap.set(kAudioSubTapDriftCompensationKey, DictionaryValue::of(true));
    tap.set(kAudioSubTapUIDKey, DictionaryValue::of(tapUUID));
    Dictionary description;
    description.set(kAudioAggregateDeviceNameKey, DictionaryValue::of(NAME))
        .set(kAudioAggregateDeviceUIDKey, DictionaryValue::of(newUUID()))
        .set(kAudioAggregateDeviceMainSubDeviceKey, DictionaryValue::of(deviceUID))
        .set(kAudioAggregateDeviceIsPrivateKey, DictionaryValue::of(true))
        .set(kAudioAggregateDeviceIsStackedKey, DictionaryValue::of(false))
        .set(kAudioAggregateDeviceTapAutoStartKey, DictionaryValue::of(true))
        .set(kAudioAggregateDeviceSubDeviceListKey,
             DictionaryValue::of(std::vector<Dictionary>{subdevice}))
        .set(kAudioAggregateDeviceTapListKey, DictionaryValue::of(std::vector<Dictionary>{tap}));
    return description;
}

// The new device needs a moment before it runs: up to 20 polls 100 ms apart for it to say it is
// alive and has streams, then 200 ms more in every case.
void waitUntilReady(AudioObjectID device) {
    for (int poll = 0; poll < 20; ++poll) {
        const uint32_t alive =
            getValue<uint32_t>(device, kAudioDevicePropertyDeviceIsAlive, 0).value_or(0);
        if (alive != 0 && !getArray(device, kAudioDevicePropertyStreams).empty()) break;
        usleep(100 * 1000);
    }
    usleep(200 * 1000);
}

}  // namespace

std::string Takeover::code(OSStatus status) {
    const uint32_t bits = uint32_t(status);
    const char bytes[4] = {char(bits >> 24), char(bits >> 16), char(bits >> 8), char(bits)};
    for (char b : bytes)
        if (static_cast<unsigned char>(b) < 0x20 || static_cast<unsigned char>(b) > 0x7E)
            return std::to_string(status);
    return "'" + std::string(bytes, 4) + "'";
}

Takeover::Outcome Takeover::start(const std::vector<Proc>& procs) {
    std::vector<AudioObjectID> processes;
    for (const Proc& p : procs) processes.push_back(p.obj);

    // Lives on this frame, so it is released on every path.
    CATapDescription description = CATapDescription::stereoMixdownOfProcesses(processes);
    description.setUUID(newUUID());
    description.setName(NAME);
    description.setPrivate(true);
    description.setMuteBehavior(CATapMutedWhenTapped);

    AudioObjectID newTap = 0;
    OSStatus status = AudioHardwareCreateProcessTap(&description, &newTap);
    if (status != noErr) {
        if (status == NOT_ALLOWED) return Outcome::notAllowed();
        return Outcome::failed("tap " + code(status));
    }
    tapID = newTap;

    AudioStreamBasicDescription format{};
    if (auto read = getValue(tapID, kAudioTapPropertyFormat, format)) {
        const bool nonInterleaved = read->mFormatFlags & kAudioFormatFlagIsNonInterleaved;
        tapBufs.store(nonInterleaved ? std::max<int64_t>(read->mChannelsPerFrame, 1) : 1);
        floatOK = read->mBitsPerChannel == 32 && (read->mFormatFlags & kAudioFormatFlagIsFloat);
    }
    if (!floatOK) {
        stop();
        return Outcome::failed("the tap's sound is not 32 bit float");
    }

    const AudioObjectID device =
        getValue<AudioObjectID>(sys, kAudioHardwarePropertyDefaultOutputDevice, 0).value_or(0);
    const std::optional<std::string> deviceUID = getString(device, kAudioDevicePropertyDeviceUID);
    if (!deviceUID) {
        stop();
        return Outcome::failed("no output device");
    }

    AudioObjectID newDevice = 0;
    status = AudioHardwareCreateAggregateDevice(
        aggregateDescription(*deviceUID, description.UUID()), &newDevice);
    if (status != noErr) {
        stop();
        return Outcome::failed("joined device " + code(status));
    }
    aggID = newDevice;

    waitUntilReady(aggID);

    double rate = 48000.0;
    if (auto read = getValue<double>(aggID, kAudioDevicePropertyNominalSampleRate, 0.0))
        rate = (*read >= 8000.0) ? *read : 8000.0;  // NaN fails the test too
    step.store(float(1.0 / (rate * 0.03)));
    sampleRate.store(float(rate));
    fade(target.load());
    callbacks.store(0);

    // The block refers to this takeover without owning it: the one takeover lives for the whole
    // process, and stop removes the block before anything else goes.
    Takeover* self = this;
    status = AudioDeviceCreateIOProcIDWithBlock(
        &procID, aggID, queue.get(),
        [self](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
               AudioBufferList* output, const AudioTimeStamp*) { self->render(input, output); });
    if (status != noErr || procID == nullptr) {
        stop();
        return Outcome::failed("callback " + code(status));
    }

    status = AudioDeviceStart(aggID, procID);
    if (status != noErr) {
        stop();
        if (status == NOT_ALLOWED) return Outcome::notAllowed();
        return Outcome::failed("start " + code(status));
    }

    const CATapDescription* reference = &description;
    const AudioObjectPropertyAddress tapDescription = addr(kAudioTapPropertyDescription);
    status = AudioObjectSetPropertyData(tapID, &tapDescription, 0, nullptr, sizeof(reference),
                                        &reference);
    if (status == NOT_ALLOWED) {
        stop();
        return Outcome::notAllowed();
    }
    return Outcome::ok();
}

void Takeover::stop() {
    if (aggID != 0) {
        if (procID != nullptr) {
            // Where the audio system keeps passing the programs through for a moment, they go on
            // at the gain they had; where it does not, the answer says so and nothing follows.
            const float gain = cur.load();
            const AudioObjectPropertyAddress handOff =
                addr(kAudioAggregateDevicePropertyHandOffGain);
            AudioObjectSetPropertyData(aggID, &handOff, 0, nullptr, sizeof(gain), &gain);
            AudioDeviceStop(aggID, procID);
            AudioDeviceDestroyIOProcID(aggID, procID);
        }
        AudioHardwareDestroyAggregateDevice(aggID);
    }
    if (tapID != 0) AudioHardwareDestroyProcessTap(tapID);
    tapID = 0;
    aggID = 0;
    procID = nullptr;
}

bool Takeover::flowing() const {
    if (aggID == 0) return false;
    return audioSoundFlows(aggID);
}

#include "takeover/Takeover.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "coreaudio/Properties.h"
#include "platform/audio/AudioBackend.h"
#include "platform/foundation/Uuid.h"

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

using Outcome = Takeover::Outcome;

// Makes the process tap and reads its sample format; on failure nothing stays built.
Outcome makeTap(Takeover& t, const CATapDescription& description) {
    AudioObjectID newTap = 0;
    const OSStatus status = AudioHardwareCreateProcessTap(&description, &newTap);
    if (status != noErr) {
        if (status == NOT_ALLOWED) return Outcome::notAllowed();
        return Outcome::failed("tap " + Takeover::code(status));
    }
    t.tapID = newTap;

    AudioStreamBasicDescription format{};
    if (auto read = getValue(t.tapID, kAudioTapPropertyFormat, format)) {
        const bool nonInterleaved = read->mFormatFlags & kAudioFormatFlagIsNonInterleaved;
        t.tapBufs.store(nonInterleaved ? std::max<int64_t>(read->mChannelsPerFrame, 1) : 1);
        t.floatOK = read->mBitsPerChannel == 32 && (read->mFormatFlags & kAudioFormatFlagIsFloat);
    }
    if (!t.floatOK) {
        t.stop();
        return Outcome::failed("the tap's sound is not 32 bit float");
    }
    return Outcome::ok();
}

// Joins the tap and the default output device in an aggregate device, and waits until it runs;
// on failure nothing stays built.
Outcome joinDevice(Takeover& t, const std::string& tapUUID) {
    const AudioObjectID device =
        getValue<AudioObjectID>(sys, kAudioHardwarePropertyDefaultOutputDevice, 0).value_or(0);
    const std::optional<std::string> deviceUID = getString(device, kAudioDevicePropertyDeviceUID);
    if (!deviceUID) {
        t.stop();
        return Outcome::failed("no output device");
    }

    AudioObjectID newDevice = 0;
    const OSStatus status =
        AudioHardwareCreateAggregateDevice(aggregateDescription(*deviceUID, tapUUID), &newDevice);
    if (status != noErr) {
        t.stop();
        return Outcome::failed("joined device " + Takeover::code(status));
    }
    t.aggID = newDevice;

    waitUntilReady(t.aggID);
    return Outcome::ok();
}

// The ramp steps for the joined device's rate, and the meters from zero.
void useDeviceRate(Takeover& t) {
    double rate = 48000.0;
    if (auto read = getValue<double>(t.aggID, kAudioDevicePropertyNominalSampleRate, 0.0))
        rate = (*read >= 8000.0) ? *read : 8000.0;  // NaN fails the test too
    t.step.store(float(1.0 / (rate * 0.03)));
    t.sampleRate.store(float(rate));
    t.fade(t.target.load());
    t.callbacks.store(0);
}

// Registers the IO block on the joined device and starts it; on failure nothing stays built.
Outcome startIOBlock(Takeover& t) {
    // The block refers to the takeover without owning it: the one takeover lives for the whole
    // process, and stop removes the block before anything else goes.
    Takeover* self = &t;
    OSStatus status = AudioDeviceCreateIOProcIDWithBlock(
        &t.procID, t.aggID, t.queue.get(),
        [self](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
               AudioBufferList* output, const AudioTimeStamp*) { self->render(input, output); });
    if (status != noErr || t.procID == nullptr) {
        t.stop();
        return Outcome::failed("callback " + Takeover::code(status));
    }

    status = AudioDeviceStart(t.aggID, t.procID);
    if (status != noErr) {
        t.stop();
        if (status == NOT_ALLOWED) return Outcome::notAllowed();
        return Outcome::failed("start " + Takeover::code(status));
    }
    return Outcome::ok();
}

}  // namespace

Takeover::Takeover()
    : queue(std::make_unique<DispatchQueue>("mullwick.io", QualityOfService::userInteractive)) {}

void Takeover::fade(float level) {
    float v = std::isnan(level) ? 1.0f : std::min(level, 1.0f);
    // <= also turns -0 into 0, which the status line would print as "-0.00".
    if (v <= 0.0f) v = 0.0f;
    if (v < 1.0f) lastLevel.store(v);
    const float distance = std::max(1.0f - lastLevel.load(), 0.05f);
    const float rate = sampleRate.load();
    stepDown.store(distance / rate);
    stepUp.store(distance / (rate * 1.5f));
    target.store(v);
}

void Takeover::riseToFull() {
    // No order between the two is relied on: a cycle that sees the new target with the old step
    // merely rises at the slow slope for that cycle.
    stepUp.store(step.load());
    target.store(1.0f);
}

void Takeover::settleAtFull() { cur.store(1.0f); }

void Takeover::restartMeters() {
    peakIn.store(0.0f);
    peakOut.store(0.0f);
    lowest.store(cur.load());
}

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

    Outcome outcome = makeTap(*this, description);
    if (outcome.kind == Outcome::Kind::ok) outcome = joinDevice(*this, description.UUID());
    if (outcome.kind != Outcome::Kind::ok) return outcome;
    useDeviceRate(*this);
    outcome = startIOBlock(*this);
    if (outcome.kind != Outcome::Kind::ok) return outcome;

    const CATapDescription* reference = &description;
    const AudioObjectPropertyAddress tapDescription = addr(kAudioTapPropertyDescription);
    const OSStatus status = AudioObjectSetPropertyData(tapID, &tapDescription, 0, nullptr,
                                                       sizeof(reference), &reference);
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

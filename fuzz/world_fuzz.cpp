// The simulator's world-file parser fed arbitrary text. A fault names the source and a line that
// exists; a world that parses is built, its timed statements are applied and it plays a few IO
// cycles, with an IO block on an aggregate device over a tap of every process, so that whatever
// the parser lets through is something the simulator can run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/audio/sim/SimAudioSystem.h"

namespace {

void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

// The first device's UID and every process object, read through the audio layer's surface.
void buildATakeover(SimAudioSystem& sim, const SimWorld& world) {
    std::string mainUID;
    for (const SimStatement& s : world.initial)
        if (s.kind == SimStatement::Kind::device && mainUID.empty()) mainUID = s.uid;
    std::vector<AudioObjectID> processes;
    for (const SimStatement& s : world.initial)
        if (s.kind == SimStatement::Kind::process)
            if (const AudioObjectID id = sim.processObject(s.pid)) processes.push_back(id);

    CATapDescription description = CATapDescription::stereoMixdownOfProcesses(processes);
    description.setUUID("fuzz-tap");
    description.setMuteBehavior(CATapMutedWhenTapped);
    AudioObjectID tap = 0;
    if (AudioHardwareCreateProcessTap(&description, &tap) != noErr) return;

    Dictionary sub;
    sub.set(kAudioSubDeviceUIDKey, DictionaryValue::of(mainUID));
    Dictionary tapEntry;
    tapEntry.set(kAudioSubTapUIDKey, DictionaryValue::of(std::string("fuzz-tap")));
    Dictionary aggregate;
    aggregate.set(kAudioAggregateDeviceUIDKey, DictionaryValue::of(std::string("fuzz-agg")))
        .set(kAudioAggregateDeviceMainSubDeviceKey, DictionaryValue::of(mainUID))
        .set(kAudioAggregateDeviceSubDeviceListKey, DictionaryValue::of(std::vector{sub}))
        .set(kAudioAggregateDeviceTapListKey, DictionaryValue::of(std::vector{tapEntry}));
    AudioObjectID device = 0;
    AudioDeviceIOProcID proc = nullptr;
    if (AudioHardwareCreateAggregateDevice(aggregate, &device) == noErr) {
        // Touches every sample of every buffer it is given, so a buffer smaller than it says
        // shows at once.
        AudioDeviceCreateIOProcIDWithBlock(
            &proc, device, nullptr,
            [](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
               AudioBufferList* out, const AudioTimeStamp*) {
                float sum = 0.0f;
                for (uint32_t b = 0; b < in->mNumberBuffers; ++b) {
                    const auto* bytes = static_cast<const unsigned char*>(in->mBuffers[b].mData);
                    for (uint32_t i = 0; bytes && i < in->mBuffers[b].mDataByteSize; ++i)
                        sum += float(bytes[i]);
                }
                for (uint32_t b = 0; b < out->mNumberBuffers; ++b) {
                    auto* samples = static_cast<float*>(out->mBuffers[b].mData);
                    for (uint32_t i = 0; samples && i < out->mBuffers[b].mDataByteSize / 4; ++i)
                        samples[i] = sum > 0.0f ? 0.5f : 0.0f;
                }
            });
        AudioDeviceStart(device, proc);
    }
    sim.runCycles(2);
    if (device != 0) {
        AudioDeviceStop(device, proc);
        AudioDeviceDestroyIOProcID(device, proc);
        AudioHardwareDestroyAggregateDevice(device);
    }
    AudioHardwareDestroyProcessTap(tap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    SimWorld world;
    std::string error;
    if (!parseSimWorld(text, "fuzz", world, error)) {
        const size_t lines = size_t(std::count(text.begin(), text.end(), '\n')) + 1;
        const std::string prefix = "fuzz:";
        size_t end = prefix.size();
        while (end < error.size() && error[end] >= '0' && error[end] <= '9') ++end;
        if (error.rfind(prefix, 0) != 0 || end == prefix.size() || error.compare(end, 2, ": ") != 0)
            fail("a fault without its place", error);
        const unsigned long line = std::stoul(error.substr(prefix.size(), end - prefix.size()));
        if (line < 1 || line > lines) fail("a fault on a line that is not there", error);
        return 0;
    }

    std::unique_ptr<SimAudioSystem> sim = SimAudioSystem::create(text, "fuzz", {}, error);
    if (!sim) fail("parsed but not built", error);
    SimAudioSystem& ref = *sim;
    audioUseBackend(std::move(sim));
    ref.runCycles(1);
    buildATakeover(ref, world);
    ref.advanceClock(1e300);
    ref.runCycles(1);
    audioUseBackend(nullptr);
    return 0;
}

// The cost of one simulated IO cycle: the demo world's tones, and the same world with a tap, an
// aggregate device and an IO block that copies the tap to the output.
#include <benchmark/benchmark.h>

#include "platform/audio/sim/SimAudioSystem.h"
#include "platform/audio/sim/SimWorld.h"

namespace {

void BM_SimCycleTonesOnly(benchmark::State& state) {
    SimAudioSystem sim(simDemoWorld());
    for (auto _ : state) sim.runCycles(1);
    state.SetItemsProcessed(state.iterations() * SIM_CYCLE_FRAMES);
}
BENCHMARK(BM_SimCycleTonesOnly);

void BM_SimCycleWithTakeover(benchmark::State& state) {
    SimAudioSystem sim(simDemoWorld());
    CATapDescription description = CATapDescription::stereoMixdownOfProcesses(
        {sim.processObject(4101), sim.processObject(4102)});
    description.setUUID("BENCH-TAP");
    description.setMuteBehavior(CATapMutedWhenTapped);
    AudioObjectID tap = 0;
    sim.createProcessTap(description, &tap);
    Dictionary tapEntry;
    tapEntry.set(kAudioSubTapUIDKey, DictionaryValue::of("BENCH-TAP"));
    Dictionary aggregate;
    aggregate.set(kAudioAggregateDeviceUIDKey, DictionaryValue::of("bench-agg"));
    aggregate.set(kAudioAggregateDeviceMainSubDeviceKey, DictionaryValue::of("sim-speakers"));
    aggregate.set(kAudioAggregateDeviceTapListKey,
                  DictionaryValue::of(std::vector<Dictionary>{tapEntry}));
    AudioObjectID device = 0;
    sim.createAggregateDevice(aggregate, &device);
    AudioDeviceIOProcID proc = nullptr;
    sim.createIOProcID(&proc, device, nullptr,
                       [](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                          AudioBufferList* out, const AudioTimeStamp*) {
                           const auto* src = static_cast<const float*>(in->mBuffers[0].mData);
                           auto* dst = static_cast<float*>(out->mBuffers[0].mData);
                           for (uint32_t i = 0; i < out->mBuffers[0].mDataByteSize / 4; ++i)
                               dst[i] = 0.5f * src[i];
                       });
    sim.deviceStart(device, proc);
    for (auto _ : state) sim.runCycles(1);
    state.SetItemsProcessed(state.iterations() * SIM_CYCLE_FRAMES);
}
BENCHMARK(BM_SimCycleWithTakeover);

}  // namespace

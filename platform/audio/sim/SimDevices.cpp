#include "platform/audio/sim/SimDevices.h"

#include <algorithm>

#include "platform/foundation/Uuid.h"

namespace {

std::string joinedIDs(const std::vector<AudioObjectID>& ids) {
    std::string text;
    for (size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + std::to_string(ids[i]);
    return text;
}

uintptr_t procNumber(AudioDeviceIOProcID procID) { return reinterpret_cast<uintptr_t>(procID); }

std::string deviceCall(const char* operation, AudioObjectID device, AudioDeviceIOProcID procID,
                       OSStatus status) {
    return std::string(operation) + " device=" + std::to_string(device) +
           " proc=" + std::to_string(procNumber(procID)) + " -> " + std::to_string(status);
}

// The tap UUIDs an aggregate-device description names, in order.
std::vector<std::string> tapUUIDs(const Dictionary& description) {
    std::vector<std::string> uuids;
    const DictionaryValue* taps = description.find(kAudioAggregateDeviceTapListKey);
    if (taps && taps->kind == DictionaryValue::Kind::list)
        for (const Dictionary& tap : taps->list) uuids.push_back(tap.textAt(kAudioSubTapUIDKey));
    return uuids;
}

SimIOProc* findIOProc(SimState& state, AudioObjectID device, AudioDeviceIOProcID procID)
    REQUIRES(state.mutex) {
    for (auto& proc : state.ioProcs)
        if (proc->device == device && proc->number == procNumber(procID)) return proc.get();
    return nullptr;
}

// Starts or stops an IO block, or with a null procID the device itself.
OSStatus setRunning(SimState& state, AudioObjectID device, AudioDeviceIOProcID procID, bool run)
    REQUIRES(state.mutex) {
    const SimOperation operation = run ? SimOperation::deviceStart : SimOperation::deviceStop;
    OSStatus status = noErr;
    SimAggregate* aggregate = state.findAggregate(device);
    SimIOProc* proc = findIOProc(state, device, procID);
    if (state.injected(operation, 0, status)) {
    } else if (!aggregate && !state.findDevice(device)) {
        status = kAudioHardwareBadDeviceError;
    } else if (procID && !proc) {
        status = kAudioHardwareIllegalOperationError;
    } else if (run && state.denyCapture && aggregate && !aggregate->taps.empty()) {
        status = kAudioDevicePermissionsError;
    } else if (proc) {
        proc->running = run;
    } else if (aggregate) {
        aggregate->hardwareRunning = run;
    }
    state.trace(deviceCall(simOperationName(operation), device, procID, status));
    return status;
}

}  // namespace

OSStatus simCreateProcessTap(SimState& state, const CATapDescription& description,
                             AudioObjectID* outTapID) {
    OSStatus status = noErr;
    AudioObjectID id = 0;
    const std::string uuid = description.UUID().empty() ? newUUID() : description.UUID();
    if (!state.injected(SimOperation::createProcessTap, 0, status)) {
        const bool taken = std::any_of(state.taps.begin(), state.taps.end(),
                                       [&](const SimTap& t) { return t.uuid == uuid; });
        if (state.denyCapture) {
            status = kAudioDevicePermissionsError;
        } else if (taken) {
            status = kAudioHardwareIllegalOperationError;
        } else {
            SimTap tap;
            tap.id = id = state.nextObject++;
            tap.uuid = uuid;
            tap.description = description;
            tap.description.setUUID(uuid);
            tap.format = state.tapFormat;
            tap.rate = state.defaultRate();
            tap.mix.assign(SIM_CYCLE_FRAMES, 0.0f);
            state.taps.push_back(std::move(tap));
        }
    }
    *outTapID = id;
    state.trace("AudioHardwareCreateProcessTap processes=" + joinedIDs(description.processes()) +
                " uuid=" + uuid + " id=" + std::to_string(id) + " -> " + std::to_string(status));
    return status;
}

OSStatus simDestroyProcessTap(SimState& state, AudioObjectID tap) {
    OSStatus status = noErr;
    if (!state.injected(SimOperation::destroyProcessTap, 0, status)) {
        auto it = std::find_if(state.taps.begin(), state.taps.end(),
                               [&](const SimTap& t) { return t.id == tap; });
        if (it == state.taps.end())
            status = kAudioHardwareBadObjectError;
        else
            state.taps.erase(it);
    }
    state.trace("AudioHardwareDestroyProcessTap id=" + std::to_string(tap) + " -> " +
                std::to_string(status));
    return status;
}

OSStatus simCreateAggregateDevice(SimState& state, const Dictionary& description,
                                  AudioObjectID* outDeviceID) {
    OSStatus status = noErr;
    AudioObjectID id = 0;
    const std::string uid = description.textAt(kAudioAggregateDeviceUIDKey);
    const std::string mainUID = description.textAt(kAudioAggregateDeviceMainSubDeviceKey);
    const std::vector<std::string> uuids = tapUUIDs(description);
    if (!state.injected(SimOperation::createAggregateDevice, 0, status)) {
        const SimDevice* main = state.findDeviceByUID(mainUID);
        std::vector<SimHeldTap> held;
        for (const std::string& uuid : uuids)
            for (const SimTap& t : state.taps)
                if (t.uuid == uuid) held.push_back(SimHeldTap{t.id, t.format});
        const bool uidTaken = state.findDeviceByUID(uid) ||
                              std::any_of(state.aggregates.begin(), state.aggregates.end(),
                                          [&](const SimAggregate& a) { return a.uid == uid; });
        if (!main) {
            status = kAudioHardwareBadDeviceError;
        } else if (uuids.empty() || held.size() != uuids.size()) {
            status = kAudioHardwareIllegalOperationError;
        } else if (uid.empty() || uidTaken) {
            status = kAudioHardwareIllegalOperationError;
        } else {
            SimAggregate a;
            a.id = id = state.nextObject++;
            a.stream = state.nextObject++;
            a.uid = uid;
            a.name = description.textAt(kAudioAggregateDeviceNameKey);
            a.mainUID = mainUID;
            a.rate = main->rate;
            a.channels = main->channels;
            a.interleaved = main->interleaved;
            a.taps = std::move(held);
            state.aggregates.push_back(std::move(a));
        }
    }
    *outDeviceID = id;
    std::string tapList;
    for (size_t i = 0; i < uuids.size(); ++i) tapList += (i ? "," : "") + uuids[i];
    state.trace("AudioHardwareCreateAggregateDevice uid=" + uid + " main=" + mainUID +
                " tap=" + tapList + " id=" + std::to_string(id) + " -> " + std::to_string(status));
    return status;
}

OSStatus simDestroyAggregateDevice(SimState& state, AudioObjectID device) {
    OSStatus status = noErr;
    if (!state.injected(SimOperation::destroyAggregateDevice, 0, status)) {
        auto it = std::find_if(state.aggregates.begin(), state.aggregates.end(),
                               [&](const SimAggregate& a) { return a.id == device; });
        if (it == state.aggregates.end()) {
            status = kAudioHardwareBadDeviceError;
        } else {
            for (size_t i = state.ioProcs.size(); i-- > 0;)
                if (state.ioProcs[i]->device == device) state.dropIOProc(i);
            state.aggregates.erase(it);
        }
    }
    state.trace("AudioHardwareDestroyAggregateDevice id=" + std::to_string(device) + " -> " +
                std::to_string(status));
    return status;
}

OSStatus simCreateIOProcID(SimState& state, AudioDeviceIOProcID* outProcID, AudioObjectID device,
                           DispatchQueue* queue, AudioDeviceIOBlock block) {
    OSStatus status = noErr;
    AudioDeviceIOProcID procID = nullptr;
    const SimAggregate* aggregate = state.findAggregate(device);
    const SimDevice* output = state.findDevice(device);
    if (state.injected(SimOperation::createIOProcID, 0, status)) {
    } else if (!aggregate && !output) {
        status = kAudioHardwareBadDeviceError;
    } else if (state.nullIOProc) {
        state.dropped.push_back(std::move(block));
    } else {
        auto proc = std::make_unique<SimIOProc>();
        proc->number = state.nextIOProc++;
        proc->device = device;
        proc->queue = queue;
        proc->block = std::move(block);
        uint32_t inputBuffers = 0;
        if (aggregate) {
            for (const SimHeldTap& held : aggregate->taps) {
                SimTapInput in;
                in.tap = held.tap;
                in.format = held.format;
                in.firstBuffer = inputBuffers;
                const size_t samples = size_t(held.format.channels) * SIM_CYCLE_FRAMES;
                if (held.format.isFloat)
                    in.floats.assign(samples, 0.0f);
                else
                    in.shorts.assign(samples, 0);
                inputBuffers += held.format.interleaved ? 1 : held.format.channels;
                proc->inputs.push_back(std::move(in));
            }
        }
        proc->input = std::make_unique<AudioBufferListStorage>(inputBuffers);
        proc->outChannels = aggregate ? aggregate->channels : output->channels;
        proc->outInterleaved = aggregate ? aggregate->interleaved : output->interleaved;
        proc->out.assign(size_t(proc->outChannels) * SIM_CYCLE_FRAMES, 0.0f);
        proc->output =
            std::make_unique<AudioBufferListStorage>(proc->outInterleaved ? 1 : proc->outChannels);
        procID = reinterpret_cast<AudioDeviceIOProcID>(uintptr_t(proc->number));
        state.ioProcs.push_back(std::move(proc));
    }
    *outProcID = procID;
    state.trace(deviceCall("AudioDeviceCreateIOProcIDWithBlock", device, procID, status));
    return status;
}

OSStatus simDestroyIOProcID(SimState& state, AudioObjectID device, AudioDeviceIOProcID procID) {
    OSStatus status = noErr;
    if (state.injected(SimOperation::destroyIOProcID, 0, status)) {
    } else if (!state.findAggregate(device) && !state.findDevice(device)) {
        status = kAudioHardwareBadDeviceError;
    } else if (!findIOProc(state, device, procID)) {
        status = kAudioHardwareIllegalOperationError;
    } else {
        for (size_t i = 0; i < state.ioProcs.size(); ++i)
            if (state.ioProcs[i]->device == device &&
                state.ioProcs[i]->number == procNumber(procID))
                state.dropIOProc(i);
    }
    state.trace(deviceCall("AudioDeviceDestroyIOProcID", device, procID, status));
    return status;
}

OSStatus simDeviceStart(SimState& state, AudioObjectID device, AudioDeviceIOProcID procID) {
    return setRunning(state, device, procID, true);
}

OSStatus simDeviceStop(SimState& state, AudioObjectID device, AudioDeviceIOProcID procID) {
    return setRunning(state, device, procID, false);
}

// Taps, aggregate devices and IO blocks: making them, starting and stopping, taking them down.
#include <algorithm>

#include "platform/audio/sim/SimAudioSystem.h"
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

}  // namespace

OSStatus SimAudioSystem::createProcessTap(const CATapDescription& description,
                                          AudioObjectID* outTapID) {
    return locked([&]() REQUIRES(mutex_) {
        OSStatus status = noErr;
        AudioObjectID id = 0;
        const std::string uuid = description.UUID().empty() ? newUUID() : description.UUID();
        if (!injected(SimOperation::createProcessTap, 0, status)) {
            const bool taken = std::any_of(taps_.begin(), taps_.end(),
                                           [&](const SimTap& t) { return t.uuid == uuid; });
            if (denyCapture_) {
                status = kAudioDevicePermissionsError;
            } else if (taken) {
                status = kAudioHardwareIllegalOperationError;
            } else {
                SimTap tap;
                tap.id = id = nextObject_++;
                tap.uuid = uuid;
                tap.description = description;
                tap.description.setUUID(uuid);
                tap.format = tapFormat_;
                tap.rate = defaultRate();
                tap.mix.assign(SIM_CYCLE_FRAMES, 0.0f);
                taps_.push_back(std::move(tap));
            }
        }
        *outTapID = id;
        trace("AudioHardwareCreateProcessTap processes=" + joinedIDs(description.processes()) +
              " uuid=" + uuid + " id=" + std::to_string(id) + " -> " + std::to_string(status));
        return status;
    });
}

OSStatus SimAudioSystem::destroyProcessTap(AudioObjectID tap) {
    return locked([&]() REQUIRES(mutex_) {
        OSStatus status = noErr;
        if (!injected(SimOperation::destroyProcessTap, 0, status)) {
            // An aggregate device still holding the tap reads silence from then on.
            auto it = std::find_if(taps_.begin(), taps_.end(),
                                   [&](const SimTap& t) { return t.id == tap; });
            if (it == taps_.end())
                status = kAudioHardwareBadObjectError;
            else
                taps_.erase(it);
        }
        trace("AudioHardwareDestroyProcessTap id=" + std::to_string(tap) + " -> " +
              std::to_string(status));
        return status;
    });
}

OSStatus SimAudioSystem::createAggregateDevice(const Dictionary& description,
                                               AudioObjectID* outDeviceID) {
    return locked([&]() REQUIRES(mutex_) {
        OSStatus status = noErr;
        AudioObjectID id = 0;
        const std::string uid = description.textAt(kAudioAggregateDeviceUIDKey);
        const std::string mainUID = description.textAt(kAudioAggregateDeviceMainSubDeviceKey);
        const std::vector<std::string> uuids = tapUUIDs(description);
        if (!injected(SimOperation::createAggregateDevice, 0, status)) {
            const SimDevice* main = findDeviceByUID(mainUID);
            std::vector<SimHeldTap> held;
            for (const std::string& uuid : uuids)
                for (const SimTap& t : taps_)
                    if (t.uuid == uuid) held.push_back(SimHeldTap{t.id, t.format});
            const bool uidTaken = findDeviceByUID(uid) ||
                                  std::any_of(aggregates_.begin(), aggregates_.end(),
                                              [&](const SimAggregate& a) { return a.uid == uid; });
            if (!main) {
                status = kAudioHardwareBadDeviceError;
            } else if (uuids.empty() || held.size() != uuids.size()) {
                status = kAudioHardwareIllegalOperationError;
            } else if (uid.empty() || uidTaken) {
                status = kAudioHardwareIllegalOperationError;
            } else {
                SimAggregate a;
                a.id = id = nextObject_++;
                a.stream = nextObject_++;
                a.uid = uid;
                a.name = description.textAt(kAudioAggregateDeviceNameKey);
                a.mainUID = mainUID;
                a.rate = main->rate;
                a.channels = main->channels;
                a.interleaved = main->interleaved;
                a.taps = std::move(held);
                aggregates_.push_back(std::move(a));
            }
        }
        *outDeviceID = id;
        std::string tapList;
        for (size_t i = 0; i < uuids.size(); ++i) tapList += (i ? "," : "") + uuids[i];
        trace("AudioHardwareCreateAggregateDevice uid=" + uid + " main=" + mainUID +
              " tap=" + tapList + " id=" + std::to_string(id) + " -> " + std::to_string(status));
        return status;
    });
}

OSStatus SimAudioSystem::destroyAggregateDevice(AudioObjectID device) {
    return locked([&]() REQUIRES(mutex_) {
        OSStatus status = noErr;
        if (!injected(SimOperation::destroyAggregateDevice, 0, status)) {
            auto it = std::find_if(aggregates_.begin(), aggregates_.end(),
                                   [&](const SimAggregate& a) { return a.id == device; });
            if (it == aggregates_.end()) {
                status = kAudioHardwareBadDeviceError;
            } else {
                for (size_t i = ioProcs_.size(); i-- > 0;)
                    if (ioProcs_[i]->device == device) dropIOProc(i);
                aggregates_.erase(it);
            }
        }
        trace("AudioHardwareDestroyAggregateDevice id=" + std::to_string(device) + " -> " +
              std::to_string(status));
        return status;
    });
}

OSStatus SimAudioSystem::createIOProcID(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                        DispatchQueue* queue, AudioDeviceIOBlock block) {
    return locked([&]() REQUIRES(mutex_) {
        OSStatus status = noErr;
        AudioDeviceIOProcID procID = nullptr;
        const SimAggregate* aggregate = findAggregate(device);
        const SimDevice* output = findDevice(device);
        if (injected(SimOperation::createIOProcID, 0, status)) {
        } else if (!aggregate && !output) {
            status = kAudioHardwareBadDeviceError;
        } else if (nullIOProc_) {
            dropped_.push_back(std::move(block));
        } else {
            auto proc = std::make_unique<SimIOProc>();
            proc->number = nextIOProc_++;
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
            proc->output = std::make_unique<AudioBufferListStorage>(
                proc->outInterleaved ? 1 : proc->outChannels);
            procID = reinterpret_cast<AudioDeviceIOProcID>(uintptr_t(proc->number));
            ioProcs_.push_back(std::move(proc));
        }
        *outProcID = procID;
        trace(deviceCall("AudioDeviceCreateIOProcIDWithBlock", device, procID, status));
        return status;
    });
}

SimIOProc* SimAudioSystem::findIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    for (auto& proc : ioProcs_)
        if (proc->device == device && proc->number == procNumber(procID)) return proc.get();
    return nullptr;
}

OSStatus SimAudioSystem::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    return locked([&]() REQUIRES(mutex_) {
        OSStatus status = noErr;
        if (injected(SimOperation::destroyIOProcID, 0, status)) {
        } else if (!findAggregate(device) && !findDevice(device)) {
            status = kAudioHardwareBadDeviceError;
        } else if (!findIOProc(device, procID)) {
            status = kAudioHardwareIllegalOperationError;
        } else {
            for (size_t i = 0; i < ioProcs_.size(); ++i)
                if (ioProcs_[i]->device == device && ioProcs_[i]->number == procNumber(procID))
                    dropIOProc(i);
        }
        trace(deviceCall("AudioDeviceDestroyIOProcID", device, procID, status));
        return status;
    });
}

// A null procID starts the device itself with no block, as a real system allows; an aggregate
// device started that way reads (and so mutes) its taps all the same.
OSStatus SimAudioSystem::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    return locked([&]() REQUIRES(mutex_) {
        OSStatus status = noErr;
        SimAggregate* aggregate = findAggregate(device);
        SimIOProc* proc = findIOProc(device, procID);
        if (injected(SimOperation::deviceStart, 0, status)) {
        } else if (!aggregate && !findDevice(device)) {
            status = kAudioHardwareBadDeviceError;
        } else if (procID && !proc) {
            status = kAudioHardwareIllegalOperationError;
        } else if (denyCapture_ && aggregate && !aggregate->taps.empty()) {
            status = kAudioDevicePermissionsError;
        } else if (proc) {
            proc->running = true;
        } else if (aggregate) {
            aggregate->hardwareRunning = true;
        }
        trace(deviceCall("AudioDeviceStart", device, procID, status));
        return status;
    });
}

OSStatus SimAudioSystem::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    return locked([&]() REQUIRES(mutex_) {
        OSStatus status = noErr;
        SimAggregate* aggregate = findAggregate(device);
        SimIOProc* proc = findIOProc(device, procID);
        if (injected(SimOperation::deviceStop, 0, status)) {
        } else if (!aggregate && !findDevice(device)) {
            status = kAudioHardwareBadDeviceError;
        } else if (procID && !proc) {
            status = kAudioHardwareIllegalOperationError;
        } else if (proc) {
            proc->running = false;
        } else if (aggregate) {
            aggregate->hardwareRunning = false;
        }
        trace(deviceCall("AudioDeviceStop", device, procID, status));
        return status;
    });
}

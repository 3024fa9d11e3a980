// The surface's free functions: each forwards to the backend in use. With none chosen, every
// operation answers that the audio system is not running.
#include <algorithm>
#include <cstring>

#include "platform/audio/AudioBackend.h"
#include "platform/foundation/Process.h"

namespace {

// The backend in use, a global: the surface keeps the shape of the system interface the code
// above it is written against (free functions, no context), and the listener and IO threads that
// backends start call back through it. Chosen once at start-up; tests choose their own.
std::unique_ptr<AudioBackend> current;

}  // namespace

void audioUseBackend(std::unique_ptr<AudioBackend> backend) { current = std::move(backend); }

AudioBackend* audioBackend() { return current.get(); }

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress, uint32_t,
                                        const void*, uint32_t* outDataSize) {
    if (!current) return kAudioHardwareNotRunningError;
    if (!inAddress || !outDataSize) return kAudio_ParamError;
    return current->getPropertyDataSize(inObjectID, *inAddress, outDataSize);
}

OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress, uint32_t,
                                    const void*, uint32_t* ioDataSize, void* outData) {
    if (!current) return kAudioHardwareNotRunningError;
    if (!inAddress || !ioDataSize || !outData) return kAudio_ParamError;
    return current->getPropertyData(inObjectID, *inAddress, ioDataSize, outData);
}

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress, uint32_t,
                                    const void*, uint32_t inDataSize, const void* inData) {
    if (!current) return kAudioHardwareNotRunningError;
    if (!inAddress || !inData) return kAudio_ParamError;
    return current->setPropertyData(inObjectID, *inAddress, inDataSize, inData);
}

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
                                             const AudioObjectPropertyAddress* inAddress,
                                             DispatchQueue* inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener) {
    if (!current) return kAudioHardwareNotRunningError;
    if (!inAddress || !inListener) return kAudio_ParamError;
    return current->addPropertyListener(inObjectID, *inAddress, inDispatchQueue,
                                        std::move(inListener));
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription* inDescription,
                                       AudioObjectID* outTapID) {
    if (!current) return kAudioHardwareNotRunningError;
    if (!inDescription || !outTapID) return kAudio_ParamError;
    return current->createProcessTap(*inDescription, outTapID);
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID) {
    if (!current) return kAudioHardwareNotRunningError;
    return current->destroyProcessTap(inTapID);
}

OSStatus AudioHardwareCreateAggregateDevice(const Dictionary& inDescription,
                                            AudioObjectID* outDeviceID) {
    if (!current) return kAudioHardwareNotRunningError;
    if (!outDeviceID) return kAudio_ParamError;
    return current->createAggregateDevice(inDescription, outDeviceID);
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID) {
    if (!current) return kAudioHardwareNotRunningError;
    return current->destroyAggregateDevice(inDeviceID);
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID,
                                            AudioObjectID inDevice, DispatchQueue* inDispatchQueue,
                                            AudioDeviceIOBlock inIOBlock) {
    if (!current) return kAudioHardwareNotRunningError;
    if (!outIOProcID || !inIOBlock) return kAudio_ParamError;
    return current->createIOProcID(outIOProcID, inDevice, inDispatchQueue, std::move(inIOBlock));
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID) {
    if (!current) return kAudioHardwareNotRunningError;
    return current->destroyIOProcID(inDevice, inIOProcID);
}

OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    if (!current) return kAudioHardwareNotRunningError;
    return current->deviceStart(inDevice, inProcID);
}

OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID) {
    if (!current) return kAudioHardwareNotRunningError;
    return current->deviceStop(inDevice, inProcID);
}

std::string AudioBackend::processName(int32_t pid) { return osProcessName(pid); }

int proc_name(int32_t pid, void* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    const std::string name = current ? current->processName(pid) : osProcessName(pid);
    const size_t n = std::min<size_t>(name.size(), size - 1);
    std::memcpy(buffer, name.data(), n);
    static_cast<char*>(buffer)[n] = 0;
    return int(n);
}

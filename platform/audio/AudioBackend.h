// The one narrow interface behind the audio layer's surface. Each audio system (the simulator in
// sim/, a sound server in a folder of its own) implements it in its own files; the surface's free
// functions forward to the backend chosen at start-up, and nothing above the surface knows which
// one runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/audio/AudioHardware.h"

class AudioBackend {
  public:
    virtual ~AudioBackend() = default;

    virtual OSStatus getPropertyDataSize(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         uint32_t* outDataSize) = 0;
    virtual OSStatus getPropertyData(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address,
                                     uint32_t* ioDataSize, void* outData) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object,
                                     const AudioObjectPropertyAddress& address, uint32_t dataSize,
                                     const void* data) = 0;
    virtual OSStatus addPropertyListener(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         DispatchQueue* queue,
                                         AudioObjectPropertyListenerBlock listener) = 0;
    virtual OSStatus createProcessTap(const CATapDescription& description,
                                      AudioObjectID* outTapID) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
    virtual OSStatus createAggregateDevice(const Dictionary& description,
                                           AudioObjectID* outDeviceID) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;
    virtual OSStatus createIOProcID(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                    DispatchQueue* queue, AudioDeviceIOBlock block) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;

    // The name of a process, empty when none can be had. By default the operating system's; a
    // simulated system answers from its own processes.
    virtual std::string processName(int32_t pid);

    // Brings what we know of the audio system up to date now, where it may have changed behind
    // our back: the guardian's give-back may have ended our connection to it. Called on the
    // control queue before the programs are taken again.
    virtual void catchUp() {}
    // Whether sound moved through a device of ours since the last call, as far as the backend
    // measures it; true where it does not.
    virtual bool soundFlows(AudioObjectID device) {
        (void)device;
        return true;
    }
    // Called once just before the process exits, from whichever thread ends it: finish files, stop
    // threads. Must not throw.
    virtual void shutdown() {}
};

// Chooses the backend from MULLWICK_AUDIO and makes it the one the surface forwards to. On failure
// returns false and sets error to a one-line reason.
bool audioSelectBackend(std::string& error);

// Makes the given backend the one the surface forwards to (tests use this).
void audioUseBackend(std::unique_ptr<AudioBackend> backend);

// The backend in use, or null before one was chosen.
AudioBackend* audioBackend();

// Whether the audio system MULLWICK_AUDIO chooses needs a guardian: one whose takeover, if we
// stopped running, would leave the programs unheard or away from their devices.
bool audioWantsGuardian();
// Has the backend in use catch up with its audio system (AudioBackend::catchUp); nothing before
// one was chosen.
void audioCatchUp();
// Whether sound moved through the device since the last call (AudioBackend::soundFlows); true
// before a backend was chosen.
bool audioSoundFlows(AudioObjectID device);
// A guardian's give-back for the mullwick with the given pid on that audio system (see
// platform/foundation/Guardian.h), made ready now; empty when it needs none. Another audio system
// that moves programs' sound into ours supplies its own here.
std::function<void()> audioGiveBackFor(int32_t pid);

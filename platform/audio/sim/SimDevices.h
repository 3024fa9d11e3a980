// Taps, aggregate devices and IO blocks: making them, starting and stopping them, taking them
// down. Each operation answers as the audio layer's call of the same name, counts against the
// world's fail rules first and traces itself.
#pragma once

#include "platform/audio/AudioHardware.h"
#include "platform/audio/sim/SimState.h"

OSStatus simCreateProcessTap(SimState& state, const CATapDescription& description,
                             AudioObjectID* outTapID) REQUIRES(state.mutex);
// An aggregate device still holding the tap reads silence from then on.
OSStatus simDestroyProcessTap(SimState& state, AudioObjectID tap) REQUIRES(state.mutex);
OSStatus simCreateAggregateDevice(SimState& state, const Dictionary& description,
                                  AudioObjectID* outDeviceID) REQUIRES(state.mutex);
OSStatus simDestroyAggregateDevice(SimState& state, AudioObjectID device) REQUIRES(state.mutex);
OSStatus simCreateIOProcID(SimState& state, AudioDeviceIOProcID* outProcID, AudioObjectID device,
                           DispatchQueue* queue, AudioDeviceIOBlock block) REQUIRES(state.mutex);
OSStatus simDestroyIOProcID(SimState& state, AudioObjectID device, AudioDeviceIOProcID procID)
    REQUIRES(state.mutex);
// A null procID starts the device itself with no block, as a real system allows; an aggregate
// device started that way reads (and so mutes) its taps all the same.
OSStatus simDeviceStart(SimState& state, AudioObjectID device, AudioDeviceIOProcID procID)
    REQUIRES(state.mutex);
OSStatus simDeviceStop(SimState& state, AudioObjectID device, AudioDeviceIOProcID procID)
    REQUIRES(state.mutex);

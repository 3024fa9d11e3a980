// The property operations: what each kind of object answers, and the size rules for reading it.
// Each operation answers as the audio layer's call of the same name, counts against the world's
// fail rules first and traces itself.
#pragma once

#include "platform/audio/AudioHardware.h"
#include "platform/audio/sim/SimState.h"

OSStatus simGetPropertyDataSize(SimState& state, AudioObjectID object,
                                const AudioObjectPropertyAddress& address, uint32_t* outDataSize)
    REQUIRES(state.mutex);
OSStatus simGetPropertyData(SimState& state, AudioObjectID object,
                            const AudioObjectPropertyAddress& address, uint32_t* ioDataSize,
                            void* outData) REQUIRES(state.mutex);
// Only a tap's description can be written.
OSStatus simSetPropertyData(SimState& state, AudioObjectID object,
                            const AudioObjectPropertyAddress& address, uint32_t dataSize,
                            const void* data) REQUIRES(state.mutex);
OSStatus simAddPropertyListener(SimState& state, AudioObjectID object,
                                const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                                AudioObjectPropertyListenerBlock listener) REQUIRES(state.mutex);

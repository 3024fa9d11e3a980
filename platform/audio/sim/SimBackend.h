// The simulated audio system: devices, processes that play tones, process taps and aggregate
// devices, with a real-time IO thread, failure injection, a WAV of what a listener hears and a
// trace of every call. Configured from the environment:
//   MULLWICK_SIM_WORLD  world file (absent: the built-in demo world)
//   MULLWICK_SIM_WAV    where to write what the default output device plays
//   MULLWICK_SIM_TRACE  where to write one line per audio-layer call
#pragma once

#include "platform/audio/AudioBackend.h"

#include <memory>
#include <string>

// Builds the simulator from the environment and starts its IO thread. On a world file that cannot
// be read or parsed returns null and sets error to "FILE:LINE: fault".
std::unique_ptr<AudioBackend> makeSimBackend(std::string& error);

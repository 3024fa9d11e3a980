#pragma once

#include <cstdint>
#include <string>

#include "platform/audio/AudioHardware.h"

// One running meeting-program process.
struct Proc {
    AudioObjectID obj;   // the process object in the audio system's process list
    int32_t pid;         // never 0, never our own
    std::string bundle;  // bundle identifier, lower-cased; empty when the process reports none
    std::string name;    // process name as the system gave it; empty when none can be had
};

// The objects of the simulated audio system. All of them are owned by SimState and touched
// only under its mutex; every buffer a cycle uses is sized when its object is made.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/sim/SimWorld.h"

// Frames in one IO cycle.
constexpr uint32_t SIM_CYCLE_FRAMES = 512;

// The rate a cycle runs at for a device's nominal rate: the world may give any number (0, nan) so
// that readers of the rate can be tested, but the clock itself needs a sane one.
inline double simCycleRate(double nominal) {
    return std::isfinite(nominal) && nominal >= 8000.0 && nominal <= 768000.0 ? nominal : 48000.0;
}

// An output device of the world.
struct SimDevice {
    AudioObjectID id = 0;
    AudioObjectID stream = 0;
    std::string uid;
    std::string name;
    double rate = 48000.0;
    uint32_t channels = 2;
    bool interleaved = true;
    std::vector<float> mix;  // what it plays this cycle, interleaved
};

// A process that plays a tone to the default output device.
struct SimProcess {
    AudioObjectID id = 0;
    int32_t pid = 0;
    bool hasBundle = false;
    std::string bundle;
    std::string name;
    double tone = 440.0;
    double level = 0.5;
    double phase = 0.0;        // radians, kept in [0, 2 pi)
    std::vector<float> sound;  // this cycle's samples, one channel
    bool muted = false;        // this cycle: a tap that mutes it is in effect
};

struct SimTap {
    AudioObjectID id = 0;
    std::string uuid;
    CATapDescription description;
    SimTapFormat format;
    double rate = 48000.0;
    std::vector<float> mix;  // this cycle's mix of its processes, one channel
    bool read = false;       // this cycle: an aggregate device holding it runs
};

// A tap as an aggregate device holds it: the format is the one the tap had when the aggregate was
// made, so the IO block's buffer layout never changes under it.
struct SimHeldTap {
    AudioObjectID tap = 0;
    SimTapFormat format;
};

struct SimAggregate {
    AudioObjectID id = 0;
    AudioObjectID stream = 0;
    std::string uid;
    std::string name;
    std::string mainUID;
    double rate = 48000.0;  // the main device's, kept for when it goes away
    uint32_t channels = 2;
    bool interleaved = true;
    std::vector<SimHeldTap> taps;
    bool hardwareRunning = false;  // started without an IO block
    bool active = false;           // this cycle: started, so its taps are read
};

// The samples of one held tap in an IO block's input list.
struct SimTapInput {
    AudioObjectID tap = 0;
    SimTapFormat format;
    uint32_t firstBuffer = 0;
    std::vector<float> floats;
    std::vector<int16_t> shorts;
};

// A registered IO block and the buffer lists it is called with.
struct SimIOProc {
    uint32_t number = 0;  // never 0: 0 names the null registration
    AudioObjectID device = 0;
    DispatchQueue* queue = nullptr;  // recorded only; blocks run on the IO thread
    AudioDeviceIOBlock block;
    bool running = false;
    std::vector<SimTapInput> inputs;
    std::unique_ptr<AudioBufferListStorage> input;
    uint32_t outChannels = 2;
    bool outInterleaved = true;
    std::vector<float> out;
    std::unique_ptr<AudioBufferListStorage> output;
};

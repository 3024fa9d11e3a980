// The simulated world as written in a world file: devices, processes, the tap format, injected
// failures, switches, and statements that take effect later. Parsing checks everything that can be
// checked from the text alone; what depends on the world's state at the time (does this UID exist
// now?) is settled when a statement takes effect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/AudioHardware.h"

// The format a process tap hands its samples over in.
struct SimTapFormat {
    bool isFloat = true;
    bool interleaved = true;
    uint32_t channels = 2;
};

// The operations a failure can be injected into, named as the surface spells them.
enum class SimOperation {
    getPropertyDataSize,
    getPropertyData,
    setPropertyData,
    addPropertyListener,
    createProcessTap,
    destroyProcessTap,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProcID,
    destroyIOProcID,
    deviceStart,
    deviceStop,
};

const char* simOperationName(SimOperation operation);
bool simOperationTakesSelector(SimOperation operation);

struct SimFailRule {
    SimOperation operation = SimOperation::getPropertyData;
    bool hasSelector = false;
    AudioObjectPropertySelector selector = 0;
    OSStatus status = noErr;
    int64_t times = -1;  // calls left to fail; -1 for every call
};

struct SimStatement {
    enum class Kind {
        device,
        process,
        tapFormat,
        fail,
        nullIOProc,
        neverAlive,
        denyCapture,
        allowCapture,
        exit,
        setDefault,
        unplug,
    };
    Kind kind = Kind::device;
    int line = 0;
    std::string text;  // as written, without comment or the leading "at SECONDS"

    // device (uid also for setDefault and unplug)
    std::string uid;
    std::string name;
    double rate = 48000.0;
    uint32_t channels = 2;
    bool interleaved = true;
    bool isDefault = false;

    // process (pid also for exit)
    int32_t pid = 0;
    bool hasBundle = false;
    std::string bundle;
    double tone = 440.0;
    double level = 0.5;

    SimTapFormat tapFormat;
    SimFailRule fail;
};

struct SimTimedStatement {
    double seconds = 0.0;
    SimStatement statement;
};

struct SimWorld {
    std::vector<SimStatement> initial;     // in file order
    std::vector<SimTimedStatement> timed;  // by time, file order among equal times
};

// Parses world text. On a fault returns false and sets error to "SOURCE:LINE: fault".
bool parseSimWorld(std::string_view text, const std::string& source, SimWorld& world,
                   std::string& error);

// The world used when none is named: two devices and three processes, two of them meeting
// programs and one that is not.
const char* simDemoWorld();

// The simulated world's objects and the one mutex that guards them all. Every part of the
// simulator (SimTimeline, SimCycle, the device and property operations) works on a SimState with
// its mutex held, which the REQUIRES marks below let the compiler check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/PropertyListeners.h"
#include "platform/audio/sim/SimObjects.h"
#include "platform/audio/sim/SimTrace.h"
#include "platform/audio/sim/SimWorld.h"
#include "platform/foundation/Mutex.h"

struct SimState {
    mutable Mutex mutex;

    AudioObjectID nextObject GUARDED_BY(mutex) = 2;
    uint32_t nextIOProc GUARDED_BY(mutex) = 1;
    std::vector<SimDevice> devices GUARDED_BY(mutex);
    std::vector<SimProcess> processes GUARDED_BY(mutex);
    std::vector<SimTap> taps GUARDED_BY(mutex);
    std::vector<SimAggregate> aggregates GUARDED_BY(mutex);
    std::vector<std::unique_ptr<SimIOProc>> ioProcs GUARDED_BY(mutex);
    PropertyListeners listeners GUARDED_BY(mutex);
    AudioObjectID defaultDevice GUARDED_BY(mutex) = 0;

    // The world's switches.
    SimTapFormat tapFormat GUARDED_BY(mutex);
    bool nullIOProc GUARDED_BY(mutex) = false;
    bool neverAlive GUARDED_BY(mutex) = false;
    bool denyCapture GUARDED_BY(mutex) = false;
    std::vector<SimFailRule> failRules GUARDED_BY(mutex);

    SimTrace traceFile GUARDED_BY(mutex);
    // Set: each trace line goes here instead of to traceFile.
    std::function<void(const std::string&)> traceSink GUARDED_BY(mutex);

    // What waits for the mutex to be released: listener calls that have no queue, and IO blocks
    // dropped (their destruction may call back into the system).
    std::vector<std::function<void()>> deferred GUARDED_BY(mutex);
    std::vector<AudioDeviceIOBlock> dropped GUARDED_BY(mutex);

    // Looking objects up; null when there is none.
    SimDevice* findDevice(AudioObjectID id) REQUIRES(mutex);
    SimDevice* findDeviceByUID(const std::string& uid) REQUIRES(mutex);
    const SimDevice* findDeviceByUID(const std::string& uid) const REQUIRES(mutex);
    SimProcess* findProcess(AudioObjectID id) REQUIRES(mutex);
    SimProcess* findProcessByPID(int32_t pid) REQUIRES(mutex);
    const SimProcess* findProcessByPID(int32_t pid) const REQUIRES(mutex);
    SimTap* findTap(AudioObjectID id) REQUIRES(mutex);
    SimAggregate* findAggregate(AudioObjectID id) REQUIRES(mutex);
    // The stream object of a device or an aggregate device.
    bool isStream(AudioObjectID id) const REQUIRES(mutex);
    // The nominal rate of the default device; 48000 while there is none.
    double defaultRate() const REQUIRES(mutex);

    // Tells the listeners on object and selector, through `deferred` for those without a queue.
    void notify(AudioObjectID object, AudioObjectPropertySelector selector) REQUIRES(mutex);
    void trace(const std::string& line) REQUIRES(mutex);
    // Removes an IO block's registration; the block itself waits in `dropped`.
    void dropIOProc(size_t index) REQUIRES(mutex);

    // Failure injection. A later rule for the same call replaces the earlier one; status 0 just
    // lifts it.
    void addFailRule(const SimFailRule& rule) REQUIRES(mutex);
    // True when a rule fails this call, with the status it fails with; counts the call against
    // the rule's times.
    bool injected(SimOperation operation, AudioObjectPropertySelector selector, OSStatus& status)
        REQUIRES(mutex);
};

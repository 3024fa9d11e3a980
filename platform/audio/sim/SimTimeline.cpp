#include "platform/audio/sim/SimTimeline.h"

#include <string>
#include <utility>

namespace {

void setDefault(SimState& state, AudioObjectID id, bool notify) REQUIRES(state.mutex) {
    if (state.defaultDevice == id) return;
    state.defaultDevice = id;
    if (notify) state.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
}

void addDevice(SimState& state, const SimStatement& s, bool timed) REQUIRES(state.mutex) {
    SimDevice device;
    device.id = state.nextObject++;
    device.stream = state.nextObject++;
    device.uid = s.uid;
    device.name = s.name;
    device.rate = s.rate;
    device.channels = s.channels;
    device.interleaved = s.interleaved;
    device.mix.assign(size_t(s.channels) * SIM_CYCLE_FRAMES, 0.0f);
    state.devices.push_back(std::move(device));
    // A device that arrives while there is none takes over, as plugging in headphones does.
    if (s.isDefault || state.defaultDevice == 0) {
        if (timed || s.isDefault) setDefault(state, state.devices.back().id, timed);
    }
}

void addProcess(SimState& state, const SimStatement& s, bool timed) REQUIRES(state.mutex) {
    SimProcess process;
    process.id = state.nextObject++;
    process.pid = s.pid;
    process.hasBundle = s.hasBundle;
    process.bundle = s.bundle;
    process.name = s.name;
    process.tone = s.tone;
    process.level = s.level;
    process.sound.assign(SIM_CYCLE_FRAMES, 0.0f);
    state.processes.push_back(std::move(process));
    if (timed) state.notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

void removeDevice(SimState& state, AudioObjectID id) REQUIRES(state.mutex) {
    for (size_t i = state.ioProcs.size(); i-- > 0;)
        if (state.ioProcs[i]->device == id) state.dropIOProc(i);
    state.devices.erase(state.devices.begin() + (state.findDevice(id) - state.devices.data()));
    if (state.defaultDevice == id)
        setDefault(state, state.devices.empty() ? 0 : state.devices.front().id, true);
}

// Applies one statement; returns why it was ignored, or an empty text.
std::string apply(SimState& state, const SimStatement& s, bool timed) REQUIRES(state.mutex) {
    using Kind = SimStatement::Kind;
    switch (s.kind) {
        case Kind::device:
            if (state.findDeviceByUID(s.uid)) return "a device with this UID exists";
            addDevice(state, s, timed);
            break;
        case Kind::process:
            if (state.findProcessByPID(s.pid)) return "a process with this PID exists";
            addProcess(state, s, timed);
            break;
        case Kind::tapFormat:
            state.tapFormat = s.tapFormat;
            break;
        case Kind::fail:
            state.addFailRule(s.fail);
            break;
        case Kind::nullIOProc:
            state.nullIOProc = true;
            break;
        case Kind::neverAlive:
            state.neverAlive = true;
            break;
        case Kind::denyCapture:
        case Kind::allowCapture:
            state.denyCapture = s.kind == Kind::denyCapture;
            break;
        case Kind::exit: {
            const SimProcess* p = state.findProcessByPID(s.pid);
            if (!p) return "no such process";
            state.processes.erase(state.processes.begin() + (p - state.processes.data()));
            state.notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
            break;
        }
        case Kind::setDefault:
        case Kind::unplug: {
            const SimDevice* device = state.findDeviceByUID(s.uid);
            if (!device) return "no such device";
            if (s.kind == Kind::setDefault)
                setDefault(state, device->id, true);
            else
                removeDevice(state, device->id);
            break;
        }
    }
    return {};
}

}  // namespace

void SimTimeline::begin(SimState& state, SimWorld world) {
    for (const SimStatement& statement : world.initial) apply(state, statement, false);
    if (state.defaultDevice == 0 && !state.devices.empty())
        state.defaultDevice = state.devices.front().id;
    timed_ = std::move(world.timed);
}

void SimTimeline::advance(SimState& state, double seconds) {
    if (seconds > 0) now_ += seconds;
    applyDue(state);
}

void SimTimeline::catchUp(SimState& state, double seconds) {
    if (seconds > now_) now_ = seconds;
    applyDue(state);
}

void SimTimeline::applyDue(SimState& state) {
    while (next_ < timed_.size() && timed_[next_].seconds <= now_) {
        const SimStatement& statement = timed_[next_++].statement;
        const std::string ignored = apply(state, statement, true);
        state.trace("event " + statement.text +
                    (ignored.empty() ? "" : " (ignored: " + ignored + ")"));
    }
}

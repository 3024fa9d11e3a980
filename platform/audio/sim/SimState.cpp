#include "platform/audio/sim/SimState.h"

#include <algorithm>

namespace {

// The first of `items` whose `field` equals `value`, or null.
template <typename Items, typename Field, typename Value>
auto firstWith(Items& items, Field field, const Value& value) -> decltype(&*items.begin()) {
    const auto found = std::ranges::find(items, value, field);
    return found == items.end() ? nullptr : &*found;
}

}  // namespace

SimDevice* SimState::findDevice(AudioObjectID id) { return firstWith(devices, &SimDevice::id, id); }

SimDevice* SimState::findDeviceByUID(const std::string& uid) {
    return firstWith(devices, &SimDevice::uid, uid);
}

const SimDevice* SimState::findDeviceByUID(const std::string& uid) const {
    return firstWith(devices, &SimDevice::uid, uid);
}

SimProcess* SimState::findProcess(AudioObjectID id) {
    return firstWith(processes, &SimProcess::id, id);
}

SimProcess* SimState::findProcessByPID(int32_t pid) {
    return firstWith(processes, &SimProcess::pid, pid);
}

const SimProcess* SimState::findProcessByPID(int32_t pid) const {
    return firstWith(processes, &SimProcess::pid, pid);
}

SimTap* SimState::findTap(AudioObjectID id) { return firstWith(taps, &SimTap::id, id); }

SimAggregate* SimState::findAggregate(AudioObjectID id) {
    return firstWith(aggregates, &SimAggregate::id, id);
}

bool SimState::isStream(AudioObjectID id) const {
    return firstWith(devices, &SimDevice::stream, id) ||
           firstWith(aggregates, &SimAggregate::stream, id);
}

double SimState::defaultRate() const {
    const SimDevice* d = firstWith(devices, &SimDevice::id, defaultDevice);
    return d ? d->rate : 48000.0;
}

void SimState::notify(AudioObjectID object, AudioObjectPropertySelector selector) {
    listeners.notify(object, selector, &deferred);
}

void SimState::trace(const std::string& line) {
    if (traceSink)
        traceSink(line);
    else
        traceFile.line(line);
}

void SimState::dropIOProc(size_t index) {
    dropped.push_back(std::move(ioProcs[index]->block));
    ioProcs.erase(ioProcs.begin() + long(index));
}

void SimState::addFailRule(const SimFailRule& rule) {
    std::erase_if(failRules, [&](const SimFailRule& r) {
        return r.operation == rule.operation && r.hasSelector == rule.hasSelector &&
               r.selector == rule.selector;
    });
    if (rule.status != noErr) failRules.push_back(rule);
}

bool SimState::injected(SimOperation operation, AudioObjectPropertySelector selector,
                        OSStatus& status) {
    for (size_t i = 0; i < failRules.size(); ++i) {
        SimFailRule& rule = failRules[i];
        const bool sameOperation =
            rule.operation == operation || (operation == SimOperation::getPropertyDataSize &&
                                            rule.operation == SimOperation::getPropertyData);
        if (!sameOperation || (rule.hasSelector && rule.selector != selector)) continue;
        status = rule.status;
        if (rule.times > 0 && --rule.times == 0) failRules.erase(failRules.begin() + long(i));
        return true;
    }
    return false;
}

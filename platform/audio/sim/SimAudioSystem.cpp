// Building the world and changing it as its statements take effect.
#include "platform/audio/sim/SimAudioSystem.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/audio/AudioBackend.h"
#include "platform/dispatch/Dispatch.h"

namespace {

// The first of `items` whose `field` equals `value`, or null.
template <typename Items, typename Field, typename Value>
auto firstWith(Items& items, Field field, const Value& value) -> decltype(&*items.begin()) {
    const auto found = std::ranges::find(items, value, field);
    return found == items.end() ? nullptr : &*found;
}

}  // namespace

SimAudioSystem::SimAudioSystem(std::string_view worldText, const SimOptions& options) {
    std::string error;
    if (!build(worldText, "world", options, error)) throw std::invalid_argument(error);
}

std::unique_ptr<SimAudioSystem> SimAudioSystem::create(std::string_view worldText,
                                                       const std::string& source,
                                                       const SimOptions& options,
                                                       std::string& error) {
    std::unique_ptr<SimAudioSystem> sim(new SimAudioSystem());
    if (!sim->build(worldText, source, options, error)) return nullptr;
    return sim;
}

SimAudioSystem::~SimAudioSystem() { shutdown(); }

void SimAudioSystem::startRealTime() {
    realTime_.start([this](std::chrono::steady_clock::time_point start) {
        return locked([&]() REQUIRES(mutex_) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            worldTime_ = std::max(worldTime_, elapsed);
            applyDue();
            runCycle();
            return SIM_CYCLE_FRAMES / simCycleRate(defaultRate());
        });
    });
}

void SimAudioSystem::shutdown() {
    realTime_.stop();
    MutexLock lock(mutex_);
    wav_.close();
}

bool SimAudioSystem::build(std::string_view text, const std::string& source,
                           const SimOptions& options, std::string& error) {
    SimWorld world;
    if (!parseSimWorld(text, source, world, error)) return false;
    MutexLock lock(mutex_);
    if (!options.tracePath.empty() && !trace_.open(options.tracePath, error)) return false;
    traceSink_ = options.traceSink;
    for (const SimStatement& statement : world.initial) apply(statement, false);
    if (defaultDevice_ == 0 && !devices_.empty()) defaultDevice_ = devices_.front().id;
    timed_ = std::move(world.timed);
    stereo_.assign(SIM_CYCLE_FRAMES * 2, 0.0f);
    if (!options.wavPath.empty() &&
        !wav_.open(options.wavPath, uint32_t(simCycleRate(defaultRate())), error))
        return false;
    return true;
}

void SimAudioSystem::apply(const SimStatement& s, bool timed) {
    using Kind = SimStatement::Kind;
    std::string ignored;
    switch (s.kind) {
        case Kind::device:
            if (findDeviceByUID(s.uid))
                ignored = "a device with this UID exists";
            else
                addDevice(s, timed);
            break;
        case Kind::process:
            if (findProcessByPID(s.pid))
                ignored = "a process with this PID exists";
            else
                addProcess(s, timed);
            break;
        case Kind::tapFormat:
            tapFormat_ = s.tapFormat;
            break;
        case Kind::fail:
            addFailRule(s.fail);
            break;
        case Kind::nullIOProc:
            nullIOProc_ = true;
            break;
        case Kind::neverAlive:
            neverAlive_ = true;
            break;
        case Kind::denyCapture:
            denyCapture_ = true;
            break;
        case Kind::allowCapture:
            denyCapture_ = false;
            break;
        case Kind::exit: {
            if (SimProcess* p = findProcessByPID(s.pid)) {
                processes_.erase(processes_.begin() + (p - processes_.data()));
                notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
            } else {
                ignored = "no such process";
            }
            break;
        }
        case Kind::setDefault:
            if (SimDevice* device = findDeviceByUID(s.uid))
                setDefault(device->id, true);
            else
                ignored = "no such device";
            break;
        case Kind::unplug:
            if (SimDevice* device = findDeviceByUID(s.uid))
                removeDevice(device->id);
            else
                ignored = "no such device";
            break;
    }
    if (timed) trace("event " + s.text + (ignored.empty() ? "" : " (ignored: " + ignored + ")"));
}

void SimAudioSystem::addDevice(const SimStatement& s, bool timed) {
    SimDevice device;
    device.id = nextObject_++;
    device.stream = nextObject_++;
    device.uid = s.uid;
    device.name = s.name;
    device.rate = s.rate;
    device.channels = s.channels;
    device.interleaved = s.interleaved;
    device.mix.assign(size_t(s.channels) * SIM_CYCLE_FRAMES, 0.0f);
    devices_.push_back(std::move(device));
    // A device that arrives while there is none takes over, as plugging in headphones does.
    if (s.isDefault || defaultDevice_ == 0) {
        if (timed || s.isDefault) setDefault(devices_.back().id, timed);
    }
}

void SimAudioSystem::addProcess(const SimStatement& s, bool timed) {
    SimProcess process;
    process.id = nextObject_++;
    process.pid = s.pid;
    process.hasBundle = s.hasBundle;
    process.bundle = s.bundle;
    process.name = s.name;
    process.tone = s.tone;
    process.level = s.level;
    process.sound.assign(SIM_CYCLE_FRAMES, 0.0f);
    processes_.push_back(std::move(process));
    if (timed) notify(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
}

void SimAudioSystem::removeDevice(AudioObjectID id) {
    for (size_t i = ioProcs_.size(); i-- > 0;)
        if (ioProcs_[i]->device == id) dropIOProc(i);
    devices_.erase(devices_.begin() + (findDevice(id) - devices_.data()));
    if (defaultDevice_ == id) setDefault(devices_.empty() ? 0 : devices_.front().id, true);
}

void SimAudioSystem::setDefault(AudioObjectID id, bool notifyChange) {
    if (defaultDevice_ == id) return;
    defaultDevice_ = id;
    if (notifyChange) notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
}

void SimAudioSystem::notify(AudioObjectID object, AudioObjectPropertySelector selector) {
    listeners_.notify(object, selector, &deferred_);
}

void SimAudioSystem::addFailRule(const SimFailRule& rule) {
    // A later rule for the same call replaces the earlier one; status 0 just lifts it.
    std::erase_if(failRules_, [&](const SimFailRule& r) {
        return r.operation == rule.operation && r.hasSelector == rule.hasSelector &&
               r.selector == rule.selector;
    });
    if (rule.status != noErr) failRules_.push_back(rule);
}

bool SimAudioSystem::injected(SimOperation operation, AudioObjectPropertySelector selector,
                              OSStatus& status) {
    for (size_t i = 0; i < failRules_.size(); ++i) {
        SimFailRule& rule = failRules_[i];
        const bool sameOperation =
            rule.operation == operation || (operation == SimOperation::getPropertyDataSize &&
                                            rule.operation == SimOperation::getPropertyData);
        if (!sameOperation || (rule.hasSelector && rule.selector != selector)) continue;
        status = rule.status;
        if (rule.times > 0 && --rule.times == 0) failRules_.erase(failRules_.begin() + long(i));
        return true;
    }
    return false;
}

void SimAudioSystem::trace(const std::string& line) {
    if (traceSink_)
        traceSink_(line);
    else
        trace_.line(line);
}

void SimAudioSystem::dropIOProc(size_t index) {
    dropped_.push_back(std::move(ioProcs_[index]->block));
    ioProcs_.erase(ioProcs_.begin() + long(index));
}

void SimAudioSystem::applyDue() {
    while (nextTimed_ < timed_.size() && timed_[nextTimed_].seconds <= worldTime_)
        apply(timed_[nextTimed_++].statement, true);
}

void SimAudioSystem::advanceClock(double seconds) {
    locked([&]() REQUIRES(mutex_) {
        if (seconds > 0) worldTime_ += seconds;
        applyDue();
    });
}

double SimAudioSystem::worldTime() const {
    MutexLock lock(mutex_);
    return worldTime_;
}

uint64_t SimAudioSystem::cyclesRun() const {
    MutexLock lock(mutex_);
    return cycles_;
}

std::string SimAudioSystem::processName(int32_t pid) {
    MutexLock lock(mutex_);
    const SimProcess* p = firstWith(processes_, &SimProcess::pid, pid);
    return p ? p->name : std::string();
}

SimDevice* SimAudioSystem::findDevice(AudioObjectID id) {
    return firstWith(devices_, &SimDevice::id, id);
}

SimDevice* SimAudioSystem::findDeviceByUID(const std::string& uid) {
    return firstWith(devices_, &SimDevice::uid, uid);
}

SimProcess* SimAudioSystem::findProcess(AudioObjectID id) {
    return firstWith(processes_, &SimProcess::id, id);
}

SimTap* SimAudioSystem::findTap(AudioObjectID id) { return firstWith(taps_, &SimTap::id, id); }

SimAggregate* SimAudioSystem::findAggregate(AudioObjectID id) {
    return firstWith(aggregates_, &SimAggregate::id, id);
}

bool SimAudioSystem::isStream(AudioObjectID id) const {
    return firstWith(devices_, &SimDevice::stream, id) ||
           firstWith(aggregates_, &SimAggregate::stream, id);
}

bool SimAudioSystem::objectExists(AudioObjectID id) {
    return id == kAudioObjectSystemObject || findDevice(id) || findProcess(id) || findTap(id) ||
           findAggregate(id) || isStream(id);
}

double SimAudioSystem::defaultRate() const {
    const SimDevice* d = firstWith(devices_, &SimDevice::id, defaultDevice_);
    return d ? d->rate : 48000.0;
}

SimProcess* SimAudioSystem::findProcessByPID(int32_t pid) {
    return firstWith(processes_, &SimProcess::pid, pid);
}

AudioObjectID SimAudioSystem::deviceObject(const std::string& uid) const {
    MutexLock lock(mutex_);
    const SimDevice* d = firstWith(devices_, &SimDevice::uid, uid);
    return d ? d->id : 0;
}

AudioObjectID SimAudioSystem::processObject(int32_t pid) const {
    MutexLock lock(mutex_);
    const SimProcess* p = firstWith(processes_, &SimProcess::pid, pid);
    return p ? p->id : 0;
}

AudioObjectID SimAudioSystem::defaultDevice() const {
    MutexLock lock(mutex_);
    return defaultDevice_;
}

SimAudioSystem& useSimWorld(std::string_view worldText, const SimOptions& options) {
    auto sim = std::make_unique<SimAudioSystem>(worldText, options);
    SimAudioSystem& ref = *sim;
    audioUseBackend(std::move(sim));
    return ref;
}

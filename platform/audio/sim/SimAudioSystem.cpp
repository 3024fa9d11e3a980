// Building the world, and each operation under the lock, handed to the part that answers it.
#include "platform/audio/sim/SimAudioSystem.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/audio/AudioBackend.h"
#include "platform/audio/sim/SimDevices.h"
#include "platform/audio/sim/SimProperties.h"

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

bool SimAudioSystem::build(std::string_view text, const std::string& source,
                           const SimOptions& options, std::string& error) {
    SimWorld world;
    if (!parseSimWorld(text, source, world, error)) return false;
    MutexLock lock(state_.mutex);
    if (!options.tracePath.empty() && !state_.traceFile.open(options.tracePath, error))
        return false;
    state_.traceSink = options.traceSink;
    timeline_.begin(state_, std::move(world));
    if (!options.wavPath.empty() &&
        !cycle_.openWav(options.wavPath, uint32_t(simCycleRate(state_.defaultRate())), error))
        return false;
    return true;
}

void SimAudioSystem::startRealTime() {
    realTime_.start([this](std::chrono::steady_clock::time_point start) {
        return locked([&]() REQUIRES(state_.mutex) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            timeline_.catchUp(state_, elapsed);
            cycle_.run(state_);
            return SIM_CYCLE_FRAMES / simCycleRate(state_.defaultRate());
        });
    });
}

void SimAudioSystem::shutdown() {
    realTime_.stop();
    MutexLock lock(state_.mutex);
    cycle_.closeWav();
}

void SimAudioSystem::runCycles(int count) {
    locked([&]() REQUIRES(state_.mutex) {
        played_.clear();
        played_.reserve(size_t(std::max(count, 0)) * SIM_CYCLE_FRAMES * 2);
        for (int i = 0; i < count; ++i) {
            cycle_.run(state_);
            played_.insert(played_.end(), cycle_.heard().begin(), cycle_.heard().end());
        }
    });
}

void SimAudioSystem::advanceClock(double seconds) {
    locked([&]() REQUIRES(state_.mutex) { timeline_.advance(state_, seconds); });
}

double SimAudioSystem::worldTime() const {
    MutexLock lock(state_.mutex);
    return timeline_.now();
}

uint64_t SimAudioSystem::cyclesRun() const {
    MutexLock lock(state_.mutex);
    return cycle_.count();
}

AudioObjectID SimAudioSystem::deviceObject(const std::string& uid) const {
    MutexLock lock(state_.mutex);
    const SimDevice* d = state_.findDeviceByUID(uid);
    return d ? d->id : 0;
}

AudioObjectID SimAudioSystem::processObject(int32_t pid) const {
    MutexLock lock(state_.mutex);
    const SimProcess* p = state_.findProcessByPID(pid);
    return p ? p->id : 0;
}

AudioObjectID SimAudioSystem::defaultDevice() const {
    MutexLock lock(state_.mutex);
    return state_.defaultDevice;
}

bool SimAudioSystem::soundFlows(AudioObjectID) { return !stalled_.load(); }

std::string SimAudioSystem::processName(int32_t pid) {
    MutexLock lock(state_.mutex);
    const SimProcess* p = state_.findProcessByPID(pid);
    return p ? p->name : std::string();
}

OSStatus SimAudioSystem::getPropertyDataSize(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             uint32_t* outDataSize) {
    return locked([&]() REQUIRES(state_.mutex) {
        return simGetPropertyDataSize(state_, object, address, outDataSize);
    });
}

OSStatus SimAudioSystem::getPropertyData(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         uint32_t* ioDataSize, void* outData) {
    return locked([&]() REQUIRES(state_.mutex) {
        return simGetPropertyData(state_, object, address, ioDataSize, outData);
    });
}

OSStatus SimAudioSystem::setPropertyData(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         uint32_t dataSize, const void* data) {
    return locked([&]() REQUIRES(state_.mutex) {
        return simSetPropertyData(state_, object, address, dataSize, data);
    });
}

OSStatus SimAudioSystem::addPropertyListener(AudioObjectID object,
                                             const AudioObjectPropertyAddress& address,
                                             DispatchQueue* queue,
                                             AudioObjectPropertyListenerBlock listener) {
    return locked([&]() REQUIRES(state_.mutex) {
        return simAddPropertyListener(state_, object, address, queue, std::move(listener));
    });
}

OSStatus SimAudioSystem::createProcessTap(const CATapDescription& description,
                                          AudioObjectID* outTapID) {
    return locked([&]() REQUIRES(state_.mutex) {
        return simCreateProcessTap(state_, description, outTapID);
    });
}

OSStatus SimAudioSystem::destroyProcessTap(AudioObjectID tap) {
    return locked([&]() REQUIRES(state_.mutex) { return simDestroyProcessTap(state_, tap); });
}

OSStatus SimAudioSystem::createAggregateDevice(const Dictionary& description,
                                               AudioObjectID* outDeviceID) {
    return locked([&]() REQUIRES(state_.mutex) {
        return simCreateAggregateDevice(state_, description, outDeviceID);
    });
}

OSStatus SimAudioSystem::destroyAggregateDevice(AudioObjectID device) {
    return locked([&]()
                      REQUIRES(state_.mutex) { return simDestroyAggregateDevice(state_, device); });
}

OSStatus SimAudioSystem::createIOProcID(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                                        DispatchQueue* queue, AudioDeviceIOBlock block) {
    return locked([&]() REQUIRES(state_.mutex) {
        return simCreateIOProcID(state_, outProcID, device, queue, std::move(block));
    });
}

OSStatus SimAudioSystem::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
    return locked(
        [&]() REQUIRES(state_.mutex) { return simDestroyIOProcID(state_, device, procID); });
}

OSStatus SimAudioSystem::deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
    return locked([&]() REQUIRES(state_.mutex) { return simDeviceStart(state_, device, procID); });
}

OSStatus SimAudioSystem::deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
    return locked([&]() REQUIRES(state_.mutex) { return simDeviceStop(state_, device, procID); });
}

SimAudioSystem& useSimWorld(std::string_view worldText, const SimOptions& options) {
    auto sim = std::make_unique<SimAudioSystem>(worldText, options);
    SimAudioSystem& ref = *sim;
    audioUseBackend(std::move(sim));
    return ref;
}

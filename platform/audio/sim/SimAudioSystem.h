// The simulated audio system as one object. Built from world text, it answers the audio layer's
// operations at once and plays its IO cycles either by hand (runCycles, for tests) or on its own
// real-time thread (startRealTime, as makeSimBackend does).
//
//   SimAudioSystem& sim = useSimWorld("device d \"D\"\nprocess 10 com.x \"X\" tone=1000\n");
//   ... call the surface functions ...
//   sim.runCycles(4);
//   sim.played();  // what the default device played in those cycles
//
// Every operation and every cycle runs under one mutex, so stopping or destroying returns only
// when no IO block runs and none will be called again. An IO block therefore must not call back
// into the audio system (real-time code has no business doing so anyway); listener blocks may,
// as they run later on their queue.
//
// Which thread runs what:
//   - no lock needed: SimWorld (the world text), SimWav, SimTrace, SimObjects' plain data;
//   - under mutex_ (GUARDED_BY, REQUIRES below), on the caller's thread or SimClockThread's:
//     every operation, every cycle (SimCycle.cpp) and the IO blocks it calls;
//   - after mutex_ is released, on the same thread: the listener calls an operation queued and
//     the destruction of IO blocks it dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/audio/AudioBackend.h"
#include "platform/audio/PropertyListeners.h"
#include "platform/audio/sim/SimClockThread.h"
#include "platform/audio/sim/SimObjects.h"
#include "platform/audio/sim/SimTrace.h"
#include "platform/audio/sim/SimWav.h"
#include "platform/audio/sim/SimWorld.h"
#include "platform/foundation/Mutex.h"

struct SimOptions {
    std::string wavPath;    // empty: no WAV
    std::string tracePath;  // empty: no trace file
    // Set: each trace line, without its line feed, goes here instead of to a file (a fuzzer
    // reads thousands of traces a second).
    std::function<void(const std::string& line)> traceSink;
};

class SimAudioSystem final : public AudioBackend {
  public:
    // Throws std::invalid_argument with "world:LINE: fault" when the text does not parse.
    explicit SimAudioSystem(std::string_view worldText, const SimOptions& options = {});
    // The same without exceptions; source names the text in the error.
    static std::unique_ptr<SimAudioSystem> create(std::string_view worldText,
                                                  const std::string& source,
                                                  const SimOptions& options, std::string& error);
    ~SimAudioSystem() override;

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t* outDataSize) override;
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t* ioDataSize, void* outData) override;
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t dataSize, const void* data) override;
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 DispatchQueue* queue,
                                 AudioObjectPropertyListenerBlock listener) override;
    OSStatus createProcessTap(const CATapDescription& description,
                              AudioObjectID* outTapID) override;
    OSStatus destroyProcessTap(AudioObjectID tap) override;
    OSStatus createAggregateDevice(const Dictionary& description,
                                   AudioObjectID* outDeviceID) override;
    OSStatus destroyAggregateDevice(AudioObjectID device) override;
    OSStatus createIOProcID(AudioDeviceIOProcID* outProcID, AudioObjectID device,
                            DispatchQueue* queue, AudioDeviceIOBlock block) override;
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override;
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) override;
    std::string processName(int32_t pid) override;
    // Stops the real-time thread and finishes the WAV file. Safe to call more than once.
    void shutdown() override;

    // Plays count IO cycles now, on the calling thread, and records what the default device
    // played in them.
    void runCycles(int count);
    // Interleaved stereo frames the default device played in the last runCycles call (a mono
    // device duplicated, channels past the second dropped; silence while there is none).
    const std::vector<float>& played() const { return played_; }
    // Moves the world clock forward and applies the `at` statements that fall due.
    void advanceClock(double seconds);
    double worldTime() const;
    uint64_t cyclesRun() const;

    // Looking objects up by what the world file calls them; 0 when there is none.
    AudioObjectID deviceObject(const std::string& uid) const;
    AudioObjectID processObject(int32_t pid) const;
    AudioObjectID defaultDevice() const;

    // Starts the IO thread: one cycle every 512 frames of the default device, on absolute
    // deadlines; the world clock follows real time.
    void startRealTime();

  private:
    SimAudioSystem() = default;
    bool build(std::string_view text, const std::string& source, const SimOptions& options,
               std::string& error);

    // Runs f under the mutex, then, with the mutex released, the listener calls it queued and
    // the destruction of IO blocks it dropped (either may call back into the system).
    template <typename F>
    auto locked(F&& f) -> decltype(f());

    // These run with mutex_ held.
    void apply(const SimStatement& statement, bool timed) REQUIRES(mutex_);
    void applyDue() REQUIRES(mutex_);
    void addDevice(const SimStatement& statement, bool timed) REQUIRES(mutex_);
    void addProcess(const SimStatement& statement, bool timed) REQUIRES(mutex_);
    void removeDevice(AudioObjectID id) REQUIRES(mutex_);
    void setDefault(AudioObjectID id, bool notify) REQUIRES(mutex_);
    void notify(AudioObjectID object, AudioObjectPropertySelector selector) REQUIRES(mutex_);
    void addFailRule(const SimFailRule& rule) REQUIRES(mutex_);
    bool injected(SimOperation operation, AudioObjectPropertySelector selector, OSStatus& status)
        REQUIRES(mutex_);
    void trace(const std::string& line) REQUIRES(mutex_);
    void dropIOProc(size_t index) REQUIRES(mutex_);

    SimDevice* findDevice(AudioObjectID id) REQUIRES(mutex_);
    SimDevice* findDeviceByUID(const std::string& uid) REQUIRES(mutex_);
    SimProcess* findProcess(AudioObjectID id) REQUIRES(mutex_);
    SimProcess* findProcessByPID(int32_t pid) REQUIRES(mutex_);
    SimTap* findTap(AudioObjectID id) REQUIRES(mutex_);
    SimAggregate* findAggregate(AudioObjectID id) REQUIRES(mutex_);
    SimIOProc* findIOProc(AudioObjectID device, AudioDeviceIOProcID procID) REQUIRES(mutex_);
    bool isStream(AudioObjectID id) const REQUIRES(mutex_);
    bool objectExists(AudioObjectID id) REQUIRES(mutex_);
    double defaultRate() const REQUIRES(mutex_);

    struct Value;
    OSStatus lookup(AudioObjectID object, AudioObjectPropertySelector selector, Value& value)
        REQUIRES(mutex_);
    OSStatus lookupDevice(const SimDevice& device, AudioObjectPropertySelector selector,
                          Value& value) REQUIRES(mutex_);
    OSStatus lookupAggregate(const SimAggregate& aggregate, AudioObjectPropertySelector selector,
                             Value& value) REQUIRES(mutex_);

    void runCycle() REQUIRES(mutex_);
    void playTones() REQUIRES(mutex_);
    void markReadTaps() REQUIRES(mutex_);
    void mixTaps() REQUIRES(mutex_);
    SimDevice* mixUntapped() REQUIRES(mutex_);
    void callIOProcs() REQUIRES(mutex_);
    void listen(const SimDevice* heard) REQUIRES(mutex_);
    void fillTapInput(SimIOProc& proc) REQUIRES(mutex_);
    void mixInto(const SimIOProc& proc, SimDevice& device) REQUIRES(mutex_);

    mutable Mutex mutex_;
    AudioObjectID nextObject_ GUARDED_BY(mutex_) = 2;
    uint32_t nextIOProc_ GUARDED_BY(mutex_) = 1;
    std::vector<SimDevice> devices_ GUARDED_BY(mutex_);
    std::vector<SimProcess> processes_ GUARDED_BY(mutex_);
    std::vector<SimTap> taps_ GUARDED_BY(mutex_);
    std::vector<SimAggregate> aggregates_ GUARDED_BY(mutex_);
    std::vector<std::unique_ptr<SimIOProc>> ioProcs_ GUARDED_BY(mutex_);
    PropertyListeners listeners_ GUARDED_BY(mutex_);
    std::vector<SimFailRule> failRules_ GUARDED_BY(mutex_);
    AudioObjectID defaultDevice_ GUARDED_BY(mutex_) = 0;
    SimTapFormat tapFormat_ GUARDED_BY(mutex_);
    bool nullIOProc_ GUARDED_BY(mutex_) = false;
    bool neverAlive_ GUARDED_BY(mutex_) = false;
    bool denyCapture_ GUARDED_BY(mutex_) = false;

    std::vector<SimTimedStatement> timed_ GUARDED_BY(mutex_);
    size_t nextTimed_ GUARDED_BY(mutex_) = 0;
    double worldTime_ GUARDED_BY(mutex_) = 0.0;

    uint64_t cycles_ GUARDED_BY(mutex_) = 0;
    std::vector<float> stereo_ GUARDED_BY(mutex_);  // this cycle's frames for the listener
    bool recording_ GUARDED_BY(mutex_) = false;
    // Written under mutex_ by runCycles' cycles alone, and read by its caller once it returned.
    std::vector<float> played_;
    SimWav wav_ GUARDED_BY(mutex_);
    SimTrace trace_ GUARDED_BY(mutex_);
    std::function<void(const std::string&)> traceSink_ GUARDED_BY(mutex_);

    std::vector<std::function<void()>> deferred_ GUARDED_BY(mutex_);
    std::vector<AudioDeviceIOBlock> dropped_ GUARDED_BY(mutex_);

    SimClockThread realTime_;
};

template <typename F>
auto SimAudioSystem::locked(F&& f) -> decltype(f()) {
    MutexLock lock(mutex_);
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        std::vector<std::function<void()>> calls = std::exchange(deferred_, {});
        std::vector<AudioDeviceIOBlock> blocks = std::exchange(dropped_, {});
        lock.unlock();
        for (auto& call : calls) call();
    } else {
        auto result = f();
        std::vector<std::function<void()>> calls = std::exchange(deferred_, {});
        std::vector<AudioDeviceIOBlock> blocks = std::exchange(dropped_, {});
        lock.unlock();
        for (auto& call : calls) call();
        return result;
    }
}

// Builds a simulated system from world text and makes it the audio system in use. Throws like
// the constructor.
SimAudioSystem& useSimWorld(std::string_view worldText, const SimOptions& options = {});

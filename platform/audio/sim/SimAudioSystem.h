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
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/audio/AudioBackend.h"
#include "platform/audio/PropertyListeners.h"
#include "platform/audio/sim/SimObjects.h"
#include "platform/audio/sim/SimTrace.h"
#include "platform/audio/sim/SimWav.h"
#include "platform/audio/sim/SimWorld.h"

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

    // Everything below runs with mutex_ held.
    void apply(const SimStatement& statement, bool timed);
    void applyDue();
    void addDevice(const SimStatement& statement, bool timed);
    void addProcess(const SimStatement& statement, bool timed);
    void removeDevice(AudioObjectID id);
    void setDefault(AudioObjectID id, bool notify);
    void notify(AudioObjectID object, AudioObjectPropertySelector selector);
    void addFailRule(const SimFailRule& rule);
    bool injected(SimOperation operation, AudioObjectPropertySelector selector, OSStatus& status);
    void trace(const std::string& line);
    void dropIOProc(size_t index);

    SimDevice* findDevice(AudioObjectID id);
    SimDevice* findDeviceByUID(const std::string& uid);
    SimProcess* findProcess(AudioObjectID id);
    SimProcess* findProcessByPID(int32_t pid);
    SimTap* findTap(AudioObjectID id);
    SimAggregate* findAggregate(AudioObjectID id);
    SimIOProc* findIOProc(AudioObjectID device, AudioDeviceIOProcID procID);
    bool isStream(AudioObjectID id) const;
    bool objectExists(AudioObjectID id);
    double defaultRate() const;

    struct Value;
    OSStatus lookup(AudioObjectID object, AudioObjectPropertySelector selector, Value& value);

    void runCycle();
    void fillTapInput(SimIOProc& proc);
    void mixInto(const SimIOProc& proc, SimDevice& device);

    void realTimeLoop();
    void stopRealTime();

    mutable std::mutex mutex_;
    AudioObjectID nextObject_ = 2;
    uint32_t nextIOProc_ = 1;
    std::vector<SimDevice> devices_;
    std::vector<SimProcess> processes_;
    std::vector<SimTap> taps_;
    std::vector<SimAggregate> aggregates_;
    std::vector<std::unique_ptr<SimIOProc>> ioProcs_;
    PropertyListeners listeners_;
    std::vector<SimFailRule> failRules_;
    AudioObjectID defaultDevice_ = 0;
    SimTapFormat tapFormat_;
    bool nullIOProc_ = false;
    bool neverAlive_ = false;
    bool denyCapture_ = false;

    std::vector<SimTimedStatement> timed_;
    size_t nextTimed_ = 0;
    double worldTime_ = 0.0;

    uint64_t cycles_ = 0;
    std::vector<float> stereo_;  // this cycle's frames for the listener
    bool recording_ = false;
    std::vector<float> played_;
    SimWav wav_;
    SimTrace trace_;
    std::function<void(const std::string&)> traceSink_;

    std::vector<std::function<void()>> deferred_;
    std::vector<AudioDeviceIOBlock> dropped_;

    std::mutex threadMutex_;
    std::condition_variable threadWake_;
    bool stopping_ = false;
    std::thread thread_;
};

template <typename F>
auto SimAudioSystem::locked(F&& f) -> decltype(f()) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto finish = [&] {
        std::vector<std::function<void()>> calls = std::move(deferred_);
        std::vector<AudioDeviceIOBlock> blocks = std::move(dropped_);
        deferred_.clear();
        dropped_.clear();
        lock.unlock();
        for (auto& call : calls) call();
    };
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        finish();
    } else {
        auto result = f();
        finish();
        return result;
    }
}

// Builds a simulated system from world text and makes it the audio system in use. Throws like
// the constructor.
SimAudioSystem& useSimWorld(std::string_view worldText, const SimOptions& options = {});

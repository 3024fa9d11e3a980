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
// Its parts, one job each:
//
//   SimAudioSystem   the audio layer's operations and the tests' controls: takes the lock, hands
//                    each call to the part that answers it, runs what waits for the lock's release
//   SimState         the world's objects (devices, processes, taps, aggregate devices, IO blocks,
//                    listeners, fail rules, switches), the lock that guards them, their lookups
//   SimTimeline      the world's statements taking effect as the world clock reaches them
//   SimCycle         one IO cycle: tones, taps, IO blocks, the default device to the listener
//   SimDevices.h     the tap, aggregate-device and IO-block operations (functions on SimState)
//   SimProperties.h  the property operations (functions on SimState)
//   SimClockThread   the real-time thread that runs one cycle after another
//   SimWorld, SimWav, SimTrace, SimBackend   the world text, the WAV file, the call trace, and
//                    the simulator built from the environment
//
// Which thread runs what, and what guards what:
//   - no lock needed: SimWorld's parsing and SimBackend's reading of the environment;
//   - under state_.mutex (GUARDED_BY and REQUIRES, checked by clang), on the caller's thread or
//     SimClockThread's: every operation, every cycle and the IO blocks it calls; SimState's
//     fields, and SimTimeline and SimCycle whole (with the WAV file, and the trace file or sink
//     inside SimState);
//   - after state_.mutex is released, on the same thread: the listener calls an operation queued
//     and the destruction of IO blocks it dropped;
//   - SimClockThread's own mutex guards only its thread handle and stop flag; it calls each
//     cycle with that mutex released.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/audio/AudioBackend.h"
#include "platform/audio/sim/SimClockThread.h"
#include "platform/audio/sim/SimCycle.h"
#include "platform/audio/sim/SimState.h"
#include "platform/audio/sim/SimTimeline.h"
#include "platform/foundation/Mutex.h"
#include "platform/foundation/Relaxed.h"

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
    // Whether sound moves through the takeover's devices; it does unless a test stalled it.
    bool soundFlows(AudioObjectID device) override;
    // Stops (or starts again) the sound through every device, as a sink that no longer runs
    // would: the cycles still run, but the takeover's flow watch finds nothing moved.
    void stallSound(bool stalled) { stalled_.store(stalled); }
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

    SimState state_;
    SimTimeline timeline_ GUARDED_BY(state_.mutex);
    SimCycle cycle_ GUARDED_BY(state_.mutex);
    // Written under the mutex by runCycles alone, and read by its caller once it returned.
    std::vector<float> played_;
    SimClockThread realTime_;
    // Set by a test's thread, read by the control queue's.
    Relaxed<bool> stalled_{false};
};

template <typename F>
auto SimAudioSystem::locked(F&& f) -> decltype(f()) {
    MutexLock lock(state_.mutex);
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        std::vector<std::function<void()>> calls = std::exchange(state_.deferred, {});
        std::vector<AudioDeviceIOBlock> blocks = std::exchange(state_.dropped, {});
        lock.unlock();
        for (auto& call : calls) call();
    } else {
        auto result = f();
        std::vector<std::function<void()>> calls = std::exchange(state_.deferred, {});
        std::vector<AudioDeviceIOBlock> blocks = std::exchange(state_.dropped, {});
        lock.unlock();
        for (auto& call : calls) call();
        return result;
    }
}

// Builds a simulated system from world text and makes it the audio system in use. Throws like
// the constructor.
SimAudioSystem& useSimWorld(std::string_view worldText, const SimOptions& options = {});

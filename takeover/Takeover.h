// The one takeover: the tap, aggregate device and IO block that carry the meeting programs' sound,
// and the gain state that the IO cycle follows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/Proc.h"
#include "platform/audio/AudioHardware.h"
#include "platform/dispatch/Dispatch.h"
#include "takeover/Relaxed.h"
#include "takeover/RenderKernels.h"

class Takeover {
  public:
    // The result of start.
    struct Outcome {
        enum class Kind { failed, ok, notAllowed };
        Kind kind;
        std::string message;  // for failed: the failing step and its status

        static Outcome failed(std::string message) { return {Kind::failed, std::move(message)}; }
        static Outcome ok() { return {Kind::ok, {}}; }
        static Outcome notAllowed() { return {Kind::notAllowed, {}}; }
    };

    Takeover();
    // Releases the IO queue only; whatever is built stays until stop.
    ~Takeover() = default;
    Takeover(const Takeover&) = delete;
    Takeover& operator=(const Takeover&) = delete;

    // Written by start and stop only.
    AudioObjectID tapID = 0;
    AudioObjectID aggID = 0;
    AudioDeviceIOProcID procID = nullptr;
    const std::unique_ptr<DispatchQueue> queue;

    // Gain state, shared with the IO cycle.
    Relaxed<float> target{1.0f};
    Relaxed<float> cur{1.0f};
    Relaxed<float> step{1.0f / 1440.0f};
    Relaxed<float> stepDown{1.0f / 1440.0f};
    Relaxed<float> stepUp{1.0f / 1440.0f};
    Relaxed<float> sampleRate{48000.0f};
    Relaxed<float> lastLevel{0.25f};
    Relaxed<int64_t> tapBufs{1};
    bool floatOK = true;
    Relaxed<int64_t> callbacks{0};
    Relaxed<float> peakIn{0.0f};
    Relaxed<float> peakOut{0.0f};
    Relaxed<float> lowest{1.0f};

    // True while a takeover is built.
    bool active() const { return aggID != 0; }

    // Sets a new target and the ramp steps that reach it.
    void fade(float level);

    // Builds a takeover of the processes; nothing may be built yet.
    Outcome start(const std::vector<Proc>& procs);
    // Tears down whatever is built; harmless when nothing is.
    void stop();
    // A status as text: '!hog' for printable four-character codes, else signed decimal.
    static std::string code(OSStatus status);

    // One IO cycle: the tapped input, ramped, into every output buffer. Real-time safe.
    void render(const AudioBufferList* input, AudioBufferList* output);
    // The same with the given kernels, which the processor must support; for tests and benchmarks.
    void render(const AudioBufferList* input, AudioBufferList* output, RenderKernels kernels);
};

// The one takeover: the tap, aggregate device and IO block that carry the meeting programs' sound,
// and the gain state that the IO cycle follows.
//
// takeover/, and where each part runs:
//   Takeover.h, Takeover.cpp  the object, its gain methods, building and tearing down a
//                             takeover: the control queue
//   PlainRender.h/.cpp        one IO cycle frame by frame: the IO cycle (real-time)
//   Render.cpp                the entry point per instruction set and the choice among them
//   Kernel*.h, Lanes.h        the vector kernels: gains, peaks, buffer shapes, lanes (real-time)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/Proc.h"
#include "platform/audio/AudioHardware.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Relaxed.h"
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
    AudioObjectID tapID = 0;  // the process tap; 0: none
    AudioObjectID aggID = 0;  // the aggregate device of the tap and the output; 0: none
    AudioDeviceIOProcID procID = nullptr;  // the IO block's registration on aggID
    // The queue handed to the audio layer for the IO block ("mullwick.io", user-interactive). No
    // backend of ours runs anything on it: PipeWire calls the block on its own data thread and the
    // simulator on its IO thread, so the queue only names where the block belongs, starts no
    // thread (a queue starts one with its first work) and its quality of service is never applied.
    const std::unique_ptr<DispatchQueue> queue;

    // The gain state. The control queue changes it only through the methods below; the IO cycle
    // reads the target and the steps and moves cur. All gains are linear, all steps gain per frame.
    Relaxed<float> target{1.0f};  // where the gain is heading, 0 ... 1
    Relaxed<float> cur{1.0f};     // the gain of the last frame of the last IO cycle
    // The fast step: 0 to 1 in 30 ms at the device's rate; set by start, used by riseToFull.
    Relaxed<float> step{1.0f / 1440.0f};
    Relaxed<float> stepDown{1.0f / 1440.0f};  // fall per frame while cur is above the target
    Relaxed<float> stepUp{1.0f / 1440.0f};    // rise per frame while cur is below the target
    Relaxed<float> sampleRate{48000.0f};      // the device's frames per second, at least 8000
    // The last level below 1 that fade was given (the duck level): the ramp distance is from it
    // to 1, so a duck falls in one second and a restore rises in 1.5, whatever the level.
    Relaxed<float> lastLevel{0.25f};
    // Buffers the tap fills per cycle: its channel count when non-interleaved, else 1. The tap's
    // buffers are the last ones of the IO cycle's input list.
    Relaxed<int64_t> tapBufs{1};
    bool floatOK = true;  // whether the tap's samples are 32-bit floats; start refuses others

    // The meters, kept by the IO cycle, reported and restarted by the status line.
    Relaxed<int64_t> callbacks{0};  // IO cycles since start
    Relaxed<float> peakIn{0.0f};    // the largest |sample| tapped since the restart
    Relaxed<float> peakOut{0.0f};   // the largest |sample| written since the restart
    Relaxed<float> lowest{1.0f};    // the lowest cur since the restart

    // True while a takeover is built.
    bool active() const { return aggID != 0; }
    // Whether sound moved through the built takeover since the last call, as the audio system
    // measures it; true where it does not say (it cannot have stopped where it never stops).
    bool flowing() const;

    // Sets a new target (level clamped to 0 ... 1; NaN means 1) and the ramp steps that reach it.
    void fade(float level);
    // Heads for full gain at the fast step, so it is there within 30 ms: before a takeover is
    // given back. The next fade brings the slow steps back.
    void riseToFull();
    // The programs play directly again, so the gain is full: the next takeover starts from there.
    void settleAtFull();
    // Starts a new meter window: no peaks yet, the lowest gain is the current one.
    void restartMeters();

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

// The PipeWire side of one aggregate device: a capture stream that the tapped programs' streams
// are moved into, and a playback stream to the main sub-device that carries the IO block's output.
// Both are in one link group, so the session manager never links them to each other, and in one
// node group, so the server runs them, and the programs that play into the capture stream, under
// one driver: the playback's sink's, on that sink's clock and at its rate. The session manager
// links neither: the session links the playback stream to its sink itself (see
// PlaybackRouter.h). The capture stream's cycle sets off the playback stream's, so the IO block
// turns each cycle's sound into that same cycle's output: no latency is added. Every call is made
// with the thread loop locked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/foundation/Relaxed.h"

struct pw_core;
struct pw_proxy;
struct pw_stream;

// One IO block and everything its cycle needs, made outside the cycle.
struct PipeWireIOProc {
    explicit PipeWireIOProc(AudioDeviceIOBlock block);

    AudioDeviceIOBlock block;
    AudioBufferListStorage inputList{2};  // the capture's planes, one channel each
    AudioBufferListStorage outputList{1};
    double sampleTime = 0.0;
};

class TapStreams {
  public:
    // The most frames one cycle handles; longer cycles are cut to it.
    static constexpr uint32_t MAX_FRAMES = 8192;
    static constexpr uint32_t CHANNELS = 2;

    // name: unique, used in both node names. onChange is called on the loop thread after a
    // state change of either stream.
    TapStreams(pw_core* core, const std::string& name, double rate, std::function<void()> onChange);
    ~TapStreams();
    TapStreams(const TapStreams&) = delete;
    TapStreams& operator=(const TapStreams&) = delete;

    // True once both streams are connected and have their nodes.
    bool ready() const;
    // The capture and playback streams' node ids, or 0.
    uint32_t captureNode() const;
    uint32_t playbackNode() const;
    // Whether the playback stream's node runs.
    bool playbackStreaming() const { return playbackStreaming_.load(std::memory_order_relaxed); }
    // Stops the playback stream's node, or lets it run again: its converter takes a new port
    // layout only while the node does not run, and a node in a group that runs (ours, while the
    // programs play into the capture stream) keeps running without links of its own.
    void pausePlayback(bool paused);
    // The sample rate the streams were made with.
    double rate() const { return rate_; }
    // A stream failed; its error text.
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

    // The IO block the playback cycle calls, or null for silence. Taking one away waits until no
    // cycle uses it any more. Setting one ends a pass-through.
    void setIOProc(PipeWireIOProc* proc);
    // Without an IO block, what comes in goes out at the hand-off gain instead of silence: streams
    // waiting for a rebuild or being let go keep the programs heard as they were until a new IO
    // block takes over or the session manager has linked them elsewhere.
    void passThrough() { passThrough_.store(true); }
    // The gain the takeover last gave the programs, handed over as it stops; passes the programs
    // through at it from the moment the IO block goes.
    void handOff(float gain) {
        handOffGain_.store(gain);
        passThrough();
    }
    // A third stream, the bridge, is never linked by the session manager: links of our own bring
    // a program into it while the session manager moves the program into the capture stream or
    // out of it, so that it is heard while it has no link of the session manager's. What the
    // bridge brings in is added to the capture while bridging is on; off, it is dropped (the
    // program still plays directly, and would be heard twice). It runs for the streams' whole
    // life, in every cycle, linked or not: started or stopped during a hold, a node of the group
    // costs the held programs a cycle now and then.
    uint32_t bridgeNode() const;
    void bridging(bool on) { bridging_.store(on); }
    // Bridging into a capture stream nothing played into: the bridge is dropped in every cycle
    // in which the capture stream carries sound of its own.
    void bridgeUntilCaptured(bool on) { untilCaptured_.store(on); }
    // While listening, cycles in which the bridge carried sound are counted: a link is called
    // active some cycles before sound runs through it.
    void listenToBridge(bool on) { listening_.store(on); }
    uint32_t bridgeCycles() const { return bridgeCycles_.load(); }
    // The cycles set off so far, by the capture stream or by the bridge; each runs the playback
    // stream once.
    uint32_t cycles() const { return cycles_.load(); }
    // While bridging, the cycles in which the capture stream itself carried sound.
    uint32_t capturedCycles() const { return capturedCycles_.load(); }

    // Links of our own from the playback stream's ports to a sink's; they go with the streams.
    struct SinkLinks {
        uint32_t sink = 0;                                 // the sink's node, or 0: none
        std::vector<std::pair<uint32_t, uint32_t>> ports;  // (ours, the sink's) of each link
        std::vector<pw_proxy*> links;                      // one a pair; null where none was made
        void clear();
    };
    // Where the playback stream plays: the sink it is wanted on (by node name), the links that
    // carry it there, and while it goes to another sink, the links to that one until they run.
    struct Route {
        std::string sinkName;
        SinkLinks current;
        SinkLinks next;
        std::optional<uint32_t> playingSince;  // cycles() once the next links ran
        std::chrono::steady_clock::time_point deadline;
        // Since when one of the current links has not run, and how often they were made anew
        // since they last all ran (see PlaybackRouter::heal).
        std::optional<std::chrono::steady_clock::time_point> stalledSince;
        unsigned relinks = 0;
        // The channels the playback stream's ports carry once made, or last asked of them (see
        // PortLayout.h), and until when to wait for them before linking the ports there are:
        // the ports as made are waited for as long as they take.
        std::vector<std::string> layout;
        bool layoutAsked = true;
        bool pausedForLayout = false;
        std::chrono::steady_clock::time_point layoutDeadline =
            std::chrono::steady_clock::time_point::max();
    };
    Route route;

  private:
    struct Side;
    void onCapture();
    void onPlayback();
    void onBridge();
    void stateChanged(int state, const char* error);
    void playbackStateChanged(bool streaming);
    void waitForCycles();
    void countCycle(pw_stream* from);
    float* bridgedPlane(uint32_t channel) { return bridged_.data() + size_t(channel) * MAX_FRAMES; }

    std::unique_ptr<Side> capture_;
    std::unique_ptr<Side> playback_;
    std::unique_ptr<Side> bridge_;
    std::function<void()> onChange_;
    double rate_ = 0.0;
    std::string error_;
    // Ordered: the data thread acquires the IO block, and the buffers a new stream state brings,
    // after the loop thread released them.
    std::atomic<PipeWireIOProc*> proc_{nullptr};
    std::atomic<bool> playbackStreaming_{false};
    // Single words alone: no other field is read by their value.
    Relaxed<bool> passThrough_{false};
    Relaxed<float> handOffGain_{1.0f};
    Relaxed<bool> bridging_{false};
    Relaxed<bool> listening_{false};
    Relaxed<bool> untilCaptured_{false};
    Relaxed<uint32_t> bridgeCycles_{0};
    Relaxed<uint32_t> cycles_{0};
    Relaxed<uint32_t> capturedCycles_{0};
    // The bridge's last cycle, one plane per channel, kept for the playback cycle, and where the
    // IO block writes before its output is split into the playback stream's planes (the data
    // thread's alone, like the count of cycles the bridge saw last).
    std::vector<float> bridged_;
    std::vector<float> interleaved_;
    uint32_t bridgedFrames_ = 0;
    uint32_t cyclesSeen_ = 0;
};

// The backend's inside: one connection to PipeWire on a thread loop, the registry copied into
// AudioObjects, and the streams of each aggregate device. Every member is used with the thread
// loop locked; PipeWire's callbacks run on the loop thread, which holds that lock.
#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pipewire/AudioObjects.h"
#include "platform/audio/pipewire/PipeWireBackend.h"
#include "platform/audio/pipewire/TapStreams.h"

class PipeWireSession {
  public:
    // ownPid: the mullwick whose nodes count as our own (a guardian's is its parent's).
    explicit PipeWireSession(int32_t ownPid = int32_t(getpid()));
    ~PipeWireSession();

    // Locks the loop for the scope.
    class Lock {
      public:
        explicit Lock(PipeWireSession& session) : loop_(session.loop_) {
            pw_thread_loop_lock(loop_);
        }
        ~Lock() { pw_thread_loop_unlock(loop_); }

      private:
        pw_thread_loop* loop_;
    };

    // Connects when not connected and the last try is a while ago. True when connected.
    bool ensureConnected();
    // Connected, with the registry copied whole: a connection being made is not yet one.
    bool connected() const { return core_ != nullptr && !lost_ && !connecting_; }
    // Learns from the server at once whether our connection still stands (a connection ended
    // from outside is otherwise noticed a moment later), and connects anew at once if not.
    void catchUp();
    bool hasMetadata() const { return metadata_ != nullptr; }
    // Whether the "default" metadata lets us write.
    bool mayWriteMetadata() const;

    // Writes to the "default" metadata; the copy follows at once so that later decisions see them.
    // Writes that take a playing stream into one of our capture nodes, or out of one, reach the
    // server once a bridge carries the stream (see PipeWireBridges.cpp).
    void apply(const std::vector<MetadataWrite>& writes);
    // Asks the server to destroy a global object (needs our permission to).
    void destroyGlobal(uint32_t id) {
        if (registry_) pw_registry_destroy(registry_, id);
    }
    // Whether a stream not of ours is linked into a node of ours now.
    bool linkedIntoOwnNodes() const;
    // Waits until every move held back for a bridge has been written, at most until the bridges'
    // own deadline.
    void sendBridgedMoves();
    // Waits until the server has handled everything sent so far, at most `seconds`.
    bool roundtrip(double seconds);
    // Waits for the loop to signal a change, at most until the deadline; false at the deadline.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // Whether the server refused us something since the last clearRefused.
    bool refused() const { return refused_; }
    void clearRefused() { refused_ = false; }

    // A new aggregate's streams.
    std::unique_ptr<TapStreams> makeStreams(const std::string& name, const std::string& sinkName,
                                            double rate);

    // Keeps a destroyed aggregate device's streams for a moment, with the programs still in them:
    // a rebuild that follows at once takes them over (adopt), so the programs are never heard
    // directly in between. Otherwise the programs go back where they were at the deadline.
    void park(std::unique_ptr<TapStreams> streams, double rate);
    // The parked streams for a new aggregate device playing to the given sink, or null. Streams
    // parked for another sink are sent to this one, whatever its rate: they keep their own.
    std::unique_ptr<TapStreams> adopt(const std::string& sinkName);
    // Puts the parked streams' programs back and lets the streams go once the session manager
    // has had time to link the programs elsewhere; until then they pass the programs through.
    void flushParked();

    // Called after each change of what the graph holds.
    void onGraphChange(std::function<void()> handler) { graphChanged_ = std::move(handler); }

    AudioObjects objects;
    // The streams of each aggregate device that has them.
    std::map<AudioObjectID, std::unique_ptr<TapStreams>> streams;

  private:
    struct Bound;
    struct Port {
        uint32_t node = 0;
        bool output = false;
        bool monitor = false;
        std::string channel;  // audio.channel, e.g. "FL"
    };
    struct Link {
        uint32_t outNode = 0, outPort = 0, inNode = 0, inPort = 0;
        bool active = false;
    };
    // A program's stream carried by links of ours into a capture node's bridge stream while
    // the session manager moves it into that capture node or out of it.
    struct Bridge {
        uint32_t stream = 0;  // the program's stream node
        uint32_t capture = 0;
        std::vector<std::pair<uint32_t, uint32_t>> ports;  // (output, input) of each of our links
        std::vector<pw_proxy*> links;
        std::vector<MetadataWrite> writes;  // the move, sent once our links run
        std::optional<MetadataValue> targetBefore;
        std::vector<uint32_t> replaced;  // the stream's links as the move went out
        bool moved = false;
        bool into = true;          // into the capture node; else out of it
        bool intoSilence = false;  // into a capture node nothing else played into
        std::chrono::steady_clock::time_point deadline;
        std::optional<uint32_t> heardBefore;   // the capture's bridgeCycles() once our links ran
        std::optional<uint32_t> playingSince;  // its cycles() once our playback stream's link ran
        std::optional<uint32_t> linkedSince;   // its capturedCycles() once the new link ran
    };
    void send(const MetadataWrite& write);
    // Tells the guardian's page which nodes are ours now, when that changed.
    void publishOwnNodes();
    // Tells the guardian's page where each moved stream was before. Streams put back are
    // forgotten only with `forget`, and then not while a bridge still holds their writes.
    void publishPlaces(bool forget);
    // Whether a bridge holds writes the server has not had yet.
    bool holdsUnsentMoves() const;
    TapStreams* streamsWithCapture(uint32_t node);
    // The streams of every aggregate device, parked and draining ones included.
    std::vector<TapStreams*> allStreams();
    // The capture node of ours a write to the stream's target takes it into or out of, or 0.
    uint32_t bridgeCaptureFor(uint32_t stream, const MetadataWrite& write);
    bool startBridge(uint32_t stream, uint32_t capture, std::vector<MetadataWrite> writes);
    void advanceBridges();
    void endBridge(Bridge& bridge);
    bool linkedInto(uint32_t stream, uint32_t node) const;
    bool hasActiveLink(uint32_t stream) const;
    // Links our playback streams, and `also`'s, to their sinks (see PipeWirePlayback.cpp).
    void routePlayback(TapStreams* also = nullptr);
    TapStreams::SinkLinks linkToSink(uint32_t playback, uint32_t sink);
    // The audio.channel of each of a node's ports in one direction, monitors left out.
    std::vector<std::string> portChannels(uint32_t node, bool output) const;
    // Asks a node of ours to make its output ports anew, carrying these channels; false when the
    // request could not be sent.
    bool setPortLayout(uint32_t node, const std::vector<std::string>& channels, double rate);
    // A link of our own from one port to another: it lives on our connection and goes with it.
    pw_proxy* makeLink(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort);
    bool linksRun(const TapStreams::SinkLinks& sinkLinks) const;
    bool portsThere(const TapStreams::SinkLinks& sinkLinks) const;
    // Starts a timer of ours ticking every 10 ms, or stops it.
    void tickEvery10ms(spa_source* timer, bool on);
    // A second connection, for setPortLayout alone.
    pw_core* configCore_ = nullptr;
    pw_registry* configRegistry_ = nullptr;
    spa_source* playbackTimer_ = nullptr;
    bool playbackTimerOn_ = false;
    std::map<uint32_t, Port> ports_;
    std::map<uint32_t, Link> links_;
    std::vector<std::unique_ptr<Bridge>> bridges_;
    spa_source* bridgeTimer_ = nullptr;
    void connect();
    void disconnect();
    // Says on standard error when the server cannot be reached, and when it can again: without
    // it, no PipeWire would look like no meeting.
    enum class Reach { unknown, reached, unreachable };
    Reach reach_ = Reach::unknown;
    void noteReach(bool reached, const std::string& why);
    void global(uint32_t id, uint32_t permissions, const char* type, const spa_dict* props);
    void globalRemoved(uint32_t id);
    void changed();

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    pw_core_events coreEvents_{};
    pw_registry_events registryEvents_{};
    std::map<uint32_t, std::unique_ptr<Bound>> bound_;
    pw_metadata* metadata_ = nullptr;
    uint32_t metadataID_ = 0;
    uint32_t metadataPermissions_ = 0;
    int pendingSync_ = -1;
    bool synced_ = false;
    bool lost_ = false;
    // A thread is making the connection: its roundtrips let go of the loop's lock, and until
    // they are done the copy of the registry holds objects without their full properties.
    bool connecting_ = false;
    // Our own nodes as the guardian's page has them now.
    std::vector<uint64_t> publishedOwnNodes_;
    std::map<uint64_t, uint64_t> publishedPlaces_;  // as the guardian's page has them
    bool refused_ = false;
    std::chrono::steady_clock::time_point lastTry_{};
    std::function<void()> graphChanged_;
    struct Parked {
        std::unique_ptr<TapStreams> streams;
        double rate = 0.0;
    };
    std::optional<Parked> parked_;
    struct Draining {
        std::unique_ptr<TapStreams> streams;
        std::chrono::steady_clock::time_point until;
    };
    // Let-go streams still passing their programs through, oldest first.
    std::vector<Draining> draining_;
    void drain(std::unique_ptr<TapStreams> streams);
    void dropDrained();
    // Brings a lost or missing server back while nobody asks anything, and flushes parked
    // streams at their deadline.
    std::thread watcher_;
    std::mutex watcherMutex_;
    std::condition_variable watcherWake_;
    bool stopping_ = false;
    bool serverLost_ = false;  // under watcherMutex_: wakes the watcher to bring the server back
    // Tells the watcher the connection is gone (taken down or lost); called with the loop locked.
    void serverLost();
    std::optional<std::chrono::steady_clock::time_point> parkedUntil_;  // under watcherMutex_
    std::optional<std::chrono::steady_clock::time_point> drainedAt_;    // under watcherMutex_
};

// The backend's inside: one connection to PipeWire on a thread loop, the registry copied into
// AudioObjects, and the streams of each aggregate device. Its parts, one job each:
//
//   PipeWireSession   the connection, the registry's copy (objects, ports, links), our streams
//   MetadataWriter    writes to the "default" metadata; the guardian's page told what to give back
//   Bridges           each move of a playing stream carried by links of ours until it runs
//   PlaybackRouter    our playback streams linked to their sinks, in the sinks' port layout
//   StreamParking     a torn-down device's streams kept for a rebuild, then let go
//   Watcher           its own thread: brings the server back, and parked streams' deadlines
//   TapStreams        one aggregate device's capture, playback and bridge streams
//
// Which thread runs what:
//   - no server needed: AudioObjects, Graph, StreamMoves, GiveBack's writes, PortLayout,
//     PlaybackPlanes, ProcessIdentity, Props (plain data, tested without PipeWire);
//   - the loop thread or a caller holding the loop lock (Lock): every member of the parts above
//     and of TapStreams outside its process callbacks; PipeWire calls back on the loop thread,
//     which holds that lock;
//   - the Watcher's thread: its own state under its mutex, and the session under the loop lock;
//   - real-time, the data thread: TapStreams' process callbacks alone, which touch only the
//     streams' buffers, atomics and the guardian's heartbeat (no lock, allocation or log).
#pragma once

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/pipewire/AudioObjects.h"
#include "platform/audio/pipewire/Bridges.h"
#include "platform/audio/pipewire/MetadataReread.h"
#include "platform/audio/pipewire/MetadataWriter.h"
#include "platform/audio/pipewire/PlaybackRouter.h"
#include "platform/audio/pipewire/Props.h"
#include "platform/audio/pipewire/StreamParking.h"
#include "platform/audio/pipewire/TapStreams.h"
#include "platform/audio/pipewire/Watcher.h"

class PipeWireSession {
  public:
    // ownPid: the mullwick whose nodes count as our own (a guardian's is its parent's).
    explicit PipeWireSession(int32_t ownPid = int32_t(getpid()));
    ~PipeWireSession();
    PipeWireSession(const PipeWireSession&) = delete;
    PipeWireSession& operator=(const PipeWireSession&) = delete;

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
    bool hasMetadata() const { return writer_.bound(); }
    // Whether the "default" metadata lets us write.
    bool mayWriteMetadata() const { return writer_.mayWrite(); }

    // Writes to the "default" metadata (see MetadataWriter).
    void apply(const std::vector<MetadataWrite>& writes) { writer_.apply(writes); }
    // Asks the server to destroy a global object (needs our permission to).
    void destroyGlobal(uint32_t id) {
        if (registry_) pw_registry_destroy(registry_, id);
    }
    // Whether a stream not of ours is linked into a node of ours now.
    bool linkedIntoOwnNodes() const;
    // Waits until every move held back for a bridge has been written, at most until the bridges'
    // own deadline.
    void sendBridgedMoves() { bridges_.sendHeldMoves(); }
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

    // Parking (see StreamParking): streams parked for another sink are sent to this one,
    // whatever its rate: they keep their own.
    void park(std::unique_ptr<TapStreams> streams, double rate) {
        parking_.park(std::move(streams), rate);
    }
    std::unique_ptr<TapStreams> adopt(const std::string& sinkName) {
        return parking_.adopt(sinkName);
    }
    void flushParked() { parking_.flushParked(); }

    // Called after each change of what the graph holds.
    void onGraphChange(std::function<void()> handler) { graphChanged_ = std::move(handler); }

    AudioObjects objects;
    // The streams of each aggregate device that has them.
    std::map<AudioObjectID, std::unique_ptr<TapStreams>> streams;

    // What the parts share: the registry's ports and links, every aggregate device's streams,
    // and links and timers of our own.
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
    const std::map<uint32_t, Port>& ports() const { return ports_; }
    const std::map<uint32_t, Link>& links() const { return links_; }
    bool linkedInto(uint32_t stream, uint32_t node) const;
    bool hasActiveLink(uint32_t stream) const;
    // The audio.channel of each of a node's ports in one direction, monitors left out.
    std::vector<std::string> portChannels(uint32_t node, bool output) const;
    bool linksRun(const TapStreams::SinkLinks& sinkLinks) const;
    bool linkRuns(uint32_t outPort, uint32_t inPort) const;
    bool portsThere(const TapStreams::SinkLinks& sinkLinks) const;
    // The streams of every aggregate device, parked and draining ones included.
    std::vector<TapStreams*> allStreams() const;
    TapStreams* streamsWithCapture(uint32_t node) const;
    // A link of our own from one port to another: it lives on our connection and goes with it.
    pw_proxy* makeLink(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort);
    // Another connection to the same server, or null.
    pw_core* connectAgain();
    // A timer on the loop, stopped until ticked; removeTimer takes null too.
    spa_source* addTimer(void (*tick)(void* data, uint64_t expirations), void* data);
    void removeTimer(spa_source* timer);
    // Starts a timer ticking every 10 ms, or stops it.
    void tickEvery10ms(spa_source* timer, bool on);
    // Has a timer tick once, after the delay.
    void tickOnceIn(spa_source* timer, std::chrono::milliseconds delay);
    // Binds the "default" metadata again, so that every entry comes as it stands (see
    // MetadataReread.h); false when it must wait, as writes of ours are not through yet.
    bool rereadMetadata();
    // Wakes whoever waits on the loop.
    void signal() { pw_thread_loop_signal(loop_, false); }
    MetadataWriter& writer() { return writer_; }
    Bridges& bridges() { return bridges_; }
    PlaybackRouter& router() { return router_; }
    Watcher& watcher() { return watcher_; }

  private:
    // One object bound through the registry, so that its full properties and changes reach us.
    struct Bound {
        enum class Kind { node, client, metadata, link };
        PipeWireSession* session = nullptr;
        Kind kind = Kind::node;
        uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        union {
            pw_node_events node;
            pw_client_events client;
            pw_metadata_events metadata;
            pw_link_events link;
        } events{};

        Bound(PipeWireSession* session, Kind kind, uint32_t id, pw_proxy* proxy)
            : session(session), kind(kind), id(id), proxy(proxy) {}
        ~Bound() {
            spa_hook_remove(&listener);
            if (proxy) pw_proxy_destroy(proxy);
        }
    };
    void listenToServer();
    void connect();
    void disconnect();
    // Says on standard error when the server cannot be reached, and when it can again: without
    // it, no PipeWire would look like no meeting.
    enum class Reach { unknown, reached, unreachable };
    void noteReach(bool reached, const std::string& why);
    void lose();
    // The registry's globals: each kind of object we follow is bound its own way.
    void global(uint32_t id, uint32_t permissions, const char* type, const spa_dict* props);
    std::unique_ptr<Bound> bindNode(uint32_t id, uint32_t permissions, const Props& props);
    std::unique_ptr<Bound> bindClient(uint32_t id, const Props& props);
    std::unique_ptr<Bound> bindLink(uint32_t id);
    std::unique_ptr<Bound> bindMetadata(uint32_t id, uint32_t permissions, const Props& props);
    void notePort(uint32_t id, const Props& props);
    void globalRemoved(uint32_t id);
    void changed();
    // Sets a timer's first tick and the interval after it (zero: once).
    void updateTimer(spa_source* timer, timespec value, timespec interval);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{};
    spa_hook registryListener_{};
    pw_core_events coreEvents_{};
    pw_registry_events registryEvents_{};
    std::map<uint32_t, std::unique_ptr<Bound>> bound_;
    std::map<uint32_t, Port> ports_;
    std::map<uint32_t, Link> links_;
    int pendingSync_ = -1;
    bool synced_ = false;
    bool lost_ = false;
    // A thread is making the connection: its roundtrips let go of the loop's lock, and until
    // they are done the copy of the registry holds objects without their full properties.
    bool connecting_ = false;
    Reach reach_ = Reach::unknown;
    bool refused_ = false;
    std::chrono::steady_clock::time_point lastTry_{};
    std::function<void()> graphChanged_;

    MetadataWriter writer_{*this};
    MetadataReread reread_{*this};
    Bridges bridges_{*this};
    PlaybackRouter router_{*this};
    StreamParking parking_{*this};
    Watcher watcher_;
};

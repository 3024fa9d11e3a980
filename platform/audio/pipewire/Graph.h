// What mullwick knows of the PipeWire graph: nodes, clients and the "default" metadata, copied
// from the registry, and the audio layer's object IDs given to sinks and processes. PipeWire
// reuses node ids as soon as a node goes, so everything that must outlive one node is keyed by
// the node's serial, which is never reused, and a process by its pid and start time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/pipewire/Props.h"

struct GraphNode {
    uint32_t id = 0;
    uint64_t serial = 0;
    uint32_t permissions = 0;
    Props props;
    // The start time of the process behind a stream, once read, and the pid it was read for: a
    // process outlives its streams, so one reading serves every look while the stream lives.
    mutable int32_t startPid = 0;
    mutable uint64_t start = 0;
};

// One process, for the whole of its life: a pid alone can name a later process too.
struct ProcessKey {
    int32_t pid = 0;
    uint64_t start = 0;
    auto operator<=>(const ProcessKey&) const = default;
};

struct MetadataValue {
    std::string type;
    std::string value;
    bool operator==(const MetadataValue&) const = default;
};

class Graph {
  public:
    // ownPid: streams of this process are never listed. startTime answers a process's start time
    // (processStartTime outside tests).
    Graph(int32_t ownPid, std::function<uint64_t(int32_t)> startTime);

    // Hands out the object IDs of everything the audio layer sees. IDs are never reused.
    AudioObjectID newObjectID() { return nextID_++; }

    void putNode(uint32_t id, uint64_t serial, uint32_t permissions);
    void setNodeProps(uint32_t id, Props props);
    void removeNode(uint32_t id);
    void putClient(uint32_t id, Props props);
    void removeClient(uint32_t id);
    // A null value removes the entry.
    void setMetadata(uint32_t subject, const std::string& key, const MetadataValue* value);
    void clearMetadata(uint32_t subject);
    void clearMetadata();
    void clear();

    const GraphNode* node(uint32_t id) const;
    const GraphNode* nodeBySerial(uint64_t serial) const;
    const GraphNode* nodeNamed(const std::string& name) const;
    // The node a "target.object" (serial or name) or "target.node" (id or name) entry names, if
    // it is in the graph; null for "-1" and for nodes that are gone.
    const GraphNode* targetNode(const std::string& key, const MetadataValue& value) const;
    // A node of a mullwick's, of this process or another one.
    static bool isMullwickNode(const GraphNode& node);
    // A node of this process's own.
    bool isOwnNode(const GraphNode& node) const;
    const Props* client(uint32_t id) const;
    std::optional<MetadataValue> metadata(uint32_t subject, const std::string& key) const;
    // The subjects that have an entry with this key.
    std::vector<uint32_t> subjectsWith(const std::string& key) const;
    const std::map<uint32_t, GraphNode>& nodes() const { return nodes_; }

    // Sinks: the audio layer's devices.
    AudioObjectID deviceID(const GraphNode& sink);
    const GraphNode* sinkOfDevice(AudioObjectID device) const;
    const GraphNode* sinkNamed(const std::string& name) const;
    bool hasSink() const;
    // The default sink's device, or 0 when there is none.
    AudioObjectID defaultDevice();

    // Playback streams of other programs, and the processes behind them.
    bool isPlaybackStream(const GraphNode& node) const;
    std::optional<ProcessKey> processOf(const GraphNode& stream) const;
    // A stream another live mullwick has taken in: its sound is that one's to carry.
    bool carriedByAnother(const GraphNode& stream) const;
    // Every process that has a playback stream now, in the order of their IDs, but for streams
    // another mullwick carries. Forgets processes that have ended.
    std::vector<AudioObjectID> processes();
    std::optional<ProcessKey> processKey(AudioObjectID process) const;
    // The process's playback streams, oldest first.
    std::vector<const GraphNode*> streamsOf(AudioObjectID process) const;

  private:
    int32_t ownPid_;
    std::function<uint64_t(int32_t)> startTime_;
    AudioObjectID nextID_ = 100;
    std::map<uint32_t, GraphNode> nodes_;
    std::map<uint32_t, Props> clients_;
    std::map<std::pair<uint32_t, std::string>, MetadataValue> metadata_;
    std::map<uint64_t, AudioObjectID> deviceBySerial_;
    std::map<AudioObjectID, uint64_t> serialOfDevice_;
    std::map<ProcessKey, AudioObjectID> processByKey_;
    std::map<AudioObjectID, ProcessKey> keyOfProcess_;
};

// The node name in a "default.audio.sink" value such as {"name":"alsa_output.pci"}; empty when
// the value holds none.
std::string defaultNodeName(const std::string& json);

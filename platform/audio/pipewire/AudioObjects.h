// The audio layer's objects on PipeWire and their property answers: the system object, devices
// (sinks), processes, taps and aggregate devices. Knows nothing of the PipeWire connection, so
// that every answer can be checked without a server; the backend keeps it in step with the graph.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/AudioHardware.h"
#include "platform/audio/pipewire/Graph.h"
#include "platform/audio/pipewire/StreamMoves.h"

class AudioObjects {
  public:
    struct Tap {
        std::string uuid;
        std::vector<AudioObjectID> processes;
    };
    struct Aggregate {
        AudioObjectID tap = 0;
        std::string name;  // as its description gave them
        std::string uid;
        std::string sinkName;   // the main sub-device's node name
        double rate = 48000.0;  // the rate our streams run at
        AudioObjectID stream = 0;
        uint32_t captureNode = 0;  // node id of our capture stream, 0 until it has one
        bool streamsReady = false;
        bool running = false;
    };

    explicit AudioObjects(Graph graph) : graph(std::move(graph)) {}

    Graph graph;
    StreamMoves moves;
    std::map<AudioObjectID, Tap> taps;
    std::map<AudioObjectID, Aggregate> aggregates;

    OSStatus getSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                     uint32_t* outSize);
    OSStatus get(AudioObjectID object, const AudioObjectPropertyAddress& address, uint32_t* ioSize,
                 void* out);

    // The rate a sink runs at as far as its properties say, else PipeWire's usual rate.
    static double sinkRate(const GraphNode& sink);
    // The stereo 32-bit float format taps deliver at the given rate.
    static AudioStreamBasicDescription tapFormat(double rate);

    // The aggregate's capture node once it is in the graph, else null.
    const GraphNode* captureNodeOf(const Aggregate& aggregate) const;
    bool isAlive(const Aggregate& aggregate) const;

    // The metadata writes that bring the playback of every running aggregate's tapped processes
    // into its capture node, including streams opened since, and put back streams of processes
    // no longer tapped. Streams that cannot be moved are left alone; streams in the capture node
    // of a stopped aggregate or of parked streams stay until those go.
    std::vector<MetadataWrite> syncMoves();
    // The writes that put back every stream moved into the given capture node.
    std::vector<MetadataWrite> putBack(uint32_t captureNode);
    // The writes that send back every other stream routed to a node of ours: the session manager
    // hands a program's saved target to other streams it thinks alike (the same media.role or
    // application), and only held programs may reach our nodes. Removing the entry sends the
    // stream where the session manager would send it anyway. Both syncMoves and putBack add them.
    std::vector<MetadataWrite> strays() const;

    // The capture node of parked streams (see PipeWireSession), 0 when none are parked.
    uint32_t parkedCapture = 0;

    // The name proc_name answers for a process that plays here, or empty.
    std::string processName(int32_t pid) const;

  private:
    // Adds strays() for the streams the writes do not touch already.
    void sendStraysBack(std::vector<MetadataWrite>& writes) const;
    // The metadata value that sends a stream into the given node, empty when the node is gone.
    std::optional<MetadataValue> targetOf(uint32_t node) const;
    OSStatus answer(AudioObjectID object, AudioObjectPropertySelector selector,
                    std::vector<uint8_t>& bytes);
    OSStatus answerSystem(AudioObjectPropertySelector selector, std::vector<uint8_t>& bytes);
    OSStatus answerSink(AudioObjectID object, const GraphNode& sink,
                        AudioObjectPropertySelector selector, std::vector<uint8_t>& bytes) const;
    OSStatus answerAggregate(const Aggregate& aggregate, AudioObjectPropertySelector selector,
                             std::vector<uint8_t>& bytes) const;
    std::vector<const GraphNode*> tappedStreams(const Aggregate& aggregate) const;
};

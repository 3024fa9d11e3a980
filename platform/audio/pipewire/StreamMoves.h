// Moving other programs' playback streams into our capture node and back. The session manager
// routes a stream to the node named by the "target.object" entry of the "default" metadata; we
// write that entry and remember what it held, so that an orderly stop puts each stream back where
// it was (one the user sent to a headset goes back to the headset). If we die instead, our node
// goes with our connection, the entry names a node that no longer exists, and the session manager
// sends the stream to its usual place by itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pipewire/Graph.h"

struct MetadataWrite {
    uint32_t subject;
    std::string key;
    std::optional<MetadataValue> value;  // nothing: remove the entry
    bool operator==(const MetadataWrite&) const = default;
};

class StreamMoves {
  public:
    // The writes that send the stream to the node with serial `into`, remembered for putBack.
    // Nothing when it is there already. Those who remember a stream's target for its next run
    // (WirePlumber's restore-stream) note every target written; a "target.node" naming where the
    // stream was before follows ours, so that what they note is never a node of ours. Ours, in
    // "target.object", is the one the session manager follows.
    std::vector<MetadataWrite> moveTo(const Graph& graph, const GraphNode& stream, uint64_t into);

    // The writes that put one moved stream back, and forgets it. A stream whose target someone
    // else changed since is left where they sent it; one that is gone needs nothing.
    std::vector<MetadataWrite> putBack(const Graph& graph, uint64_t streamSerial);
    // putBack for every moved stream.
    std::vector<MetadataWrite> putAllBack(const Graph& graph);

    // The serials of the streams moved now.
    std::vector<uint64_t> moved() const;
    // Where each moved stream played before we moved it: the stream's serial to its device's, or
    // to 0 where it followed the default. What the guardian needs should we end before the
    // metadata says it.
    std::map<uint64_t, uint64_t> placesBefore(const Graph& graph) const;
    bool isMoved(uint64_t streamSerial) const { return moves_.count(streamSerial) != 0; }
    bool empty() const { return moves_.empty(); }

    // Whether a moved stream was sent on by someone who chose where it plays: its
    // "target.object" is "-1" (the default, as a PulseAudio move to the default writes) or names
    // a node that exists and is not ours. A stream whose target is gone, or was let go by another
    // mullwick, is not: it is taken back.
    bool sentOnByChoice(const Graph& graph, const GraphNode& stream) const;

    // Streams that ask never to be moved: the session manager would not route them again after
    // our node went, and destroys some of them instead.
    static bool canMove(const GraphNode& stream);
    // Whether the stream may be moved yet. A PulseAudio client's stream (through pipewire-pulse)
    // is answered only once pipewire-pulse sees it linked to a sink; until then it plays nothing
    // and its client waits. Moved into our capture node first, which is no sink, it would never
    // be answered and stay silent for good. Its buffer attributes appear on its node with the
    // answer.
    static bool isSettled(const GraphNode& stream);

    // A target entry worth keeping as where a stream was: "-1", or a node that exists and is no
    // mullwick's. Entries naming a node that is gone or a mullwick's count as none.
    static std::optional<MetadataValue> realTarget(const Graph& graph, const std::string& key,
                                                   const std::optional<MetadataValue>& value);

  private:
    struct Move {
        uint32_t nodeID;
        std::optional<MetadataValue> before;      // target.object before the move
        std::optional<MetadataValue> nodeBefore;  // target.node before the move
        MetadataValue ours;
    };
    // The "target.node" written beside ours: where the stream was before, else "-1" (none).
    static MetadataValue nodeNote(const Graph& graph, const Move& move);
    std::map<uint64_t, Move> moves_;
};

inline constexpr const char* TARGET_OBJECT = "target.object";
inline constexpr const char* TARGET_NODE = "target.node";

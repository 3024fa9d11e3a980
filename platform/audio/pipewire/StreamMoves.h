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
    // Nothing when it is there already.
    std::vector<MetadataWrite> moveTo(const Graph& graph, const GraphNode& stream, uint64_t into);

    // The writes that put one moved stream back, and forgets it. A stream whose target someone
    // else changed since is left where they sent it; one that is gone needs nothing.
    std::vector<MetadataWrite> putBack(const Graph& graph, uint64_t streamSerial);
    // putBack for every moved stream.
    std::vector<MetadataWrite> putAllBack(const Graph& graph);

    // The serials of the streams moved now.
    std::vector<uint64_t> moved() const;
    bool isMoved(uint64_t streamSerial) const { return moves_.count(streamSerial) != 0; }

    // Streams that ask never to be moved: the session manager would not route them again after
    // our node went, and destroys some of them instead.
    static bool canMove(const GraphNode& stream);

  private:
    struct Move {
        uint32_t nodeID;
        std::optional<MetadataValue> before;      // target.object before the move
        std::optional<MetadataValue> nodeBefore;  // target.node before the move
        MetadataValue ours;
    };
    std::map<uint64_t, Move> moves_;
};

inline constexpr const char* TARGET_OBJECT = "target.object";
inline constexpr const char* TARGET_NODE = "target.node";

#include "platform/audio/pipewire/StreamMoves.h"

std::vector<MetadataWrite> StreamMoves::moveTo(const Graph& graph, const GraphNode& stream,
                                               uint64_t into) {
    const MetadataValue ours{"Spa:Id", std::to_string(into)};
    const std::optional<MetadataValue> now = graph.metadata(stream.id, TARGET_OBJECT);
    const auto found = moves_.find(stream.serial);
    if (found != moves_.end()) {
        if (now == ours) return {};
        // Moved before into another of our nodes (a rebuild): what it held before that still
        // counts. Moved elsewhere by someone else since: that is where it goes back to.
        if (now != found->second.ours) found->second.before = now;
        found->second.ours = ours;
    } else {
        moves_[stream.serial] = Move{stream.id, now, graph.metadata(stream.id, TARGET_NODE), ours};
    }
    return {MetadataWrite{stream.id, TARGET_OBJECT, ours}};
}

std::vector<MetadataWrite> StreamMoves::putBack(const Graph& graph, uint64_t streamSerial) {
    const auto found = moves_.find(streamSerial);
    if (found == moves_.end()) return {};
    const Move move = found->second;
    moves_.erase(found);

    const GraphNode* stream = graph.node(move.nodeID);
    if (!stream || stream->serial != streamSerial) return {};
    if (graph.metadata(move.nodeID, TARGET_OBJECT) != move.ours) return {};

    std::vector<MetadataWrite> writes{MetadataWrite{move.nodeID, TARGET_OBJECT, move.before}};
    // Those who remember a stream's target for its next run took note of ours; writing the
    // target.node that still rules once ours is gone makes them note it again.
    const std::optional<MetadataValue> node = graph.metadata(move.nodeID, TARGET_NODE);
    if (!move.before && node && node == move.nodeBefore)
        writes.push_back(MetadataWrite{move.nodeID, TARGET_NODE, node});
    return writes;
}

std::vector<MetadataWrite> StreamMoves::putAllBack(const Graph& graph) {
    std::vector<MetadataWrite> writes;
    for (uint64_t serial : moved()) {
        const std::vector<MetadataWrite> some = putBack(graph, serial);
        writes.insert(writes.end(), some.begin(), some.end());
    }
    return writes;
}

std::vector<uint64_t> StreamMoves::moved() const {
    std::vector<uint64_t> serials;
    for (const auto& [serial, move] : moves_) serials.push_back(serial);
    return serials;
}

bool StreamMoves::canMove(const GraphNode& stream) {
    return !propTrue(stream.props, "node.dont-reconnect");
}

#include "platform/audio/pipewire/StreamMoves.h"

namespace {

const MetadataValue NO_TARGET{"Spa:Id", "-1"};

}  // namespace

std::optional<MetadataValue> StreamMoves::realTarget(const Graph& graph, const std::string& key,
                                                     const std::optional<MetadataValue>& value) {
    if (!value) return std::nullopt;
    if (value->value == "-1") return value;
    const GraphNode* node = graph.targetNode(key, *value);
    if (!node || Graph::isMullwickNode(*node)) return std::nullopt;
    return value;
}

MetadataValue StreamMoves::nodeNote(const Graph& graph, const Move& move) {
    if (move.before) {
        const GraphNode* node = graph.targetNode(TARGET_OBJECT, *move.before);
        return node ? MetadataValue{"Spa:Id", std::to_string(node->id)} : NO_TARGET;
    }
    return move.nodeBefore ? *move.nodeBefore : NO_TARGET;
}

std::vector<MetadataWrite> StreamMoves::moveTo(const Graph& graph, const GraphNode& stream,
                                               uint64_t into) {
    const MetadataValue ours{"Spa:Id", std::to_string(into)};
    const std::optional<MetadataValue> now = graph.metadata(stream.id, TARGET_OBJECT);
    const auto found = moves_.find(stream.serial);
    if (found != moves_.end()) {
        if (now == ours) return {};
        // Moved before into another of our nodes (a rebuild), or taken back after someone let it
        // go: what it held before that still counts. Sent by someone to a device since: that is
        // where it goes back to.
        if (const auto real = realTarget(graph, TARGET_OBJECT, now);
            real && now != found->second.ours)
            found->second.before = real;
        found->second.ours = ours;
    } else {
        moves_[stream.serial] =
            Move{stream.id, realTarget(graph, TARGET_OBJECT, now),
                 realTarget(graph, TARGET_NODE, graph.metadata(stream.id, TARGET_NODE)), ours};
    }
    const Move& move = moves_[stream.serial];
    return {MetadataWrite{stream.id, TARGET_OBJECT, ours},
            MetadataWrite{stream.id, TARGET_NODE, nodeNote(graph, move)}};
}

std::vector<MetadataWrite> StreamMoves::putBack(const Graph& graph, uint64_t streamSerial) {
    const auto found = moves_.find(streamSerial);
    if (found == moves_.end()) return {};
    const Move move = found->second;
    moves_.erase(found);

    const GraphNode* stream = graph.node(move.nodeID);
    if (!stream || stream->serial != streamSerial) return {};
    if (graph.metadata(move.nodeID, TARGET_OBJECT) != move.ours) return {};

    // What restore-stream notes is the last entry written; the one that rules goes last.
    if (move.before)
        return {MetadataWrite{move.nodeID, TARGET_NODE, move.nodeBefore},
                MetadataWrite{move.nodeID, TARGET_OBJECT, move.before}};
    return {MetadataWrite{move.nodeID, TARGET_OBJECT, std::nullopt},
            MetadataWrite{move.nodeID, TARGET_NODE, move.nodeBefore}};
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

std::map<uint64_t, uint64_t> StreamMoves::placesBefore(const Graph& graph) const {
    std::map<uint64_t, uint64_t> places;
    for (const auto& [serial, move] : moves_) {
        const MetadataValue note = nodeNote(graph, move);
        const GraphNode* device =
            note.value == "-1" ? nullptr : graph.targetNode(TARGET_NODE, note);
        places[serial] = device ? device->serial : 0;
    }
    return places;
}

bool StreamMoves::sentOnByChoice(const Graph& graph, const GraphNode& stream) const {
    const std::optional<MetadataValue> now = graph.metadata(stream.id, TARGET_OBJECT);
    if (!now) return false;
    if (now->value == "-1") return true;
    const GraphNode* node = graph.targetNode(TARGET_OBJECT, *now);
    // Another mullwick holding it now carries its sound; taking it from a live one would only
    // start a tug of war.
    return node != nullptr && !graph.isOwnNode(*node);
}

bool StreamMoves::canMove(const GraphNode& stream) {
    return !propTrue(stream.props, "node.dont-reconnect");
}

bool StreamMoves::isSettled(const GraphNode& stream) {
    const std::string* api = propText(stream.props, "client.api");
    if (!api || *api != "pipewire-pulse") return true;
    return propText(stream.props, "pulse.attr.tlength") != nullptr;
}

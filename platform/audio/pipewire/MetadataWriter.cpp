#include "platform/audio/pipewire/MetadataWriter.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include "platform/audio/pipewire/PipeWireSession.h"
#include "platform/foundation/Guardian.h"

void MetadataWriter::bind(pw_metadata* metadata, uint32_t id, uint32_t permissions) {
    metadata_ = metadata;
    id_ = id;
    permissions_ = permissions;
}

void MetadataWriter::unbind() {
    metadata_ = nullptr;
    id_ = 0;
}

void MetadataWriter::permissionsChanged(uint32_t id, uint32_t permissions) {
    if (boundAs(id)) permissions_ = permissions;
}

bool MetadataWriter::mayWrite() const {
    constexpr uint32_t needed = PW_PERM_W | PW_PERM_X;
    return metadata_ && (permissions_ & needed) == needed;
}

void MetadataWriter::apply(const std::vector<MetadataWrite>& writes) {
    if (!metadata_) return;
    AudioObjects& objects = session_.objects;
    Bridges& bridges = session_.bridges();
    // The guardian knows there is something to give back before any stream reaches our nodes,
    // and that there is nothing once the last one is back.
    if (!writes.empty() && !objects.moves.empty()) guardianArm(true);
    // And where each stream was, before the server hears of any move.
    if (!writes.empty()) publishPlaces(false);
    // The writes of each stream stay together and in order.
    std::map<uint32_t, std::vector<MetadataWrite>> byStream;
    std::vector<uint32_t> order;
    for (const MetadataWrite& write : writes) {
        auto [entry, added] = byStream.try_emplace(write.subject);
        if (added) order.push_back(write.subject);
        entry->second.push_back(write);
    }
    for (uint32_t stream : order) {
        std::vector<MetadataWrite>& some = byStream[stream];
        uint32_t capture = 0;
        for (const MetadataWrite& write : some)
            if (!capture) capture = bridges.captureFor(stream, write);
        std::optional<MetadataValue> before = objects.graph.metadata(stream, TARGET_OBJECT);
        for (const MetadataWrite& write : some)
            objects.graph.setMetadata(write.subject, write.key,
                                      write.value ? &*write.value : nullptr);
        if (capture && bridges.open(stream, capture, some, std::move(before))) continue;
        for (const MetadataWrite& write : some) send(write);
    }
    publishPlaces(true);
    // A put-back a bridge still holds is not out yet: the server's entries name our nodes.
    if (objects.moves.empty() && !bridges.holdsUnsentMoves()) guardianArm(false);
}

void MetadataWriter::send(const MetadataWrite& write) {
    if (!metadata_) return;
    lastSent_ = std::chrono::steady_clock::now();
    if (write.value)
        pw_metadata_set_property(metadata_, write.subject, write.key.c_str(),
                                 write.value->type.c_str(), write.value->value.c_str());
    else
        pw_metadata_set_property(metadata_, write.subject, write.key.c_str(), nullptr, nullptr);
}

void MetadataWriter::publishPlaces(bool forget) {
    const Graph& graph = session_.objects.graph;
    std::map<uint64_t, uint64_t> places = session_.objects.moves.placesBefore(graph);
    for (const auto& [stream, device] : publishedPlaces_) {
        if (places.count(stream)) continue;
        const GraphNode* node = graph.nodeBySerial(stream);
        const bool held = node && session_.bridges().holdsUnsentMoves(node->id);
        if (!forget || held) places[stream] = device;
    }
    if (places == publishedPlaces_) return;
    publishedPlaces_ = places;
    guardianPlacesBefore(places);
}

void MetadataWriter::publishOwnNodes() {
    const Graph& graph = session_.objects.graph;
    std::vector<uint64_t> own;
    for (const auto& [id, node] : graph.nodes())
        if (graph.isOwnNode(node)) own.push_back(node.serial);
    if (own == publishedOwnNodes_) return;
    publishedOwnNodes_ = own;
    guardianOwnNodes(own);
}

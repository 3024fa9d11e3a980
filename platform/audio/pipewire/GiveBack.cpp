#include "platform/audio/pipewire/GiveBack.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/audio/pipewire/PipeWireSession.h"
#include "platform/foundation/Guardian.h"

namespace {

// How long a running mullwick's nodes may keep the programs after the give-back's writes before
// its connection is ended as a stopped one's is.
constexpr std::chrono::milliseconds RELINK_WAIT{500};

bool namesOurs(const std::optional<MetadataValue>& value, const std::set<std::string>& ours) {
    return value && ours.count(value->value) != 0;
}

}  // namespace

std::vector<MetadataWrite> giveBackWrites(const Graph& graph, const std::set<std::string>& ours,
                                          const std::map<uint64_t, uint64_t>& placesBefore) {
    std::vector<MetadataWrite> writes;
    for (uint32_t subject : graph.subjectsWith(TARGET_OBJECT)) {
        if (!namesOurs(graph.metadata(subject, TARGET_OBJECT), ours)) continue;
        const GraphNode* stream = graph.node(subject);
        const auto place = stream ? placesBefore.find(stream->serial) : placesBefore.end();
        const GraphNode* device = nullptr;
        if (place != placesBefore.end()) {
            device = place->second ? graph.nodeBySerial(place->second) : nullptr;
            if (device && Graph::isMullwickNode(*device)) device = nullptr;
        } else {
            const std::optional<MetadataValue> before =
                StreamMoves::realTarget(graph, TARGET_NODE, graph.metadata(subject, TARGET_NODE));
            device =
                before && before->value != "-1" ? graph.targetNode(TARGET_NODE, *before) : nullptr;
        }
        if (device) {
            // By name where it has one, as a user names a device: what the session manager
            // remembers then outlives the device's serial.
            const std::string* name = propText(device->props, "node.name");
            writes.push_back(MetadataWrite{subject, TARGET_NODE,
                                           MetadataValue{"Spa:Id", std::to_string(device->id)}});
            writes.push_back(
                MetadataWrite{subject, TARGET_OBJECT,
                              name ? MetadataValue{"", *name}
                                   : MetadataValue{"Spa:Id", std::to_string(device->serial)}});
        } else {
            // No device to go back to: with neither entry the stream goes where its own
            // properties or the session manager send it. A "-1" left behind would override a
            // target the stream asked for itself.
            writes.push_back(MetadataWrite{subject, TARGET_OBJECT, std::nullopt});
            writes.push_back(MetadataWrite{subject, TARGET_NODE, std::nullopt});
        }
    }
    return writes;
}

void rememberOwnNodes(const Graph& graph, std::set<std::string>& ours) {
    for (const auto& [id, node] : graph.nodes()) {
        if (!graph.isOwnNode(node)) continue;
        ours.insert(std::to_string(node.serial));
        if (const std::string* name = propText(node.props, "node.name")) ours.insert(*name);
    }
}

std::set<uint32_t> ownClients(const Graph& graph) {
    std::set<uint32_t> clients;
    for (const auto& [id, node] : graph.nodes()) {
        if (!graph.isOwnNode(node)) continue;
        if (const auto client = propNumber(node.props, "client.id", 0, UINT32_MAX))
            clients.insert(uint32_t(*client));
    }
    return clients;
}

std::function<void()> makePipeWireGiveBack(pid_t pid) {
    auto session = std::make_shared<PipeWireSession>(int32_t(pid));
    // The nodes of the watched mullwick, kept after they go: a killed one's are gone by the time
    // we give back. Used with the loop locked.
    auto ours = std::make_shared<std::set<std::string>>();
    {
        PipeWireSession::Lock lock(*session);
        PipeWireSession* raw = session.get();
        session->onGraphChange([raw, ours] { rememberOwnNodes(raw->objects.graph, *ours); });
        rememberOwnNodes(session->objects.graph, *ours);
    }
    return [session, ours, pid] {
        PipeWireSession::Lock lock(*session);
        if (!session->ensureConnected()) return;
        // What the server had before we look: the entries written just before a stop count too.
        session->roundtrip(0.2);
        // With the nodes mullwick last named its own: it may have made them before we started.
        std::set<std::string> named = *ours;
        for (const uint64_t serial : watchedOwnNodes()) named.insert(std::to_string(serial));
        session->apply(giveBackWrites(session->objects.graph, named, watchedPlacesBefore()));
        // A stopped mullwick's nodes stay, and the server cannot relink the programs away from
        // them: unlinking a port waits for its client, which does not answer (measured: the new
        // links stay in "init"). Its connection is ended as its death would end it; once it runs
        // again, it connects anew. One that runs lets them go as the session manager relinks
        // them, and keeps its connection, so that it takes them again at once: only if they
        // are still linked into its nodes a while later does it not answer either.
        if (!processStopped(pid)) {
            const auto deadline = std::chrono::steady_clock::now() + RELINK_WAIT;
            while (session->roundtrip(0.2) && session->linkedIntoOwnNodes() &&
                   !processStopped(pid) && std::chrono::steady_clock::now() < deadline)
                session->waitUntil(std::min(
                    deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
            if (!session->linkedIntoOwnNodes() && !processStopped(pid)) {
                session->roundtrip(1.0);
                return;
            }
        }
        for (uint32_t client : ownClients(session->objects.graph)) session->destroyGlobal(client);
        // The writes have reached the server before the guardian may end.
        session->roundtrip(1.0);
    };
}

#include "platform/audio/pipewire/Bridges.h"

#include <pipewire/pipewire.h>

#include <algorithm>

#include "platform/audio/pipewire/PipeWireSession.h"
#include "platform/foundation/Guardian.h"

namespace {

// How long our links may take to run before the move is written regardless, and how long they
// wait for the session manager's new link before they go.
constexpr std::chrono::milliseconds LINKS_RUN_WITHIN{500};
constexpr std::chrono::milliseconds NEW_LINK_WITHIN{3000};

}  // namespace

void Bridges::start() {
    // Moves under way are looked at every few milliseconds while there are any.
    timer_ = session_.addTimer([](void* data, uint64_t) { static_cast<Bridges*>(data)->advance(); },
                               this);
}

void Bridges::stop() {
    session_.removeTimer(timer_);
    timer_ = nullptr;
}

uint32_t Bridges::captureFor(uint32_t stream, const MetadataWrite& write) const {
    if (write.key != TARGET_OBJECT || !session_.mayWriteMetadata()) return 0;
    const Graph& graph = session_.objects.graph;
    const GraphNode* node = graph.node(stream);
    if (!node || !graph.isPlaybackStream(*node) || !session_.hasActiveLink(stream)) return 0;
    for (const auto& bridge : bridges_)
        if (bridge->stream == stream) return 0;
    // Into a capture node of ours, from wherever it plays now.
    if (write.value)
        if (const GraphNode* into = graph.targetNode(TARGET_OBJECT, *write.value))
            if (session_.streamsWithCapture(into->id) && !session_.linkedInto(stream, into->id))
                return into->id;
    // Out of the capture node of ours it plays into now.
    for (const auto& [id, link] : session_.links()) {
        if (link.outNode != stream || !link.active || !session_.streamsWithCapture(link.inNode))
            continue;
        const GraphNode* into =
            write.value ? graph.targetNode(TARGET_OBJECT, *write.value) : nullptr;
        if (!into || into->id != link.inNode) return link.inNode;
    }
    return 0;
}

bool Bridges::open(uint32_t stream, uint32_t capture, std::vector<MetadataWrite> writes,
                   std::optional<MetadataValue> targetBefore) {
    // The bridge stream's ports, and the stream's channels that go into each.
    TapStreams* tapStreams = session_.streamsWithCapture(capture);
    const uint32_t bridgeNode = tapStreams ? tapStreams->bridgeNode() : 0;
    if (!bridgeNode) return false;
    constexpr const char* CHANNEL_NAMES[TapStreams::CHANNELS] = {"FL", "FR"};
    uint32_t bridgePorts[TapStreams::CHANNELS] = {0, 0};
    for (const auto& [id, port] : session_.ports())
        for (uint32_t c = 0; c < TapStreams::CHANNELS; ++c)
            if (port.node == bridgeNode && !port.output && port.channel == CHANNEL_NAMES[c])
                bridgePorts[c] = id;
    if (!bridgePorts[0] || !bridgePorts[1]) return false;
    auto bridge = std::make_unique<Bridge>();
    for (const auto& [id, port] : session_.ports()) {
        if (port.node != stream || !port.output || port.monitor) continue;
        if (port.channel == "FL" || port.channel == "MONO")
            bridge->ports.emplace_back(id, bridgePorts[0]);
        if (port.channel == "FR" || port.channel == "MONO")
            bridge->ports.emplace_back(id, bridgePorts[1]);
    }
    if (bridge->ports.empty()) return false;

    for (const auto& [output, input] : bridge->ports)
        if (pw_proxy* link = session_.makeLink(stream, output, bridgeNode, input))
            bridge->links.push_back(link);
    if (bridge->links.empty()) return false;
    bridge->stream = stream;
    bridge->capture = capture;
    bridge->into = !session_.linkedInto(stream, capture);
    bridge->intoSilence =
        bridge->into &&
        std::none_of(session_.links().begin(), session_.links().end(),
                     [&](const auto& entry) { return entry.second.inNode == capture; });
    bridge->writes = std::move(writes);
    bridge->targetBefore = std::move(targetBefore);
    bridge->deadline = std::chrono::steady_clock::now() + LINKS_RUN_WITHIN;
    tapStreams->listenToBridge(true);
    bridges_.push_back(std::move(bridge));
    if (timer_) session_.tickEvery10ms(timer_, true);
    return true;
}

bool Bridges::holdsUnsentMoves() const {
    return std::any_of(bridges_.begin(), bridges_.end(),
                       [](const auto& bridge) { return !bridge->moved(); });
}

bool Bridges::holdsUnsentMoves(uint32_t stream) const {
    return std::any_of(bridges_.begin(), bridges_.end(), [&](const auto& bridge) {
        return !bridge->moved() && bridge->stream == stream;
    });
}

void Bridges::sendHeldMoves() {
    const auto deadline = std::chrono::steady_clock::now() + 2 * LINKS_RUN_WITHIN;
    while (holdsUnsentMoves() && session_.connected())
        if (!session_.waitUntil(deadline)) break;
}

void Bridges::linkRemoved(uint32_t id) {
    for (const auto& bridge : bridges_) std::erase(bridge->replaced, id);
}

void Bridges::clear() {
    for (const auto& bridge : bridges_) end(*bridge);
    bridges_.clear();
}

void Bridges::end(Bridge& bridge) {
    for (pw_proxy* link : bridge.links) pw_proxy_destroy(link);
    bridge.links.clear();
}

bool Bridges::ours(const Bridge& bridge, uint32_t outPort, uint32_t inPort) {
    for (const auto& [output, input] : bridge.ports)
        if (outPort == output && inPort == input) return true;
    return false;
}

void Bridges::sendWrites(const Bridge& bridge) {
    for (const MetadataWrite& write : bridge.writes)
        if (session_.objects.graph.metadata(write.subject, write.key) == write.value)
            session_.writer().send(write);
}

void Bridges::advance() {
    if (bridges_.empty()) return;
    const bool unsent = holdsUnsentMoves();
    const auto now = std::chrono::steady_clock::now();
    for (auto& bridge : bridges_) {
        TapStreams* capture = session_.streamsWithCapture(bridge->capture);
        if (!capture || !session_.objects.graph.node(bridge->stream)) {
            // Our streams went first (or the program did): the move still goes out as it is.
            if (!bridge->moved()) sendWrites(*bridge);
            bridge->state = Bridge::Moved{};
            end(*bridge);
        } else if (bridge->stage() == Bridge::Stage::linking) {
            advanceLinking(*bridge, *capture, now);
        } else {
            advanceMoved(*bridge, *capture, now);
        }
    }
    std::erase_if(bridges_, [](const auto& bridge) { return bridge->links.empty(); });
    // The last put-back a bridge held is out: nothing is left to give back.
    if (unsent && !holdsUnsentMoves()) {
        session_.writer().publishPlaces(true);
        if (session_.objects.moves.empty()) guardianArm(false);
    }
    tellStreams();
    if (bridges_.empty() && timer_) session_.tickEvery10ms(timer_, false);
}

void Bridges::advanceLinking(Bridge& bridge, TapStreams& capture,
                             std::chrono::steady_clock::time_point now) {
    auto& linking = std::get<Bridge::Linking>(bridge.state);
    size_t running = 0;
    for (const auto& [id, link] : session_.links())
        if (link.active && ours(bridge, link.outPort, link.inPort)) ++running;
    // A link runs some cycles after the server calls it active: the bridge counts once the
    // bridge stream has heard it in two cycles since.
    const bool linksRun = running == bridge.ports.size();
    if (linksRun && !linking.heardBefore) linking.heardBefore = capture.bridgeCycles();
    // Our playback stream must be heard too: a takeover's streams are new, and its link to the
    // sink may be just as young.
    if (!linking.playingSince && session_.hasActiveLink(capture.playbackNode()))
        linking.playingSince = capture.cycles();
    const bool heard = linking.heardBefore && capture.bridgeCycles() - *linking.heardBefore >= 2 &&
                       linking.playingSince && capture.cycles() - *linking.playingSince >= 3;
    if (!heard && now < bridge.deadline) return;
    // Our links run: the bridge is heard from the next cycle on and the move goes out; the
    // session manager removes the old link within that cycle (measured: no stretch heard
    // twice). Removing it ourselves would leave the stream linked nowhere if the move were
    // refused. Links that never ran, or a move that changes nothing, leave the move to the
    // session manager alone.
    const bool changes =
        session_.objects.graph.metadata(bridge.stream, TARGET_OBJECT) != bridge.targetBefore;
    if (changes && heard) {
        capture.bridging(true);
        for (const auto& [id, link] : session_.links())
            if (link.outNode == bridge.stream && !ours(bridge, link.outPort, link.inPort))
                bridge.replaced.push_back(id);
    }
    sendWrites(bridge);
    bridge.state = Bridge::Moved{};
    session_.signal();
    bridge.deadline = now + NEW_LINK_WITHIN;
    if (!changes || !heard) end(bridge);
}

void Bridges::advanceMoved(Bridge& bridge, TapStreams& capture,
                           std::chrono::steady_clock::time_point now) {
    auto& moved = std::get<Bridge::Moved>(bridge.state);
    // Ours go once the session manager's new link runs, which it does some cycles after the
    // server calls it active.
    bool linked = false;
    for (const auto& [id, link] : session_.links())
        if (link.outNode == bridge.stream && link.active &&
            !ours(bridge, link.outPort, link.inPort) &&
            std::find(bridge.replaced.begin(), bridge.replaced.end(), id) == bridge.replaced.end())
            linked = true;
    if (linked && !moved.linkedSince) moved.linkedSince = capture.capturedCycles();
    // Out of the capture node, the new link plays on the sink by the time we hear of it: ours go
    // at once, or the sink hears the stream twice. Into it, the capture stream must have carried
    // sound since.
    const bool done =
        moved.linkedSince && (!bridge.into || capture.capturedCycles() - *moved.linkedSince >= 1);
    if (done || now >= bridge.deadline) end(bridge);
}

// A bridge stream is heard while a moved stream is bridged into it. Once the last bridge went it
// is dropped at once, before the server has removed our links: the stream is heard through its
// new link by then, and would be heard twice.
void Bridges::tellStreams() {
    for (TapStreams* tapStreams : session_.allStreams()) {
        bool bridged = false, listening = false, untilCaptured = true;
        size_t count = 0;
        for (const auto& bridge : bridges_) {
            if (bridge->capture != tapStreams->captureNode()) continue;
            bridged |= bridge->moved();
            listening |= !bridge->moved();
            untilCaptured &= bridge->into && bridge->intoSilence;
            ++count;
        }
        // With several programs bridged, the capture stream carrying sound tells only that one
        // of them arrived there: the others would drop out.
        tapStreams->bridgeUntilCaptured(untilCaptured && count == 1);
        tapStreams->bridging(bridged);
        tapStreams->listenToBridge(listening);
    }
}

// Bridges: moving a playing stream without a gap. The session manager moves a stream by removing
// its link and making a new one, which takes a while to run (150 ms and more on a loaded
// machine); the stream is heard nowhere in between. So before a move into one of our capture
// nodes or out of one is written, links of our own carry the stream into the bridge stream of
// that capture node (see TapStreams). Once they run, the bridge is heard and the move is
// written; when the session manager's new link runs, ours go. Our links live on our connection
// and go with it: nothing is left behind if we die.
#include <algorithm>

#include "platform/audio/pipewire/PipeWireSession.h"
#include "platform/foundation/Guardian.h"

namespace {

// How long our links may take to run before the move is written regardless, and how long they
// wait for the session manager's new link before they go.
constexpr std::chrono::milliseconds LINKS_RUN_WITHIN{500};
constexpr std::chrono::milliseconds NEW_LINK_WITHIN{3000};

}  // namespace

std::vector<TapStreams*> PipeWireSession::allStreams() {
    std::vector<TapStreams*> all;
    for (const auto& [id, tapStreams] : streams) all.push_back(tapStreams.get());
    if (parked_ && parked_->streams) all.push_back(parked_->streams.get());
    for (const Draining& entry : draining_) all.push_back(entry.streams.get());
    return all;
}

TapStreams* PipeWireSession::streamsWithCapture(uint32_t node) {
    if (node == 0) return nullptr;
    for (TapStreams* tapStreams : allStreams())
        if (tapStreams->captureNode() == node) return tapStreams;
    return nullptr;
}

bool PipeWireSession::linkedInto(uint32_t stream, uint32_t node) const {
    for (const auto& [id, link] : links_)
        if (link.outNode == stream && link.inNode == node && link.active) return true;
    return false;
}

bool PipeWireSession::linkedIntoOwnNodes() const {
    for (const auto& [id, link] : links_) {
        const GraphNode* from = objects.graph.node(link.outNode);
        const GraphNode* into = objects.graph.node(link.inNode);
        if (from && into && !objects.graph.isOwnNode(*from) && objects.graph.isOwnNode(*into))
            return true;
    }
    return false;
}

bool PipeWireSession::hasActiveLink(uint32_t stream) const {
    for (const auto& [id, link] : links_)
        if (link.outNode == stream && link.active) return true;
    return false;
}

uint32_t PipeWireSession::bridgeCaptureFor(uint32_t stream, const MetadataWrite& write) {
    if (write.key != TARGET_OBJECT || !mayWriteMetadata()) return 0;
    const GraphNode* node = objects.graph.node(stream);
    if (!node || !objects.graph.isPlaybackStream(*node) || !hasActiveLink(stream)) return 0;
    for (const auto& bridge : bridges_)
        if (bridge->stream == stream) return 0;
    // Into a capture node of ours, from wherever it plays now.
    if (write.value)
        if (const GraphNode* into = objects.graph.targetNode(TARGET_OBJECT, *write.value))
            if (streamsWithCapture(into->id) && !linkedInto(stream, into->id)) return into->id;
    // Out of the capture node of ours it plays into now.
    for (const auto& [id, link] : links_) {
        if (link.outNode != stream || !link.active || !streamsWithCapture(link.inNode)) continue;
        const GraphNode* into =
            write.value ? objects.graph.targetNode(TARGET_OBJECT, *write.value) : nullptr;
        if (!into || into->id != link.inNode) return link.inNode;
    }
    return 0;
}

bool PipeWireSession::startBridge(uint32_t stream, uint32_t capture,
                                  std::vector<MetadataWrite> writes) {
    // The bridge stream's ports, and the stream's channels that go into each.
    TapStreams* tapStreams = streamsWithCapture(capture);
    const uint32_t bridgeNode = tapStreams ? tapStreams->bridgeNode() : 0;
    if (!bridgeNode) return false;
    constexpr const char* CHANNEL_NAMES[TapStreams::CHANNELS] = {"FL", "FR"};
    uint32_t bridgePorts[TapStreams::CHANNELS] = {0, 0};
    for (const auto& [id, port] : ports_)
        for (uint32_t c = 0; c < TapStreams::CHANNELS; ++c)
            if (port.node == bridgeNode && !port.output && port.channel == CHANNEL_NAMES[c])
                bridgePorts[c] = id;
    if (!bridgePorts[0] || !bridgePorts[1]) return false;
    auto bridge = std::make_unique<Bridge>();
    for (const auto& [id, port] : ports_) {
        if (port.node != stream || !port.output || port.monitor) continue;
        if (port.channel == "FL" || port.channel == "MONO")
            bridge->ports.emplace_back(id, bridgePorts[0]);
        if (port.channel == "FR" || port.channel == "MONO")
            bridge->ports.emplace_back(id, bridgePorts[1]);
    }
    if (bridge->ports.empty()) return false;

    for (const auto& [output, input] : bridge->ports)
        if (pw_proxy* link = makeLink(stream, output, bridgeNode, input))
            bridge->links.push_back(link);
    if (bridge->links.empty()) return false;
    bridge->stream = stream;
    bridge->capture = capture;
    bridge->into = !linkedInto(stream, capture);
    bridge->intoSilence =
        bridge->into && std::none_of(links_.begin(), links_.end(), [&](const auto& entry) {
            return entry.second.inNode == capture;
        });
    bridge->writes = std::move(writes);
    bridge->deadline = std::chrono::steady_clock::now() + LINKS_RUN_WITHIN;
    tapStreams->listenToBridge(true);
    bridges_.push_back(std::move(bridge));
    if (bridgeTimer_) tickEvery10ms(bridgeTimer_, true);
    return true;
}

void PipeWireSession::sendBridgedMoves() {
    const auto deadline = std::chrono::steady_clock::now() + 2 * LINKS_RUN_WITHIN;
    auto waiting = [this] {
        return std::any_of(bridges_.begin(), bridges_.end(),
                           [](const auto& bridge) { return !bridge->moved; });
    };
    while (waiting() && connected())
        if (!waitUntil(deadline)) break;
}

void PipeWireSession::endBridge(Bridge& bridge) {
    for (pw_proxy* link : bridge.links) pw_proxy_destroy(link);
    bridge.links.clear();
}

void PipeWireSession::advanceBridges() {
    if (bridges_.empty()) return;
    const bool unsent = holdsUnsentMoves();
    const auto now = std::chrono::steady_clock::now();
    auto ours = [](const Bridge& bridge, const Link& link) {
        for (const auto& [output, input] : bridge.ports)
            if (link.outPort == output && link.inPort == input) return true;
        return false;
    };
    for (auto& bridge : bridges_) {
        TapStreams* capture = streamsWithCapture(bridge->capture);
        if (!capture || !objects.graph.node(bridge->stream)) {
            // Our streams went first (or the program did): the move still goes out as it is.
            if (!bridge->moved)
                for (const MetadataWrite& write : bridge->writes)
                    if (objects.graph.metadata(write.subject, write.key) == write.value)
                        send(write);
            bridge->moved = true;
            endBridge(*bridge);
            continue;
        }
        if (!bridge->moved) {
            size_t running = 0;
            for (const auto& [id, link] : links_)
                if (link.active && ours(*bridge, link)) ++running;
            // A link runs some cycles after the server calls it active: the bridge counts once
            // the bridge stream has heard it in two cycles since.
            const bool linksRun = running == bridge->ports.size();
            if (linksRun && !bridge->heardBefore) bridge->heardBefore = capture->bridgeCycles();
            // Our playback stream must be heard too: a takeover's streams are new, and its link
            // to the sink may be just as young.
            if (!bridge->playingSince && hasActiveLink(capture->playbackNode()))
                bridge->playingSince = capture->cycles();
            const bool heard =
                bridge->heardBefore && capture->bridgeCycles() - *bridge->heardBefore >= 2 &&
                bridge->playingSince && capture->cycles() - *bridge->playingSince >= 3;
            if (!heard && now < bridge->deadline) continue;
            // Our links run: the bridge is heard from the next cycle on and the move goes out;
            // the session manager removes the old link within that cycle (measured: no stretch
            // heard twice). Removing it ourselves would leave the stream linked nowhere if the
            // move were refused. Links that never ran, or a move that changes nothing, leave
            // the move to the session manager alone.
            const bool changes =
                objects.graph.metadata(bridge->stream, TARGET_OBJECT) != bridge->targetBefore;
            if (changes && heard) {
                capture->bridging(true);
                for (const auto& [id, link] : links_)
                    if (link.outNode == bridge->stream && !ours(*bridge, link))
                        bridge->replaced.push_back(id);
            }
            for (const MetadataWrite& write : bridge->writes)
                if (objects.graph.metadata(write.subject, write.key) == write.value) send(write);
            bridge->moved = true;
            pw_thread_loop_signal(loop_, false);
            bridge->deadline = now + NEW_LINK_WITHIN;
            if (!changes || !heard) endBridge(*bridge);
            continue;
        }
        // Moved: ours go once the session manager's new link runs, which it does some cycles
        // after the server calls it active.
        bool linked = false;
        for (const auto& [id, link] : links_)
            if (link.outNode == bridge->stream && link.active && !ours(*bridge, link) &&
                std::find(bridge->replaced.begin(), bridge->replaced.end(), id) ==
                    bridge->replaced.end())
                linked = true;
        if (linked && !bridge->linkedSince) bridge->linkedSince = capture->capturedCycles();
        // Out of the capture node, the new link plays on the sink by the time we hear of it:
        // ours go at once, or the sink hears the stream twice. Into it, the capture stream must
        // have carried sound since.
        const bool done = bridge->linkedSince &&
                          (!bridge->into || capture->capturedCycles() - *bridge->linkedSince >= 1);
        if (done || now >= bridge->deadline) endBridge(*bridge);
    }
    std::erase_if(bridges_, [](const auto& bridge) { return bridge->links.empty(); });
    // The last put-back a bridge held is out: nothing is left to give back.
    if (unsent && !holdsUnsentMoves()) {
        publishPlaces(true);
        if (objects.moves.empty()) guardianArm(false);
    }
    // A bridge stream is heard while a moved stream is bridged into it. Once the last bridge
    // went it is dropped at once, before the server has removed our links: the stream is heard
    // through its new link by then, and would be heard twice.
    for (TapStreams* tapStreams : allStreams()) {
        bool bridged = false, listening = false, untilCaptured = true;
        size_t count = 0;
        for (const auto& bridge : bridges_) {
            if (bridge->capture != tapStreams->captureNode()) continue;
            bridged |= bridge->moved;
            listening |= !bridge->moved;
            untilCaptured &= bridge->into && bridge->intoSilence;
            ++count;
        }
        // With several programs bridged, the capture stream carrying sound tells only that one
        // of them arrived there: the others would drop out.
        tapStreams->bridgeUntilCaptured(untilCaptured && count == 1);
        tapStreams->bridging(bridged);
        tapStreams->listenToBridge(listening);
    }
    if (bridges_.empty() && bridgeTimer_) tickEvery10ms(bridgeTimer_, false);
}

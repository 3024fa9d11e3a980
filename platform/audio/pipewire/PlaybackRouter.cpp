#include "platform/audio/pipewire/PlaybackRouter.h"

#include <pipewire/pipewire.h>

#include <algorithm>
#include <set>

#include "platform/audio/pipewire/PipeWireSession.h"
#include "platform/audio/pipewire/PortLayout.h"
#include "platform/audio/pipewire/Props.h"
#include "platform/foundation/Log.h"

namespace {

// How many cycles the new links must have run before the old ones go: a link is called active a
// cycle or two before sound runs through it.
constexpr uint32_t OVERLAP_CYCLES = 2;
// How long the old links stay at most: a stream that carries nothing does not count cycles.
constexpr std::chrono::milliseconds NEXT_LINKS_WITHIN{1000};
// How long our ports may take to change their layout before the ports there are are linked.
constexpr std::chrono::milliseconds LAYOUT_WITHIN{2000};
// How long a link of ours to the sink may take to run before it is made anew: a second, twice
// as long after each attempt that did not help, up to 32 s.
std::chrono::milliseconds relinkWait(unsigned attempts) {
    return std::chrono::milliseconds(1000) * (1u << std::min(attempts, 5u));
}

// Whether two sets of ports carry the same channels, in whatever order the registry gave them.
bool sameChannels(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

// A sink that runs its own clock (a device, a null sink), not one that follows another's (a
// virtual sink in front of a device).
bool drivesItself(const GraphNode& sink) { return propTrue(sink.props, "node.driver"); }

}  // namespace

bool PlaybackRouter::joinedWithout(uint32_t from, uint32_t to, uint32_t apart) const {
    std::set<uint32_t> reached{from};
    std::vector<uint32_t> next{from};
    while (!next.empty()) {
        const uint32_t node = next.back();
        next.pop_back();
        for (const auto& [id, link] : session_.links()) {
            if (link.outNode == apart || link.inNode == apart) continue;
            const uint32_t other = link.outNode == node  ? link.inNode
                                   : link.inNode == node ? link.outNode
                                                         : 0;
            if (other && reached.insert(other).second) next.push_back(other);
        }
    }
    return reached.count(to) > 0;
}

void PlaybackRouter::start() {
    auto tick = [](void* data, uint64_t) { static_cast<PlaybackRouter*>(data)->route(); };
    timer_ = session_.addTimer(tick, this);
    healTimer_ = session_.addTimer(tick, this);
}

void PlaybackRouter::stop() {
    session_.removeTimer(timer_);
    session_.removeTimer(healTimer_);
    timer_ = nullptr;
    healTimer_ = nullptr;
}

void PlaybackRouter::disconnect() {
    if (configRegistry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(configRegistry_));
    configRegistry_ = nullptr;
    if (configCore_) pw_core_disconnect(configCore_);
    configCore_ = nullptr;
}

std::vector<std::pair<uint32_t, uint32_t>> PlaybackRouter::portPairs(uint32_t playback,
                                                                     uint32_t sink) const {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    using Port = PipeWireSession::Port;
    std::vector<std::pair<uint32_t, const Port*>> ours, theirs;  // by port id
    for (const auto& [id, port] : session_.ports()) {
        if (port.node == playback && port.output && !port.monitor) ours.emplace_back(id, &port);
        if (port.node == sink && !port.output) theirs.emplace_back(id, &port);
    }
    if (ours.empty() || theirs.empty()) return pairs;
    // The registry hands out port ids in no order of channels: left before right.
    std::stable_sort(ours.begin(), ours.end(), [](const auto& a, const auto& b) {
        return a.second->channel < b.second->channel;
    });
    // Each of our channels to the sink's port of the same position. A sink with none of ours
    // takes them in the order of its ports: it gets its own layout from our ports first (see
    // awaitLayout), so this is only where our ports could not take it.
    for (const auto& [out, our] : ours)
        for (const auto& [in, their] : theirs)
            if (our->channel == their->channel) pairs.emplace_back(out, in);
    if (pairs.empty())
        for (size_t c = 0; c < ours.size() && c < theirs.size(); ++c)
            pairs.emplace_back(ours[c].first, theirs[c].first);
    return pairs;
}

TapStreams::SinkLinks PlaybackRouter::linkToSink(uint32_t playback, uint32_t sink,
                                                 std::vector<std::pair<uint32_t, uint32_t>> ports) {
    TapStreams::SinkLinks made;
    made.ports = std::move(ports);
    for (const auto& [output, input] : made.ports)
        made.links.push_back(session_.makeLink(playback, output, sink, input));
    if (std::none_of(made.links.begin(), made.links.end(), [](pw_proxy* link) { return link; }))
        made.clear();
    else
        made.sink = sink;
    return made;
}

void PlaybackRouter::route(TapStreams* also) {
    if (!session_.connected()) return;
    const auto now = std::chrono::steady_clock::now();
    bool pending = false;
    std::optional<std::chrono::milliseconds> healIn;
    std::vector<TapStreams*> all = session_.allStreams();
    if (also) all.push_back(also);
    // One stream still between two sinks keeps the ticks going, whatever the others say.
    for (TapStreams* tapStreams : all) {
        if (const Pending says = routeOne(*tapStreams, now)) pending = pending || *says;
        if (const auto wait = heal(*tapStreams, now))
            healIn = std::min(healIn.value_or(*wait), *wait);
    }
    // Cycles are no event of the loop's: a stream between two sinks is looked at every few
    // milliseconds.
    if (timer_ && pending != timerOn_) {
        session_.tickEvery10ms(timer_, pending);
        timerOn_ = pending;
    }
    if (healTimer_ && healIn) session_.tickOnceIn(healTimer_, *healIn);
}

// The server now and then leaves a new link paused for good (seen with PipeWire 0.3.65 when a
// takeover is built again right after our connection came back): its channel is silent at the
// sink while every other link plays. A link of ours that has not run for a second is made anew,
// and again, at growing intervals, for as long as it does not run.
std::optional<std::chrono::milliseconds> PlaybackRouter::heal(
    TapStreams& tapStreams, std::chrono::steady_clock::time_point now) {
    TapStreams::Route& route = tapStreams.route;
    TapStreams::SinkLinks& current = route.current;
    const uint32_t playback = tapStreams.playbackNode();
    if (!current.sink || !playback || route.next.sink || session_.linksRun(current)) {
        route.stalledSince.reset();
        route.relinks = 0;
        return std::nullopt;
    }
    if (!route.stalledSince) route.stalledSince = now;
    const auto due = *route.stalledSince + relinkWait(route.relinks);
    if (now < due)
        return std::chrono::duration_cast<std::chrono::milliseconds>(due - now) +
               std::chrono::milliseconds(1);
    unsigned remade = 0;
    for (size_t i = 0; i < current.ports.size(); ++i) {
        const auto [output, input] = current.ports[i];
        if (session_.linkRuns(output, input)) continue;
        if (current.links[i]) pw_proxy_destroy(current.links[i]);
        current.links[i] = session_.makeLink(playback, output, current.sink, input);
        ++remade;
    }
    const GraphNode* sink = session_.objects.graph.node(current.sink);
    const std::string* name = sink ? propText(sink->props, "node.name") : nullptr;
    logLine("links of ours to sink " + (name ? *name : std::to_string(current.sink)) +
            " did not run: " + std::to_string(remade) + " of " +
            std::to_string(current.ports.size()) + " made anew");
    ++route.relinks;
    route.stalledSince = now;
    return relinkWait(route.relinks);
}

PlaybackRouter::Pending PlaybackRouter::routeOne(TapStreams& tapStreams,
                                                 std::chrono::steady_clock::time_point now) {
    const uint32_t playback = tapStreams.playbackNode();
    if (!playback) return std::nullopt;
    TapStreams::Route& route = tapStreams.route;
    // A sink that went, or a port of either side, took our links with it.
    if (route.current.sink && !session_.portsThere(route.current)) route.current.clear();
    if (route.next.sink && !session_.portsThere(route.next)) route.next.clear();
    // The wanted sink, or while it is missing, the default one.
    Graph& graph = session_.objects.graph;
    const GraphNode* sink = graph.sinkNamed(route.sinkName);
    if (!sink) sink = graph.sinkOfDevice(graph.defaultDevice());
    if (!sink) return std::nullopt;
    const LayoutStep layout = awaitLayout(tapStreams, playback, *sink, now);
    if (!layout.ready) return layout.pending;

    if (route.current.sink == sink->id) {
        // Back where it plays before the next sink carried it.
        route.next.clear();
    } else if (route.next.sink != sink->id) {
        route.next.clear();
        route.playingSince.reset();
        // Until the sink's ports are announced the old sink plays on: each new port routes again.
        auto ports = portPairs(playback, sink->id);
        if (ports.empty()) return std::nullopt;
        // Linked to two sinks that each drive a graph of their own, our playback would have the
        // server join their graphs under one driver, and split them again as the old links go:
        // the new sink would lose a cycle or two then. Between such sinks the old links go as the
        // new ones are made; where something else joins them already, or one follows the other,
        // both play a moment.
        const GraphNode* old = route.current.sink ? graph.node(route.current.sink) : nullptr;
        if (old && drivesItself(*old) && drivesItself(*sink) &&
            !joinedWithout(old->id, sink->id, playback))
            route.current.clear();
        route.next = linkToSink(playback, sink->id, std::move(ports));
        route.deadline = now + NEXT_LINKS_WITHIN;
    }
    if (!route.next.sink) return std::nullopt;
    if (!route.playingSince && session_.linksRun(route.next))
        route.playingSince = tapStreams.cycles();
    const bool carried =
        route.playingSince && tapStreams.cycles() - *route.playingSince >= OVERLAP_CYCLES;
    if (route.current.sink && !carried && now < route.deadline) return true;
    route.current.clear();
    route.current = std::move(route.next);
    route.next = TapStreams::SinkLinks{};
    route.playingSince.reset();
    return std::nullopt;
}

// The ports are made anew, and the links they had go with them: a sink of another layout is not
// heard until the new ports' links run. The converter takes a layout only while the node does
// not run, so the node is paused until its ports are there. Ports that do not take the layout in
// time are linked as they are.
PlaybackRouter::LayoutStep PlaybackRouter::awaitLayout(TapStreams& tapStreams, uint32_t playback,
                                                       const GraphNode& sink,
                                                       std::chrono::steady_clock::time_point now) {
    TapStreams::Route& route = tapStreams.route;
    const std::vector<std::string> sinkChannels = session_.portChannels(sink.id, false);
    // A sink that says how many channels it has is still being announced until it has that
    // many ports: a surround sink's first two would pass for a stereo one.
    if (const auto count = propNumber(sink.props, "audio.channels", 1, 64);
        count && sinkChannels.size() < size_t(*count))
        return {};
    const std::vector<std::string> layout =
        playbackLayout(session_.portChannels(tapStreams.captureNode(), false), sinkChannels);
    if (route.layout != layout) {
        route.current.clear();
        route.next.clear();
        route.layout = layout;
        route.layoutAsked = false;
        route.layoutDeadline = now + LAYOUT_WITHIN;
    }
    const std::vector<std::string> ours = session_.portChannels(playback, true);
    if (ours.empty()) return {};
    if (!sameChannels(ours, route.layout) && now < route.layoutDeadline) {
        if (!route.layoutAsked && tapStreams.playbackStreaming() && !route.pausedForLayout) {
            route.pausedForLayout = true;
            tapStreams.pausePlayback(true);
        } else if (!route.layoutAsked && !tapStreams.playbackStreaming()) {
            route.layoutAsked = true;
            if (!setPortLayout(playback, layout, tapStreams.rate())) route.layoutDeadline = now;
        }
        return {false, route.layoutDeadline != std::chrono::steady_clock::time_point::max()};
    }
    if (route.pausedForLayout) {
        route.pausedForLayout = false;
        tapStreams.pausePlayback(false);
    }
    return {true, std::nullopt};
}

bool PlaybackRouter::setPortLayout(uint32_t node, const std::vector<std::string>& channels,
                                   double rate) {
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* config = outputPortConfig(&builder, channels, uint32_t(rate));
    if (!config) return false;
    // Through a connection of its own: libpipewire 0.3.65 has no call that sets a param on a
    // stream's node from the stream, and the server drops the connection that owns the node when
    // the param comes in on that same connection.
    if (!configCore_) {
        configCore_ = session_.connectAgain();
        if (!configCore_) return false;
        configRegistry_ = pw_core_get_registry(configCore_, PW_VERSION_REGISTRY, 0);
    }
    // The server takes the messages of a connection in order: the proxy may go at once.
    auto* proxy = static_cast<pw_proxy*>(
        pw_registry_bind(configRegistry_, node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (!proxy) return false;
    const int result =
        pw_node_set_param(reinterpret_cast<pw_node*>(proxy), SPA_PARAM_PortConfig, 0, config);
    pw_proxy_destroy(proxy);
    return result >= 0;
}

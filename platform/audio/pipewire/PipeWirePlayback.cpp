// Where our playback streams play. The session manager would move a playback stream to another
// sink by removing its link and making a new one, which runs some cycles later: the stream is
// heard nowhere in between. So we link our playback streams ourselves (the session manager leaves
// a stream alone that does not ask to be connected): links to a new sink are made while the old
// ones still play, and the old ones go once the new ones have carried a few cycles. Both sinks
// hear the stream in those cycles. Our links live on our connection and go with it, and nothing
// is written for the session manager to remember.
#include <algorithm>

#include "platform/audio/pipewire/PipeWireSession.h"
#include "platform/audio/pipewire/PortLayout.h"
#include "platform/audio/pipewire/Props.h"

namespace {

// How many cycles the new links must have run before the old ones go: a link is called active a
// cycle or two before sound runs through it.
constexpr uint32_t OVERLAP_CYCLES = 2;
// How long the old links stay at most: a stream that carries nothing does not count cycles.
constexpr std::chrono::milliseconds NEXT_LINKS_WITHIN{1000};
// How long our ports may take to change their layout before the ports there are are linked.
constexpr std::chrono::milliseconds LAYOUT_WITHIN{2000};

// Whether two sets of ports carry the same channels, in whatever order the registry gave them.
bool sameChannels(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

}  // namespace

TapStreams::SinkLinks PipeWireSession::linkToSink(uint32_t playback, uint32_t sink) {
    TapStreams::SinkLinks made;
    std::vector<std::pair<uint32_t, const Port*>> ours, theirs;  // by port id
    for (const auto& [id, port] : ports_) {
        if (port.node == playback && port.output && !port.monitor) ours.emplace_back(id, &port);
        if (port.node == sink && !port.output) theirs.emplace_back(id, &port);
    }
    if (ours.empty() || theirs.empty()) return made;
    // The registry hands out port ids in no order of channels: left before right.
    std::stable_sort(ours.begin(), ours.end(), [](const auto& a, const auto& b) {
        return a.second->channel < b.second->channel;
    });
    // Each of our channels to the sink's port of the same position. A sink with none of ours
    // takes them in the order of its ports: it gets its own layout from our ports first (see
    // routePlayback), so this is only where our ports could not take it.
    for (const auto& [out, our] : ours)
        for (const auto& [in, their] : theirs)
            if (our->channel == their->channel) made.ports.emplace_back(out, in);
    if (made.ports.empty())
        for (size_t c = 0; c < ours.size() && c < theirs.size(); ++c)
            made.ports.emplace_back(ours[c].first, theirs[c].first);

    for (const auto& [output, input] : made.ports)
        if (pw_proxy* link = makeLink(playback, output, sink, input)) made.links.push_back(link);
    if (made.links.empty())
        made.clear();
    else
        made.sink = sink;
    return made;
}

std::vector<std::string> PipeWireSession::portChannels(uint32_t node, bool output) const {
    std::vector<std::string> channels;
    for (const auto& [id, port] : ports_)
        if (port.node == node && port.output == output && !port.monitor)
            channels.push_back(port.channel);
    return channels;
}

pw_proxy* PipeWireSession::makeLink(uint32_t outNode, uint32_t outPort, uint32_t inNode,
                                    uint32_t inPort) {
    const std::string outNodeText = std::to_string(outNode), outPortText = std::to_string(outPort);
    const std::string inNodeText = std::to_string(inNode), inPortText = std::to_string(inPort);
    pw_properties* props = pw_properties_new(
        PW_KEY_LINK_OUTPUT_NODE, outNodeText.c_str(), PW_KEY_LINK_OUTPUT_PORT, outPortText.c_str(),
        PW_KEY_LINK_INPUT_NODE, inNodeText.c_str(), PW_KEY_LINK_INPUT_PORT, inPortText.c_str(),
        PW_KEY_OBJECT_LINGER, "false", nullptr);
    auto* link = static_cast<pw_proxy*>(pw_core_create_object(
        core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    return link;
}

bool PipeWireSession::linksRun(const TapStreams::SinkLinks& sinkLinks) const {
    for (const auto& [output, input] : sinkLinks.ports) {
        // Named copies: clang 14 cannot capture a structured binding in a lambda.
        const uint32_t out = output, in = input;
        const bool running = std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
            return entry.second.outPort == out && entry.second.inPort == in && entry.second.active;
        });
        if (!running) return false;
    }
    return !sinkLinks.ports.empty();
}

bool PipeWireSession::portsThere(const TapStreams::SinkLinks& sinkLinks) const {
    if (!objects.graph.node(sinkLinks.sink)) return false;
    for (const auto& [output, input] : sinkLinks.ports)
        if (!ports_.count(output) || !ports_.count(input)) return false;
    return true;
}

void PipeWireSession::routePlayback(TapStreams* also) {
    if (!connected()) return;
    const auto now = std::chrono::steady_clock::now();
    bool pending = false;
    std::vector<TapStreams*> all = allStreams();
    if (also) all.push_back(also);
    for (TapStreams* tapStreams : all) {
        const uint32_t playback = tapStreams->playbackNode();
        if (!playback) continue;
        TapStreams::Route& route = tapStreams->route;
        // A sink that went, or a port of either side, took our links with it.
        if (route.current.sink && !portsThere(route.current)) route.current.clear();
        if (route.next.sink && !portsThere(route.next)) route.next.clear();
        // The wanted sink, or while it is missing, the default one.
        const GraphNode* sink = objects.graph.sinkNamed(route.sinkName);
        if (!sink) sink = objects.graph.sinkOfDevice(objects.graph.defaultDevice());
        if (!sink) continue;

        // Our ports take the layout this sink needs before they are linked to it. The ports
        // are made anew, and the links they had go with them: a sink of another layout is not
        // heard until the new ports' links run. The converter takes a layout only while the node
        // does not run, so the node is paused until its ports are there. Ports that do not take
        // the layout in time are linked as they are.
        const std::vector<std::string> sinkChannels = portChannels(sink->id, false);
        // A sink that says how many channels it has is still being announced until it has that
        // many ports: a surround sink's first two would pass for a stereo one.
        if (const auto count = propNumber(sink->props, "audio.channels", 1, 64);
            count && sinkChannels.size() < size_t(*count))
            continue;
        const std::vector<std::string> layout =
            playbackLayout(portChannels(tapStreams->captureNode(), false), sinkChannels);
        if (route.layout != layout) {
            route.current.clear();
            route.next.clear();
            route.layout = layout;
            route.layoutAsked = false;
            route.layoutDeadline = now + LAYOUT_WITHIN;
        }
        const std::vector<std::string> ours = portChannels(playback, true);
        if (ours.empty()) continue;
        if (!sameChannels(ours, route.layout) && now < route.layoutDeadline) {
            if (!route.layoutAsked && tapStreams->playbackStreaming() && !route.pausedForLayout) {
                route.pausedForLayout = true;
                tapStreams->pausePlayback(true);
            } else if (!route.layoutAsked && !tapStreams->playbackStreaming()) {
                route.layoutAsked = true;
                if (!setPortLayout(playback, layout, tapStreams->rate()))
                    route.layoutDeadline = now;
            }
            pending = route.layoutDeadline != std::chrono::steady_clock::time_point::max();
            continue;
        }
        if (route.pausedForLayout) {
            route.pausedForLayout = false;
            tapStreams->pausePlayback(false);
        }

        if (route.current.sink == sink->id) {
            // Back where it plays before the next sink carried it.
            route.next.clear();
        } else if (route.next.sink != sink->id) {
            route.next.clear();
            route.playingSince.reset();
            route.next = linkToSink(playback, sink->id);
            route.deadline = now + NEXT_LINKS_WITHIN;
        }
        if (!route.next.sink) continue;
        if (!route.playingSince && linksRun(route.next)) route.playingSince = tapStreams->cycles();
        const bool carried =
            route.playingSince && tapStreams->cycles() - *route.playingSince >= OVERLAP_CYCLES;
        if (!route.current.sink || carried || now >= route.deadline) {
            route.current.clear();
            route.current = std::move(route.next);
            route.next = TapStreams::SinkLinks{};
            route.playingSince.reset();
        } else {
            pending = true;
        }
    }
    // Cycles are no event of the loop's: a stream between two sinks is looked at every few
    // milliseconds.
    if (playbackTimer_ && pending != playbackTimerOn_) {
        tickEvery10ms(playbackTimer_, pending);
        playbackTimerOn_ = pending;
    }
}

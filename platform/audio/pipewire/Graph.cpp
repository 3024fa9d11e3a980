#include "platform/audio/pipewire/Graph.h"

#include <algorithm>
#include <charconv>

#include "platform/audio/pipewire/ProcessIdentity.h"

namespace {

constexpr const char* PLAYBACK_CLASS = "Stream/Output/Audio";
constexpr const char* SINK_CLASS = "Audio/Sink";
// Our own streams carry this link group; a second mullwick must not take them over either.
constexpr std::string_view OWN_LINK_GROUP = "mullwick-";

bool hasClass(const GraphNode& node, const char* mediaClass) {
    const std::string* text = propText(node.props, "media.class");
    return text && *text == mediaClass;
}

}  // namespace

Graph::Graph(int32_t ownPid, std::function<uint64_t(int32_t)> startTime)
    : ownPid_(ownPid), startTime_(std::move(startTime)) {}

void Graph::putNode(uint32_t id, uint64_t serial, uint32_t permissions) {
    GraphNode& node = nodes_[id];
    if (node.serial != serial) node = GraphNode{};
    node.id = id;
    node.serial = serial;
    node.permissions = permissions;
}

void Graph::setNodeProps(uint32_t id, Props props) {
    const auto found = nodes_.find(id);
    if (found != nodes_.end()) found->second.props = std::move(props);
}

void Graph::removeNode(uint32_t id) {
    // Metadata about a subject goes with it in the server; the copy must not outlive it either,
    // or a later node with the same id would inherit it.
    clearMetadata(id);
    nodes_.erase(id);
}

void Graph::putClient(uint32_t id, Props props) { clients_[id] = std::move(props); }

void Graph::removeClient(uint32_t id) { clients_.erase(id); }

void Graph::setMetadata(uint32_t subject, const std::string& key, const MetadataValue* value) {
    if (value)
        metadata_[{subject, key}] = *value;
    else
        metadata_.erase({subject, key});
}

void Graph::clearMetadata(uint32_t subject) {
    std::erase_if(metadata_, [subject](const auto& entry) { return entry.first.first == subject; });
}

void Graph::clearMetadata() { metadata_.clear(); }

void Graph::clear() {
    nodes_.clear();
    clients_.clear();
    metadata_.clear();
}

const GraphNode* Graph::node(uint32_t id) const {
    const auto found = nodes_.find(id);
    return found == nodes_.end() ? nullptr : &found->second;
}

const GraphNode* Graph::nodeBySerial(uint64_t serial) const {
    for (const auto& [id, node] : nodes_)
        if (node.serial == serial) return &node;
    return nullptr;
}

const GraphNode* Graph::nodeNamed(const std::string& name) const {
    for (const auto& [id, node] : nodes_) {
        const std::string* nodeName = propText(node.props, "node.name");
        if (nodeName && *nodeName == name) return &node;
    }
    return nullptr;
}

const GraphNode* Graph::targetNode(const std::string& key, const MetadataValue& value) const {
    const std::string& text = value.value;
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size()) {
        if (key == "target.object") return nodeBySerial(number);
        return number <= UINT32_MAX ? node(uint32_t(number)) : nullptr;
    }
    if (text.empty() || text == "-1") return nullptr;
    return nodeNamed(text);
}

bool Graph::isMullwickNode(const GraphNode& node) {
    const std::string* group = propText(node.props, "node.link-group");
    return group && group->starts_with(OWN_LINK_GROUP);
}

bool Graph::isOwnNode(const GraphNode& node) const {
    if (!isMullwickNode(node)) return false;
    // Only the server's word: it sets a node's client.id to the connection that made it, and
    // that client's pid from the credentials of its socket. What a node or a client says of
    // itself any program may say; a node that passes for ours would have its entries removed
    // and its connection ended by a give-back.
    const auto clientID = propNumber(node.props, "client.id", 0, UINT32_MAX);
    const Props* owner = clientID ? client(uint32_t(*clientID)) : nullptr;
    const auto pid = owner ? propNumber(*owner, "pipewire.sec.pid", 1, INT32_MAX) : std::nullopt;
    return pid && *pid == ownPid_;
}

const Props* Graph::client(uint32_t id) const {
    const auto found = clients_.find(id);
    return found == clients_.end() ? nullptr : &found->second;
}

std::vector<uint32_t> Graph::subjectsWith(const std::string& key) const {
    std::vector<uint32_t> subjects;
    for (const auto& [entry, value] : metadata_)
        if (entry.second == key) subjects.push_back(entry.first);
    return subjects;
}

std::optional<MetadataValue> Graph::metadata(uint32_t subject, const std::string& key) const {
    const auto found = metadata_.find({subject, key});
    if (found == metadata_.end()) return std::nullopt;
    return found->second;
}

AudioObjectID Graph::deviceID(const GraphNode& sink) {
    const auto found = deviceBySerial_.find(sink.serial);
    if (found != deviceBySerial_.end()) return found->second;
    const AudioObjectID id = newObjectID();
    deviceBySerial_[sink.serial] = id;
    serialOfDevice_[id] = sink.serial;
    return id;
}

const GraphNode* Graph::sinkOfDevice(AudioObjectID device) const {
    const auto found = serialOfDevice_.find(device);
    if (found == serialOfDevice_.end()) return nullptr;
    const GraphNode* node = nodeBySerial(found->second);
    return node && hasClass(*node, SINK_CLASS) ? node : nullptr;
}

const GraphNode* Graph::sinkNamed(const std::string& name) const {
    for (const auto& [id, node] : nodes_) {
        const std::string* nodeName = propText(node.props, "node.name");
        if (nodeName && *nodeName == name && hasClass(node, SINK_CLASS)) return &node;
    }
    return nullptr;
}

bool Graph::hasSink() const {
    return std::any_of(nodes_.begin(), nodes_.end(),
                       [](const auto& entry) { return hasClass(entry.second, SINK_CLASS); });
}

AudioObjectID Graph::defaultDevice() {
    const std::optional<MetadataValue> value = metadata(0, "default.audio.sink");
    if (!value) return kAudioObjectUnknown;
    const GraphNode* sink = sinkNamed(defaultNodeName(value->value));
    return sink ? deviceID(*sink) : kAudioObjectUnknown;
}

bool Graph::isPlaybackStream(const GraphNode& node) const {
    if (!hasClass(node, PLAYBACK_CLASS)) return false;
    const std::string* group = propText(node.props, "node.link-group");
    return !(group && group->starts_with(OWN_LINK_GROUP));
}

std::optional<ProcessKey> Graph::processOf(const GraphNode& stream) const {
    const auto clientID = propNumber(stream.props, "client.id", 0, UINT32_MAX);
    const Props* owner = clientID ? client(uint32_t(*clientID)) : nullptr;
    const int32_t pid = streamProcessId(stream.props, owner);
    if (pid == 0 || pid == ownPid_) return std::nullopt;
    if (stream.startPid != pid || stream.start == 0) {
        stream.startPid = pid;
        stream.start = startTime_(pid);
    }
    return ProcessKey{pid, stream.start};
}

bool Graph::carriedByAnother(const GraphNode& stream) const {
    const std::optional<MetadataValue> target = metadata(stream.id, "target.object");
    const GraphNode* node = target ? targetNode("target.object", *target) : nullptr;
    return node && isMullwickNode(*node) && !isOwnNode(*node);
}

std::vector<AudioObjectID> Graph::processes() {
    // A program another mullwick holds is not ours to claim: we would not carry its sound, and
    // taking it from a live one would only start a tug of war. Once that one lets it go, it is
    // listed again.
    std::set<ProcessKey> playing;
    for (const auto& [id, node] : nodes_)
        if (isPlaybackStream(node) && !carriedByAnother(node))
            if (const auto key = processOf(node)) playing.insert(*key);

    // A process keeps its ID while it lives, streams or not. One whose start time could not be
    // read cannot be told from a later process with its pid, so it keeps its ID only while it
    // plays.
    std::erase_if(processByKey_, [&](const auto& entry) {
        const ProcessKey& key = entry.first;
        if (playing.count(key)) return false;
        const bool gone = key.start == 0 || startTime_(key.pid) != key.start;
        if (gone) keyOfProcess_.erase(entry.second);
        return gone;
    });

    std::vector<AudioObjectID> ids;
    for (const ProcessKey& key : playing) {
        auto [entry, added] = processByKey_.try_emplace(key, 0);
        if (added) {
            entry->second = newObjectID();
            keyOfProcess_[entry->second] = key;
        }
        ids.push_back(entry->second);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<ProcessKey> Graph::processKey(AudioObjectID process) const {
    const auto found = keyOfProcess_.find(process);
    if (found == keyOfProcess_.end()) return std::nullopt;
    return found->second;
}

std::vector<const GraphNode*> Graph::streamsOf(AudioObjectID process) const {
    const std::optional<ProcessKey> key = processKey(process);
    std::vector<const GraphNode*> streams;
    if (!key) return streams;
    for (const auto& [id, node] : nodes_)
        if (isPlaybackStream(node) && processOf(node) == key) streams.push_back(&node);
    std::sort(streams.begin(), streams.end(),
              [](const GraphNode* a, const GraphNode* b) { return a->serial < b->serial; });
    return streams;
}

std::string defaultNodeName(const std::string& json) {
    // The value is a small JSON object written by the session manager; only "name" matters.
    const std::string key = "\"name\"";
    size_t at = json.find(key);
    if (at == std::string::npos) return {};
    at = json.find_first_not_of(" \t\r\n", at + key.size());
    if (at == std::string::npos || json[at] != ':') return {};
    at = json.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || json[at] != '"') return {};
    std::string name;
    for (size_t i = at + 1; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') return name;
        if (c == '\\') {
            if (++i >= json.size()) return {};
            const char e = json[i];
            name.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
            continue;
        }
        name.push_back(c);
    }
    return {};
}

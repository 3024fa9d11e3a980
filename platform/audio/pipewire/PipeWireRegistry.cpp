// The session's copy of the registry: each global we follow is bound so that its full
// properties and changes reach us, and ports and links are kept for the parts that link.
#include <pipewire/extensions/metadata.h>

#include <algorithm>
#include <cstring>

#include "platform/audio/pipewire/PipeWireSession.h"
#include "platform/foundation/Log.h"

namespace {

Props propsOf(const spa_dict* dict) {
    Props props;
    if (!dict) return props;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) {
        if (item->key && item->value) props.emplace(item->key, item->value);
    }
    return props;
}

template <typename Object>
Object* bindAs(pw_registry* registry, uint32_t id, const char* type, uint32_t version) {
    return static_cast<Object*>(pw_registry_bind(registry, id, type, version, 0));
}

}  // namespace

void PipeWireSession::global(uint32_t id, uint32_t permissions, const char* type,
                             const spa_dict* dict) {
    const Props props = propsOf(dict);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        notePort(id, props);
        return;
    }
    std::unique_ptr<Bound> bound;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0)
        bound = bindNode(id, permissions, props);
    else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0)
        bound = bindClient(id, props);
    else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0)
        bound = bindLink(id);
    else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0)
        bound = bindMetadata(id, permissions, props);
    if (!bound) return;
    const bool link = bound->kind == Bound::Kind::link;
    // A client that binds the metadata may hide its changes from us as it does (see
    // MetadataReread.h), and so may every client as the metadata comes anew.
    if (bound->kind == Bound::Kind::client || bound->kind == Bound::Kind::metadata) reread_.soon();
    bound_[id] = std::move(bound);
    // A link tells what it links once its info comes.
    if (!link) changed();
}

std::unique_ptr<PipeWireSession::Bound> PipeWireSession::bindNode(uint32_t id, uint32_t permissions,
                                                                  const Props& props) {
    const auto serial = propNumber(props, "object.serial", 0, INT64_MAX);
    objects.graph.putNode(id, serial ? uint64_t(*serial) : 0, permissions);
    objects.graph.setNodeProps(id, props);
    auto bound = std::make_unique<Bound>(
        this, Bound::Kind::node, id,
        bindAs<pw_proxy>(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE));
    bound->events.node.version = PW_VERSION_NODE_EVENTS;
    bound->events.node.info = [](void* data, const pw_node_info* info) {
        auto* self = static_cast<Bound*>(data);
        if (!(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
        self->session->objects.graph.setNodeProps(self->id, propsOf(info->props));
        self->session->changed();
    };
    pw_node_add_listener(reinterpret_cast<pw_node*>(bound->proxy), &bound->listener,
                         &bound->events.node, bound.get());
    return bound;
}

std::unique_ptr<PipeWireSession::Bound> PipeWireSession::bindClient(uint32_t id,
                                                                    const Props& props) {
    objects.graph.putClient(id, props);
    auto bound = std::make_unique<Bound>(
        this, Bound::Kind::client, id,
        bindAs<pw_proxy>(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT));
    bound->events.client.version = PW_VERSION_CLIENT_EVENTS;
    bound->events.client.info = [](void* data, const pw_client_info* info) {
        auto* self = static_cast<Bound*>(data);
        if (!(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS)) return;
        self->session->objects.graph.putClient(self->id, propsOf(info->props));
        self->session->changed();
    };
    pw_client_add_listener(reinterpret_cast<pw_client*>(bound->proxy), &bound->listener,
                           &bound->events.client, bound.get());
    return bound;
}

void PipeWireSession::notePort(uint32_t id, const Props& props) {
    const std::string* direction = propText(props, "port.direction");
    const auto node = propNumber(props, "node.id", 0, UINT32_MAX);
    if (!direction || !node) return;
    const std::string* channel = propText(props, "audio.channel");
    ports_[id] = Port{uint32_t(*node), *direction == "out", propTrue(props, "port.monitor"),
                      channel ? *channel : std::string()};
    router_.route();
}

std::unique_ptr<PipeWireSession::Bound> PipeWireSession::bindLink(uint32_t id) {
    links_[id] = Link{};
    auto bound = std::make_unique<Bound>(
        this, Bound::Kind::link, id,
        bindAs<pw_proxy>(registry_, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK));
    bound->events.link.version = PW_VERSION_LINK_EVENTS;
    bound->events.link.info = [](void* data, const pw_link_info* info) {
        auto* self = static_cast<Bound*>(data);
        self->session->links_[self->id] =
            Link{info->output_node_id, info->output_port_id, info->input_node_id,
                 info->input_port_id, info->state == PW_LINK_STATE_ACTIVE};
        self->session->bridges_.advance();
        self->session->router_.route();
    };
    pw_link_add_listener(reinterpret_cast<pw_link*>(bound->proxy), &bound->listener,
                         &bound->events.link, bound.get());
    return bound;
}

std::unique_ptr<PipeWireSession::Bound> PipeWireSession::bindMetadata(uint32_t id,
                                                                      uint32_t permissions,
                                                                      const Props& props) {
    const std::string* name = propText(props, "metadata.name");
    // A global is announced again when our permissions on it change.
    writer_.permissionsChanged(id, permissions);
    if (!name || *name != "default" || writer_.bound()) return nullptr;
    auto bound = std::make_unique<Bound>(
        this, Bound::Kind::metadata, id,
        bindAs<pw_proxy>(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA));
    bound->events.metadata.version = PW_VERSION_METADATA_EVENTS;
    bound->events.metadata.property = [](void* data, uint32_t subject, const char* key,
                                         const char* type, const char* value) {
        auto* self = static_cast<Bound*>(data);
        Graph& graph = self->session->objects.graph;
        if (!key) {
            // Every entry of the subject, or of all subjects, was removed.
            if (subject == PW_ID_ANY)
                graph.clearMetadata();
            else
                graph.clearMetadata(subject);
        } else if (value) {
            if (subject == 0) logDebug(std::string("metadata ") + key + " = " + value);
            const MetadataValue entry{type ? type : "", value};
            graph.setMetadata(subject, key, &entry);
        } else {
            graph.setMetadata(subject, key, nullptr);
        }
        self->session->changed();
        return 0;
    };
    pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(bound->proxy), &bound->listener,
                             &bound->events.metadata, bound.get());
    writer_.bind(reinterpret_cast<pw_metadata*>(bound->proxy), id, permissions);
    return bound;
}

bool PipeWireSession::rereadMetadata() {
    if (!connected() || connecting_) return true;
    // Our copy is ahead of the server while writes of ours are held back or on their way through
    // the session manager: its entries as they stand would undo them in the copy, and the writes
    // held back would never go out.
    const auto sinceWrite = std::chrono::steady_clock::now() - writer_.lastSent();
    if (bridges_.holdsUnsentMoves() || sinceWrite < std::chrono::seconds(1)) return false;
    const auto found = std::find_if(bound_.begin(), bound_.end(), [](const auto& entry) {
        return entry.second->kind == Bound::Kind::metadata;
    });
    if (found == bound_.end()) return true;
    const uint32_t id = found->first;
    const uint32_t permissions = writer_.permissions();
    logDebug("reading the default metadata afresh");
    // Entries are overwritten as they come, never cleared first: every change of the copy is
    // acted on at once (a stream without its target would be moved), so it never passes
    // through a state the server never had.
    writer_.unbind();
    bound_.erase(found);
    if (auto bound = bindMetadata(id, permissions, Props{{"metadata.name", "default"}}))
        bound_[id] = std::move(bound);
    return true;
}

void PipeWireSession::globalRemoved(uint32_t id) {
    if (ports_.erase(id)) router_.route();
    const auto found = bound_.find(id);
    if (found == bound_.end()) return;
    switch (found->second->kind) {
        case Bound::Kind::node:
            objects.graph.removeNode(id);
            break;
        case Bound::Kind::client:
            objects.graph.removeClient(id);
            break;
        case Bound::Kind::link:
            // The server hands the id out again at once, to the next new link.
            links_.erase(id);
            bridges_.linkRemoved(id);
            bound_.erase(found);
            return;
        case Bound::Kind::metadata:
            logDebug("the default metadata went");
            // The session manager went (or restarts): every entry went with its metadata. Held
            // streams it relinks by itself are taken back once a new one is there.
            writer_.unbind();
            objects.graph.clearMetadata();
            break;
    }
    bound_.erase(found);
    changed();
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

std::vector<std::string> PipeWireSession::portChannels(uint32_t node, bool output) const {
    std::vector<std::string> channels;
    for (const auto& [id, port] : ports_)
        if (port.node == node && port.output == output && !port.monitor)
            channels.push_back(port.channel);
    return channels;
}

bool PipeWireSession::linkRuns(uint32_t outPort, uint32_t inPort) const {
    return std::any_of(links_.begin(), links_.end(), [&](const auto& entry) {
        return entry.second.outPort == outPort && entry.second.inPort == inPort &&
               entry.second.active;
    });
}

bool PipeWireSession::linksRun(const TapStreams::SinkLinks& sinkLinks) const {
    for (const auto& [output, input] : sinkLinks.ports)
        if (!linkRuns(output, input)) return false;
    return !sinkLinks.ports.empty();
}

bool PipeWireSession::portsThere(const TapStreams::SinkLinks& sinkLinks) const {
    if (!objects.graph.node(sinkLinks.sink)) return false;
    for (const auto& [output, input] : sinkLinks.ports)
        if (!ports_.count(output) || !ports_.count(input)) return false;
    return true;
}

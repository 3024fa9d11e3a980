#include "platform/audio/pipewire/PipeWireSession.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/audio/pipewire/PortLayout.h"
#include "platform/audio/pipewire/ProcessIdentity.h"
#include "platform/foundation/Guardian.h"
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

// How long a lost or missing server waits before the next try.
constexpr std::chrono::seconds RETRY{2};
// How long a call waits for a connection another thread is making: its two roundtrips' worth.
constexpr std::chrono::seconds CONNECTING_WAIT{4};

}  // namespace

// One object bound through the registry, so that its full properties and changes reach us.
struct PipeWireSession::Bound {
    enum class Kind { node, client, metadata, link };
    PipeWireSession* session = nullptr;
    Kind kind = Kind::node;
    uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    union {
        pw_node_events node;
        pw_client_events client;
        pw_metadata_events metadata;
        pw_link_events link;
    } events{};

    ~Bound() {
        spa_hook_remove(&listener);
        if (proxy) pw_proxy_destroy(proxy);
    }
};

PipeWireSession::PipeWireSession(int32_t ownPid) : objects(Graph(ownPid, processStartTime)) {
    // Every stream's converter takes some megabytes of scratch memory when it starts. glibc maps
    // such blocks apart and unmaps them when freed, until one is freed: from then on it raises
    // that threshold and keeps them in a thread's arena, which never shrinks back (measured: a
    // second hold left 10 MB more resident for good). A fixed threshold keeps them apart.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("mullwick-pipewire", nullptr);
    // The real-time client configuration: the data thread that runs the IO block gets real-time
    // priority where the system grants it.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_thread_loop_start(loop_);

    coreEvents_.version = PW_VERSION_CORE_EVENTS;
    coreEvents_.done = [](void* data, uint32_t id, int seq) {
        auto* self = static_cast<PipeWireSession*>(data);
        if (id == PW_ID_CORE && seq == self->pendingSync_) self->synced_ = true;
        pw_thread_loop_signal(self->loop_, false);
    };
    coreEvents_.error = [](void* data, uint32_t id, int, int res, const char*) {
        auto* self = static_cast<PipeWireSession*>(data);
        if (res == -EACCES || res == -EPERM) self->refused_ = true;
        if (id == PW_ID_CORE && res == -EPIPE) {
            // The server went away: nothing it held for us is left. The connection is taken down
            // on the next call from outside the loop's callbacks.
            self->lost_ = true;
            self->noteReach(false, "the connection ended");
            self->objects.graph.clear();
            self->changed();
            self->serverLost();
        }
        pw_thread_loop_signal(self->loop_, false);
    };
    registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents_.global = [](void* data, uint32_t id, uint32_t permissions, const char* type,
                                uint32_t, const spa_dict* props) {
        static_cast<PipeWireSession*>(data)->global(id, permissions, type, props);
    };
    registryEvents_.global_remove = [](void* data, uint32_t id) {
        static_cast<PipeWireSession*>(data)->globalRemoved(id);
    };

    {
        Lock lock(*this);
        // Moves under way are looked at every few milliseconds while there are any.
        bridgeTimer_ = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop_),
            [](void* data, uint64_t) { static_cast<PipeWireSession*>(data)->advanceBridges(); },
            this);
        playbackTimer_ = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop_),
            [](void* data, uint64_t) { static_cast<PipeWireSession*>(data)->routePlayback(); },
            this);
        ensureConnected();
    }
    watcher_ = std::thread([this] {
        // While the server is there and nothing waits for a deadline, the watcher sleeps until
        // the connection is lost: a thread that wakes costs more than its look.
        bool serverUp = false;
        {
            Lock lock(*this);
            serverUp = connected();
        }
        std::unique_lock<std::mutex> wait(watcherMutex_);
        while (!stopping_) {
            std::optional<std::chrono::steady_clock::time_point> deadline;
            if (!serverUp) deadline = std::chrono::steady_clock::now() + RETRY;
            for (const auto& due : {parkedUntil_, drainedAt_})
                if (due) deadline = deadline ? std::min(*deadline, *due) : *due;
            // Woken early when a deadline is set, to wait for it instead.
            if (!serverLost_) {
                if (deadline)
                    watcherWake_.wait_until(wait, *deadline);
                else
                    watcherWake_.wait(wait);
            }
            if (stopping_) break;
            const bool lost = std::exchange(serverLost_, false);
            const auto now = std::chrono::steady_clock::now();
            const bool flush = parkedUntil_ && now >= *parkedUntil_;
            const bool drained = drainedAt_ && now >= *drainedAt_;
            if (serverUp && !lost && !flush && !drained) continue;
            wait.unlock();
            {
                Lock lock(*this);
                if (!connected()) ensureConnected();
                serverUp = connected();
                if (flush) flushParked();
                if (drained) dropDrained();
            }
            wait.lock();
        }
    });
}

void PipeWireSession::serverLost() {
    std::lock_guard<std::mutex> wait(watcherMutex_);
    serverLost_ = true;
    watcherWake_.notify_all();
}

PipeWireSession::~PipeWireSession() {
    {
        std::lock_guard<std::mutex> wait(watcherMutex_);
        stopping_ = true;
    }
    watcherWake_.notify_all();
    watcher_.join();
    {
        Lock lock(*this);
        disconnect();
        if (bridgeTimer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), bridgeTimer_);
        bridgeTimer_ = nullptr;
        if (playbackTimer_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), playbackTimer_);
        playbackTimer_ = nullptr;
    }
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

bool PipeWireSession::ensureConnected() {
    // Another thread is connecting: what it brings is whole once it is done.
    const auto until = std::chrono::steady_clock::now() + CONNECTING_WAIT;
    while (connecting_ && waitUntil(until)) {
    }
    if (connecting_) return false;
    if (lost_) disconnect();
    const auto now = std::chrono::steady_clock::now();
    if (!core_ &&
        (lastTry_ == std::chrono::steady_clock::time_point{} || now - lastTry_ >= RETRY)) {
        lastTry_ = now;
        connect();
    }
    return connected();
}

void PipeWireSession::catchUp() {
    if (connected() && roundtrip(1.0)) return;
    // A connection just taken from us is no server gone missing: no pause before the next try.
    if (lost_) lastTry_ = {};
    ensureConnected();
}

void PipeWireSession::connect() {
    core_ = pw_context_connect(context_, nullptr, 0);
    if (!core_) {
        noteReach(false, std::string("no server answers (") + std::strerror(errno) + ")");
        return;
    }
    pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry_, &registryListener_, &registryEvents_, this);
    // The first round brings the globals, the second what the objects bound in the first say.
    connecting_ = true;
    const bool whole = roundtrip(2.0) && roundtrip(2.0);
    connecting_ = false;
    if (!whole) {
        disconnect();
        noteReach(false, "the server did not answer");
        return;
    }
    noteReach(true, {});
    changed();
}

void PipeWireSession::noteReach(bool reached, const std::string& why) {
    if (reached) {
        if (reach_ == Reach::unreachable)
            logLine("PipeWire is reached again");
        else if (reach_ == Reach::unknown)
            logDebug("connected to PipeWire");
        reach_ = Reach::reached;
        return;
    }
    if (reach_ == Reach::unreachable) return;
    logLine(
        std::string(reach_ == Reach::reached ? "lost PipeWire: " : "PipeWire cannot be reached: ") +
        why + "; trying again every 2 s, and a hold answers waiting meanwhile");
    reach_ = Reach::unreachable;
}

void PipeWireSession::disconnect() {
    for (const auto& bridge : bridges_)
        for (pw_proxy* link : bridge->links) pw_proxy_destroy(link);
    bridges_.clear();
    ports_.clear();
    links_.clear();
    parked_.reset();
    draining_.clear();
    objects.parkedCapture = 0;
    streams.clear();
    for (auto& [id, aggregate] : objects.aggregates) {
        aggregate.streamsReady = false;
        aggregate.captureNode = 0;
    }
    bound_.clear();
    metadata_ = nullptr;
    metadataID_ = 0;
    if (configRegistry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(configRegistry_));
    configRegistry_ = nullptr;
    if (configCore_) pw_core_disconnect(configCore_);
    configCore_ = nullptr;
    if (registry_) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
    }
    if (core_) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    objects.graph.clear();
    lost_ = false;
    changed();
    serverLost();
}

bool PipeWireSession::mayWriteMetadata() const {
    constexpr uint32_t needed = PW_PERM_W | PW_PERM_X;
    return metadata_ && (metadataPermissions_ & needed) == needed;
}

void PipeWireSession::apply(const std::vector<MetadataWrite>& writes) {
    if (!metadata_) return;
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
            if (!capture) capture = bridgeCaptureFor(stream, write);
        const std::optional<MetadataValue> before = objects.graph.metadata(stream, TARGET_OBJECT);
        for (const MetadataWrite& write : some)
            objects.graph.setMetadata(write.subject, write.key,
                                      write.value ? &*write.value : nullptr);
        if (capture && startBridge(stream, capture, some)) {
            bridges_.back()->targetBefore = before;
            continue;
        }
        for (const MetadataWrite& write : some) send(write);
    }
    publishPlaces(true);
    // A put-back a bridge still holds is not out yet: the server's entries name our nodes.
    if (objects.moves.empty() && !holdsUnsentMoves()) guardianArm(false);
}

void PipeWireSession::publishPlaces(bool forget) {
    std::map<uint64_t, uint64_t> places = objects.moves.placesBefore(objects.graph);
    for (const auto& [stream, device] : publishedPlaces_) {
        if (places.count(stream)) continue;
        const GraphNode* node = objects.graph.nodeBySerial(stream);
        const bool held = node && std::any_of(bridges_.begin(), bridges_.end(), [&](const auto& b) {
                              return !b->moved && b->stream == node->id;
                          });
        if (!forget || held) places[stream] = device;
    }
    if (places == publishedPlaces_) return;
    publishedPlaces_ = places;
    guardianPlacesBefore(places);
}

bool PipeWireSession::holdsUnsentMoves() const {
    return std::any_of(bridges_.begin(), bridges_.end(),
                       [](const auto& bridge) { return !bridge->moved; });
}

void PipeWireSession::send(const MetadataWrite& write) {
    if (!metadata_) return;
    if (write.value)
        pw_metadata_set_property(metadata_, write.subject, write.key.c_str(),
                                 write.value->type.c_str(), write.value->value.c_str());
    else
        pw_metadata_set_property(metadata_, write.subject, write.key.c_str(), nullptr, nullptr);
}

bool PipeWireSession::roundtrip(double seconds) {
    if (!core_ || lost_) return false;
    synced_ = false;
    pendingSync_ = pw_core_sync(core_, PW_ID_CORE, pendingSync_);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    while (!synced_ && !lost_)
        if (!waitUntil(deadline)) break;
    return synced_;
}

bool PipeWireSession::waitUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    timespec abstime{};
    pw_thread_loop_get_time(loop_, &abstime,
                            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    pw_thread_loop_timed_wait_full(loop_, &abstime);
    return std::chrono::steady_clock::now() < deadline;
}

std::unique_ptr<TapStreams> PipeWireSession::makeStreams(const std::string& name,
                                                         const std::string& sinkName, double rate) {
    if (!connected()) return nullptr;
    auto made = std::make_unique<TapStreams>(core_, name, rate, [this] { changed(); });
    made->route.sinkName = sinkName;
    return made;
}

void PipeWireSession::changed() {
    for (const auto& [id, tapStreams] : streams) {
        const auto aggregate = objects.aggregates.find(id);
        if (aggregate == objects.aggregates.end()) continue;
        aggregate->second.streamsReady = tapStreams->ready();
        aggregate->second.captureNode = tapStreams->captureNode();
    }
    routePlayback();
    publishOwnNodes();
    if (graphChanged_) graphChanged_();
    pw_thread_loop_signal(loop_, false);
}

void PipeWireSession::publishOwnNodes() {
    std::vector<uint64_t> own;
    for (const auto& [id, node] : objects.graph.nodes())
        if (objects.graph.isOwnNode(node)) own.push_back(node.serial);
    if (own == publishedOwnNodes_) return;
    publishedOwnNodes_ = own;
    guardianOwnNodes(own);
}

void PipeWireSession::global(uint32_t id, uint32_t permissions, const char* type,
                             const spa_dict* dict) {
    auto bound = std::make_unique<Bound>();
    bound->session = this;
    bound->id = id;
    const Props props = propsOf(dict);

    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const auto serial = propNumber(props, "object.serial", 0, INT64_MAX);
        objects.graph.putNode(id, serial ? uint64_t(*serial) : 0, permissions);
        objects.graph.setNodeProps(id, props);
        bound->kind = Bound::Kind::node;
        bound->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        bound->events.node.version = PW_VERSION_NODE_EVENTS;
        bound->events.node.info = [](void* data, const pw_node_info* info) {
            auto* self = static_cast<Bound*>(data);
            if (!(info->change_mask & PW_NODE_CHANGE_MASK_PROPS)) return;
            self->session->objects.graph.setNodeProps(self->id, propsOf(info->props));
            self->session->changed();
        };
        pw_node_add_listener(reinterpret_cast<pw_node*>(bound->proxy), &bound->listener,
                             &bound->events.node, bound.get());
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        objects.graph.putClient(id, props);
        bound->kind = Bound::Kind::client;
        bound->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
        bound->events.client.version = PW_VERSION_CLIENT_EVENTS;
        bound->events.client.info = [](void* data, const pw_client_info* info) {
            auto* self = static_cast<Bound*>(data);
            if (!(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS)) return;
            self->session->objects.graph.putClient(self->id, propsOf(info->props));
            self->session->changed();
        };
        pw_client_add_listener(reinterpret_cast<pw_client*>(bound->proxy), &bound->listener,
                               &bound->events.client, bound.get());
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const std::string* direction = propText(props, "port.direction");
        const auto node = propNumber(props, "node.id", 0, UINT32_MAX);
        if (!direction || !node) return;
        const std::string* channel = propText(props, "audio.channel");
        ports_[id] = Port{uint32_t(*node), *direction == "out", propTrue(props, "port.monitor"),
                          channel ? *channel : std::string()};
        routePlayback();
        return;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        links_[id] = Link{};
        bound->kind = Bound::Kind::link;
        bound->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
        bound->events.link.version = PW_VERSION_LINK_EVENTS;
        bound->events.link.info = [](void* data, const pw_link_info* info) {
            auto* self = static_cast<Bound*>(data);
            self->session->links_[self->id] =
                Link{info->output_node_id, info->output_port_id, info->input_node_id,
                     info->input_port_id, info->state == PW_LINK_STATE_ACTIVE};
            self->session->advanceBridges();
            self->session->routePlayback();
        };
        pw_link_add_listener(reinterpret_cast<pw_link*>(bound->proxy), &bound->listener,
                             &bound->events.link, bound.get());
        bound_[id] = std::move(bound);
        return;
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const std::string* name = propText(props, "metadata.name");
        // A global is announced again when our permissions on it change.
        if (metadata_ && id == metadataID_) metadataPermissions_ = permissions;
        if (!name || *name != "default" || metadata_) return;
        bound->kind = Bound::Kind::metadata;
        bound->proxy = static_cast<pw_proxy*>(
            pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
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
        metadata_ = reinterpret_cast<pw_metadata*>(bound->proxy);
        metadataID_ = id;
        metadataPermissions_ = permissions;
    } else {
        return;
    }
    bound_[id] = std::move(bound);
    changed();
}

void PipeWireSession::globalRemoved(uint32_t id) {
    if (ports_.erase(id)) routePlayback();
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
            for (const auto& bridge : bridges_) std::erase(bridge->replaced, id);
            bound_.erase(found);
            return;
        case Bound::Kind::metadata:
            // The session manager went (or restarts): every entry went with its metadata. Held
            // streams it relinks by itself are taken back once a new one is there.
            metadata_ = nullptr;
            metadataID_ = 0;
            objects.graph.clearMetadata();
            break;
    }
    bound_.erase(found);
    changed();
}

bool PipeWireSession::setPortLayout(uint32_t node, const std::vector<std::string>& channels,
                                    double rate) {
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* config = outputPortConfig(&builder, channels, uint32_t(rate));
    if (!config) return false;
    // Through a connection of its own: libpipewire 0.3.65 has no call that sets a param on a
    // stream's node from the stream, and the server drops the connection that owns the node when
    // the param comes in on that same connection.
    if (!configCore_) {
        configCore_ = pw_context_connect(context_, nullptr, 0);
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

void PipeWireSession::tickEvery10ms(spa_source* timer, bool on) {
    timespec interval = on ? timespec{0, 10'000'000} : timespec{0, 0};
    // The macro compares a signed version with an unsigned one inside PipeWire's own header;
    // clang warns where it expands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer, &interval, &interval, false);
#pragma GCC diagnostic pop
}

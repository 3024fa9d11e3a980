#include "platform/audio/pipewire/PipeWireSession.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/audio/pipewire/ProcessIdentity.h"
#include "platform/foundation/Log.h"

namespace {

// How long a call waits for a connection another thread is making: its two roundtrips' worth.
constexpr std::chrono::seconds CONNECTING_WAIT{4};

}  // namespace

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
    listenToServer();
    {
        Lock lock(*this);
        bridges_.start();
        router_.start();
        reread_.start();
        ensureConnected();
    }
    watcher_.start({[this] {
                        Lock lock(*this);
                        return connected();
                    },
                    [this](bool flush, bool drained) {
                        Lock lock(*this);
                        if (!connected()) ensureConnected();
                        const bool up = connected();
                        if (flush) parking_.flushParked();
                        if (drained) parking_.dropDrained();
                        return up;
                    }});
}

PipeWireSession::~PipeWireSession() {
    watcher_.stop();
    {
        Lock lock(*this);
        disconnect();
        bridges_.stop();
        router_.stop();
        reread_.stop();
    }
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

void PipeWireSession::listenToServer() {
    coreEvents_.version = PW_VERSION_CORE_EVENTS;
    coreEvents_.done = [](void* data, uint32_t id, int seq) {
        auto* self = static_cast<PipeWireSession*>(data);
        if (id == PW_ID_CORE && seq == self->pendingSync_) self->synced_ = true;
        self->signal();
    };
    coreEvents_.error = [](void* data, uint32_t id, int, int res, const char* message) {
        auto* self = static_cast<PipeWireSession*>(data);
        logDebug("the server says of object " + std::to_string(id) + ": " + std::strerror(-res) +
                 " (" + (message ? message : "") + ")");
        if (res == -EACCES || res == -EPERM) self->refused_ = true;
        if (id == PW_ID_CORE && res == -EPIPE) self->lose();
        self->signal();
    };
    registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents_.global = [](void* data, uint32_t id, uint32_t permissions, const char* type,
                                uint32_t, const spa_dict* props) {
        static_cast<PipeWireSession*>(data)->global(id, permissions, type, props);
    };
    registryEvents_.global_remove = [](void* data, uint32_t id) {
        static_cast<PipeWireSession*>(data)->globalRemoved(id);
    };
}

// The server went away: nothing it held for us is left. The connection is taken down on the
// next call from outside the loop's callbacks.
void PipeWireSession::lose() {
    lost_ = true;
    noteReach(false, "the connection ended");
    objects.graph.clear();
    changed();
    watcher_.serverLost();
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
        (lastTry_ == std::chrono::steady_clock::time_point{} || now - lastTry_ >= Watcher::RETRY)) {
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

pw_core* PipeWireSession::connectAgain() { return pw_context_connect(context_, nullptr, 0); }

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
    bridges_.clear();
    ports_.clear();
    links_.clear();
    parking_.clear();
    streams.clear();
    for (auto& [id, aggregate] : objects.aggregates) {
        aggregate.streamsReady = false;
        aggregate.captureNode = 0;
    }
    bound_.clear();
    writer_.unbind();
    router_.disconnect();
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
    watcher_.serverLost();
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
    router_.route();
    writer_.publishOwnNodes();
    reread_.check(writer_.bound() && objects.graph.hasSink() &&
                  objects.graph.defaultDevice() == kAudioObjectUnknown);
    if (graphChanged_) graphChanged_();
    signal();
}

std::vector<TapStreams*> PipeWireSession::allStreams() const {
    std::vector<TapStreams*> all;
    for (const auto& [id, tapStreams] : streams) all.push_back(tapStreams.get());
    parking_.collect(all);
    return all;
}

TapStreams* PipeWireSession::streamsWithCapture(uint32_t node) const {
    if (node == 0) return nullptr;
    for (TapStreams* tapStreams : allStreams())
        if (tapStreams->captureNode() == node) return tapStreams;
    return nullptr;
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

spa_source* PipeWireSession::addTimer(void (*tick)(void* data, uint64_t expirations), void* data) {
    return pw_loop_add_timer(pw_thread_loop_get_loop(loop_), tick, data);
}

void PipeWireSession::removeTimer(spa_source* timer) {
    if (timer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer);
}

void PipeWireSession::tickOnceIn(spa_source* timer, std::chrono::milliseconds delay) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
    updateTimer(timer, {seconds.count(), long((delay - seconds).count()) * 1'000'000}, {0, 0});
}

void PipeWireSession::tickEvery10ms(spa_source* timer, bool on) {
    const timespec interval = on ? timespec{0, 10'000'000} : timespec{0, 0};
    updateTimer(timer, interval, interval);
}

void PipeWireSession::updateTimer(spa_source* timer, timespec value, timespec interval) {
    // The macro compares a signed version with an unsigned one inside PipeWire's own header;
    // clang warns where it expands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer, &value, &interval, false);
#pragma GCC diagnostic pop
}

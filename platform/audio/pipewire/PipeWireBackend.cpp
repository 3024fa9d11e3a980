#include "platform/audio/pipewire/PipeWireBackend.h"

#include <cstring>

#include "platform/audio/PropertyListeners.h"
#include "platform/audio/pipewire/PipeWireSession.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Log.h"

namespace {

using Clock = std::chrono::steady_clock;

// The surface's IO proc IDs are our IO procs under another name; nothing else looks inside.
AudioDeviceIOProcID idOf(PipeWireIOProc* proc) {
    return reinterpret_cast<AudioDeviceIOProcID>(proc);
}
PipeWireIOProc* procOf(AudioDeviceIOProcID id) { return reinterpret_cast<PipeWireIOProc*>(id); }

class PipeWireBackend final : public AudioBackend {
  public:
    PipeWireBackend() {
        PipeWireSession::Lock lock(session_);
        lastDefault_ = objects().graph.defaultDevice();
        session_.onGraphChange([this] { graphChanged(); });
    }

    ~PipeWireBackend() override {
        // The streams go before the IO procs they call, and nothing calls back into members that
        // are gone.
        PipeWireSession::Lock lock(session_);
        session_.onGraphChange(nullptr);
        putEverythingBack();
        session_.streams.clear();
    }

    void catchUp() override {
        PipeWireSession::Lock lock(session_);
        session_.catchUp();
    }

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t* outSize) override {
        PipeWireSession::Lock lock(session_);
        session_.ensureConnected();
        return objects().getSize(object, address, outSize);
    }

    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t* ioSize, void* out) override {
        PipeWireSession::Lock lock(session_);
        session_.ensureConnected();
        return objects().get(object, address, ioSize, out);
    }

    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             uint32_t size, const void* data) override {
        PipeWireSession::Lock lock(session_);
        if (address.mSelector == kAudioAggregateDevicePropertyHandOffGain)
            return handOff(object, size, data);
        const auto tap = objects().taps.find(object);
        if (tap == objects().taps.end()) return kAudioHardwareBadObjectError;
        if (address.mSelector != kAudioTapPropertyDescription)
            return kAudioHardwareUnknownPropertyError;
        if (size != sizeof(const CATapDescription*)) return kAudioHardwareBadPropertySizeError;
        const CATapDescription* description = nullptr;
        std::memcpy(&description, data, sizeof(description));
        if (!description) return kAudio_ParamError;
        tap->second.processes = description->processes();
        session_.clearRefused();
        session_.apply(objects().syncMoves());
        session_.roundtrip(1.0);
        return session_.refused() ? kAudioDevicePermissionsError : noErr;
    }

    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 DispatchQueue* queue,
                                 AudioObjectPropertyListenerBlock listener) override {
        PipeWireSession::Lock lock(session_);
        listeners_.add(object, address.mSelector, queue, std::move(listener));
        return noErr;
    }

    OSStatus createProcessTap(const CATapDescription& description, AudioObjectID* outTap) override {
        PipeWireSession::Lock lock(session_);
        if (!session_.ensureConnected()) return kAudioHardwareNotRunningError;
        // Moving streams is the session manager's work, through its metadata: without one there
        // is no tap, and a client it may not write for is not allowed to tap.
        if (!session_.hasMetadata()) return kAudioHardwareNotRunningError;
        if (!session_.mayWriteMetadata()) return kAudioDevicePermissionsError;
        if (description.UUID().empty()) return kAudio_ParamError;
        const AudioObjectID id = objects().graph.newObjectID();
        objects().taps[id] = AudioObjects::Tap{description.UUID(), description.processes()};
        *outTap = id;
        return noErr;
    }

    OSStatus destroyProcessTap(AudioObjectID tap) override {
        PipeWireSession::Lock lock(session_);
        if (!objects().taps.erase(tap)) return kAudioHardwareBadObjectError;
        session_.apply(objects().syncMoves());
        return noErr;
    }

    OSStatus createAggregateDevice(const Dictionary& description, AudioObjectID* outID) override {
        PipeWireSession::Lock lock(session_);
        if (!session_.ensureConnected()) return kAudioHardwareNotRunningError;
        const std::string sinkName = description.textAt(kAudioAggregateDeviceMainSubDeviceKey);
        const GraphNode* sink = objects().graph.sinkNamed(sinkName);
        if (!sink) return kAudioHardwareBadDeviceError;

        AudioObjectID tap = 0;
        if (const DictionaryValue* list = description.find(kAudioAggregateDeviceTapListKey);
            list && list->kind == DictionaryValue::Kind::list) {
            for (const Dictionary& entry : list->list)
                for (const auto& [id, candidate] : objects().taps)
                    if (candidate.uuid == entry.textAt(kAudioSubTapUIDKey)) tap = id;
        }
        if (tap == 0) return kAudioHardwareBadObjectError;

        AudioObjects::Aggregate aggregate;
        aggregate.tap = tap;
        aggregate.name = description.textAt(kAudioAggregateDeviceNameKey);
        aggregate.uid = description.textAt(kAudioAggregateDeviceUIDKey);
        aggregate.sinkName = sinkName;
        aggregate.rate = AudioObjects::sinkRate(*sink);
        aggregate.stream = objects().graph.newObjectID();
        const AudioObjectID id = objects().graph.newObjectID();

        session_.clearRefused();
        std::unique_ptr<TapStreams> streams = session_.adopt(sinkName);
        // The IO block runs at the rate of the streams it is given.
        if (streams) aggregate.rate = streams->rate();
        if (!streams)
            streams =
                session_.makeStreams(aggregate.uid.empty() ? std::to_string(id) : aggregate.uid,
                                     sinkName, aggregate.rate);
        if (!streams || streams->failed()) return kAudioHardwareUnspecifiedError;
        aggregate.streamsReady = streams->ready();
        aggregate.captureNode = streams->captureNode();
        flows_[id] = Flow{streams->cycles()};
        objects().aggregates[id] = aggregate;
        TapStreams& made = *streams;
        session_.streams[id] = std::move(streams);
        *outID = id;
        // New streams' nodes reach the graph a server's answer later. Waiting that long here
        // spares the caller a readiness poll, which would sleep a tenth of a second; never
        // longer than that poll would.
        const auto deadline = Clock::now() + std::chrono::milliseconds(100);
        while (!objects().isAlive(objects().aggregates[id]) && !made.failed())
            if (!session_.waitUntil(deadline)) break;
        return noErr;
    }

    OSStatus destroyAggregateDevice(AudioObjectID device) override {
        PipeWireSession::Lock lock(session_);
        const auto found = objects().aggregates.find(device);
        if (found == objects().aggregates.end()) return kAudioHardwareBadObjectError;
        stop(device, found->second);
        flows_.erase(device);
        for (auto& [proc, owned] : procs_)
            if (owned.device == device) owned.device = 0;
        if (const auto streams = session_.streams.find(device); streams != session_.streams.end()) {
            // A rebuild follows a teardown at once; until then the programs stay in our streams.
            if (streams->second->ready())
                session_.park(std::move(streams->second), found->second.rate);
            session_.streams.erase(streams);
        }
        objects().aggregates.erase(found);
        return noErr;
    }

    OSStatus createIOProcID(AudioDeviceIOProcID* outProcID, AudioObjectID device, DispatchQueue*,
                            AudioDeviceIOBlock block) override {
        PipeWireSession::Lock lock(session_);
        if (!objects().aggregates.count(device)) return kAudioHardwareBadDeviceError;
        auto proc = std::make_unique<PipeWireIOProc>(std::move(block));
        PipeWireIOProc* raw = proc.get();
        procs_[raw] = OwnedProc{device, std::move(proc)};
        *outProcID = idOf(raw);
        return noErr;
    }

    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) override {
        PipeWireSession::Lock lock(session_);
        const auto found = procs_.find(procOf(procID));
        if (found == procs_.end() || found->second.device != device)
            return kAudioHardwareIllegalOperationError;
        if (const auto streams = session_.streams.find(device); streams != session_.streams.end())
            streams->second->setIOProc(nullptr);
        procs_.erase(found);
        return noErr;
    }

    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) override {
        PipeWireSession::Lock lock(session_);
        const auto found = objects().aggregates.find(device);
        if (found == objects().aggregates.end()) return kAudioHardwareBadDeviceError;
        const auto proc = procs_.find(procOf(procID));
        if (proc == procs_.end() || proc->second.device != device)
            return kAudioHardwareIllegalOperationError;
        AudioObjects::Aggregate& aggregate = found->second;
        const auto streams = session_.streams.find(device);
        if (streams == session_.streams.end()) return kAudioHardwareNotRunningError;

        // The streams need their nodes in the graph before anything can be moved into them.
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (!objects().isAlive(aggregate) && !streams->second->failed())
            if (!session_.waitUntil(deadline)) break;
        if (session_.refused()) return kAudioDevicePermissionsError;
        if (!objects().isAlive(aggregate)) return kAudioHardwareNotRunningError;

        streams->second->setIOProc(proc->first);
        aggregate.running = true;
        session_.apply(objects().syncMoves());
        // Refusals come back as errors: wait for the answers to what was just sent, the moves
        // held back for a bridge included.
        session_.sendBridgedMoves();
        session_.roundtrip(1.0);
        if (session_.refused()) {
            stop(device, aggregate);
            session_.apply(objects().putBack(aggregate.captureNode));
            return kAudioDevicePermissionsError;
        }
        return noErr;
    }

    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID) override {
        PipeWireSession::Lock lock(session_);
        const auto found = objects().aggregates.find(device);
        if (found == objects().aggregates.end()) return kAudioHardwareBadDeviceError;
        stop(device, found->second);
        return noErr;
    }

    std::string processName(int32_t pid) override {
        std::string name;
        {
            PipeWireSession::Lock lock(session_);
            name = objects().processName(pid);
        }
        return name.empty() ? AudioBackend::processName(pid) : name;
    }

    void shutdown() override {
        // An orderly end puts every stream back; the server must have it before we go.
        PipeWireSession::Lock lock(session_);
        putEverythingBack();
    }

  private:
    struct OwnedProc {
        AudioObjectID device = 0;
        std::unique_ptr<PipeWireIOProc> proc;
    };

    AudioObjects& objects() { return session_.objects; }

    // Whether sound moved through the device's streams since the last look: their cycles stop
    // when the capture stream is not scheduled, when the playback stream does not stream, or when
    // the sink's driver does not run. A device that runs its IO block and whose cycles do not
    // advance plays silence wherever it is linked. Looked at by the hold controller's timer.
    bool soundFlows(AudioObjectID device) override {
        PipeWireSession::Lock lock(session_);
        const auto streams = session_.streams.find(device);
        const auto aggregate = objects().aggregates.find(device);
        if (streams == session_.streams.end() || aggregate == objects().aggregates.end() ||
            !aggregate->second.running || streams->second->failed())
            return false;
        Flow& flow = flows_[device];
        const uint32_t cycles = streams->second->cycles();
        const bool moved = cycles != flow.cycles;
        flow.cycles = cycles;
        // Our playback paused while its ports take a new sink's layout stops the cycles on
        // purpose, for as long as its own deadline at most: rebuilding meanwhile would only start
        // that over.
        return moved || streams->second->route.pausedForLayout;
    }

    OSStatus handOff(AudioObjectID device, uint32_t size, const void* data) {
        if (!objects().aggregates.count(device)) return kAudioHardwareBadObjectError;
        if (size != sizeof(float)) return kAudioHardwareBadPropertySizeError;
        float gain = 1.0f;
        std::memcpy(&gain, data, sizeof(gain));
        if (const auto streams = session_.streams.find(device); streams != session_.streams.end())
            streams->second->handOff(gain);
        return noErr;
    }

    // The programs stay in the capture stream until the aggregate device's streams are parked and
    // either taken over by a rebuild or let go; from now on they pass through at the gain the
    // takeover handed over (silence when it handed over none).
    void stop(AudioObjectID device, AudioObjects::Aggregate& aggregate) {
        aggregate.running = false;
        if (const auto streams = session_.streams.find(device); streams != session_.streams.end())
            streams->second->setIOProc(nullptr);
    }

    void putEverythingBack() {
        for (auto& [id, aggregate] : objects().aggregates) {
            stop(id, aggregate);
            session_.apply(objects().putBack(aggregate.captureNode));
        }
        session_.flushParked();
        session_.sendBridgedMoves();
        session_.roundtrip(1.0);
    }

    // On the loop thread, after every change of the graph.
    void graphChanged() {
        const AudioObjectID now = objects().graph.defaultDevice();
        if (now != lastDefault_) {
            lastDefault_ = now;
            logDebug("the default output device is now " + std::to_string(now));
            // Listeners are called on their queue, never on the loop thread under the lock.
            listeners_.notify(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice);
        }
        // Streams opened by tapped processes since the start join the tap; any other stream
        // found routed to a node of ours goes back at once. Not from a copy of the registry
        // still being made, where streams lack the properties that say whose they are.
        if (!session_.connected()) return;
        bool anyRunning = false;
        for (const auto& [id, aggregate] : objects().aggregates) anyRunning |= aggregate.running;
        session_.apply(anyRunning ? objects().syncMoves() : objects().strays());
    }

    PipeWireSession session_;
    PropertyListeners listeners_;
    AudioObjectID lastDefault_ = 0;
    std::map<PipeWireIOProc*, OwnedProc> procs_;
    // Per aggregate device, its streams' cycle count at the last look.
    struct Flow {
        uint32_t cycles = 0;
    };
    std::map<AudioObjectID, Flow> flows_;
};

}  // namespace

std::unique_ptr<AudioBackend> makePipeWireBackend() { return std::make_unique<PipeWireBackend>(); }

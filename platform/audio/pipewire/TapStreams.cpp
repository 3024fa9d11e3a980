#include "platform/audio/pipewire/TapStreams.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cstring>

#include "platform/audio/pipewire/BridgeSamples.h"
#include "platform/audio/pipewire/PlaybackPlanes.h"
#include "platform/audio/pipewire/PortLayout.h"
#include "platform/foundation/Guardian.h"

PipeWireIOProc::PipeWireIOProc(AudioDeviceIOBlock ioBlock) : block(std::move(ioBlock)) {}

struct TapStreams::Side {
    TapStreams* owner = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_stream_events events{};
    pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
};

namespace {

// Stereo float, one data plane per channel: PipeWire's own ports are planar, so our streams are
// not converted on their way in or out.
const spa_pod* stereoFloat(spa_pod_builder* builder, double rate) {
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = uint32_t(rate);
    info.channels = 2;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    return spa_format_audio_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

// One group for scheduling as well as for linking: the server runs every node of a node group
// under one driver. Without it the capture stream, which nothing links to a sink, would run on
// whatever driver the server picks for it while the playback stream runs on its sink's: two
// clocks, and where they differ (a sink at 44.1 kHz on a driver of its own) the capture's cycles
// set off a playback stream whose own graph never asks for them, and the sink hears silence.
pw_properties* streamProps(const std::string& name, const std::string& group, bool capture) {
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, capture ? "Capture" : "Playback",
        PW_KEY_MEDIA_CLASS, capture ? "Stream/Input/Audio" : "Stream/Output/Audio",
        PW_KEY_NODE_LINK_GROUP, group.c_str(), PW_KEY_NODE_GROUP, group.c_str(), PW_KEY_APP_NAME,
        "mullwick", PW_KEY_NODE_DESCRIPTION, "Tessiva", nullptr);
    pw_properties_set(props, PW_KEY_NODE_NAME, name.c_str());
    return props;
}

// The newest buffer queued to the stream; older ones left by a missed cycle go back at once.
pw_buffer* newestBuffer(pw_stream* stream) {
    pw_buffer* in = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream)) {
        if (in) pw_stream_queue_buffer(stream, in);
        in = next;
    }
    return in;
}

// The channels of a planar stereo buffer and the frames every one of them holds; false when the
// buffer has no sound to read.
bool planesOf(const pw_buffer* in, const float* (&planes)[TapStreams::CHANNELS], uint32_t& frames) {
    if (!in || in->buffer->n_datas < TapStreams::CHANNELS) return false;
    uint32_t least = TapStreams::MAX_FRAMES;
    for (uint32_t c = 0; c < TapStreams::CHANNELS; ++c) {
        const spa_data& data = in->buffer->datas[c];
        if (!data.data || !data.chunk) return false;
        const uint32_t offset = std::min(data.chunk->offset, data.maxsize);
        least = std::min(
            least, std::min(data.chunk->size, data.maxsize - offset) / uint32_t(sizeof(float)));
        planes[c] = reinterpret_cast<const float*>(static_cast<const uint8_t*>(data.data) + offset);
    }
    frames = least;
    return true;
}

// The channels of a planar stereo buffer to write, and the frames every one of them has room for;
// false when the buffer has nowhere to write.
bool writablePlanes(pw_buffer* out, float* (&planes)[TapStreams::CHANNELS], uint32_t& frames) {
    if (out->buffer->n_datas < TapStreams::CHANNELS) return false;
    uint32_t least = TapStreams::MAX_FRAMES;
    for (uint32_t c = 0; c < TapStreams::CHANNELS; ++c) {
        spa_data& data = out->buffer->datas[c];
        if (!data.data || !data.chunk) return false;
        least = std::min(least, data.maxsize / uint32_t(sizeof(float)));
        planes[c] = static_cast<float*>(data.data);
    }
    frames = least;
    return true;
}

}  // namespace

TapStreams::TapStreams(pw_core* core, const std::string& name, double rate,
                       std::function<void()> onChange)
    : capture_(std::make_unique<Side>()),
      playback_(std::make_unique<Side>()),
      bridge_(std::make_unique<Side>()),
      onChange_(std::move(onChange)),
      rate_(rate),
      bridged_(size_t(MAX_FRAMES) * CHANNELS),
      interleaved_(size_t(MAX_FRAMES) * CHANNELS) {
    route.layout = stereoLayout();
    const std::string group = "mullwick-" + name;
    for (Side* side : {capture_.get(), playback_.get(), bridge_.get()}) {
        const bool capture = side != playback_.get();
        side->owner = this;
        side->events.version = PW_VERSION_STREAM_EVENTS;
        side->events.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                                        const char* error) {
            auto* side = static_cast<Side*>(data);
            side->state = state;
            if (side == side->owner->playback_.get())
                side->owner->playbackStateChanged(state == PW_STREAM_STATE_STREAMING);
            side->owner->stateChanged(state, error);
        };
        if (side == capture_.get())
            side->events.process = [](void* data) { static_cast<Side*>(data)->owner->onCapture(); };
        else if (side == playback_.get())
            side->events.process = [](void* data) {
                static_cast<Side*>(data)->owner->onPlayback();
            };
        else
            side->events.process = [](void* data) { static_cast<Side*>(data)->owner->onBridge(); };

        const char* kind = side == capture_.get()    ? "tap"
                           : side == playback_.get() ? "play"
                                                     : "bridge";
        pw_properties* props =
            streamProps(std::string("mullwick-") + kind + "-" + name, group, capture);
        side->stream = pw_stream_new(core, (std::string("mullwick ") + kind).c_str(), props);
        if (!side->stream) {
            error_ = "cannot make a stream";
            return;
        }
        pw_stream_add_listener(side->stream, &side->listener, &side->events, side);

        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[1] = {stereoFloat(&builder, rate)};
        // The capture stream waits to be linked by hand-picked moves, the playback stream by the
        // session: a new sink is linked before the old one is let go, which the session
        // manager's own relinking cannot do without a gap.
        const uint32_t flags = PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                               (capture ? 0 : PW_STREAM_FLAG_TRIGGER);
        const int result =
            pw_stream_connect(side->stream, capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT,
                              PW_ID_ANY, pw_stream_flags(flags), params, 1);
        if (result < 0) error_ = std::string("cannot connect a stream: ") + strerror(-result);
    }
}

TapStreams::~TapStreams() {
    setIOProc(nullptr);
    route.next.clear();
    route.current.clear();
    for (Side* side : {capture_.get(), playback_.get(), bridge_.get()}) {
        if (!side->stream) continue;
        spa_hook_remove(&side->listener);
        pw_stream_destroy(side->stream);
    }
}

void TapStreams::SinkLinks::clear() {
    for (pw_proxy* link : links)
        if (link) pw_proxy_destroy(link);
    *this = SinkLinks{};
}

bool TapStreams::ready() const {
    auto connected = [](const Side& side) {
        return side.state == PW_STREAM_STATE_PAUSED || side.state == PW_STREAM_STATE_STREAMING;
    };
    return !failed() && connected(*capture_) && connected(*playback_) && captureNode() != 0;
}

uint32_t TapStreams::captureNode() const {
    if (!capture_->stream) return 0;
    const uint32_t id = pw_stream_get_node_id(capture_->stream);
    return id == SPA_ID_INVALID ? 0 : id;
}

uint32_t TapStreams::bridgeNode() const {
    if (!bridge_->stream) return 0;
    const uint32_t id = pw_stream_get_node_id(bridge_->stream);
    return id == SPA_ID_INVALID ? 0 : id;
}

uint32_t TapStreams::playbackNode() const {
    if (!playback_->stream) return 0;
    const uint32_t id = pw_stream_get_node_id(playback_->stream);
    return id == SPA_ID_INVALID ? 0 : id;
}

void TapStreams::pausePlayback(bool paused) {
    if (playback_->stream) pw_stream_set_active(playback_->stream, !paused);
}

void TapStreams::stateChanged(int state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) error_ = error ? error : "stream error";
    if (onChange_) onChange_();
}

void TapStreams::playbackStateChanged(bool streaming) {
    // Published to the data thread, and after the buffers the stream streams with. A stream that
    // stops streaming may have its buffers made anew next (a new port layout does that); the
    // data thread sets off the playback cycle itself, which the server's pausing would not hold
    // back, so a cycle already under way must end before this returns.
    const bool was = playbackStreaming_.exchange(streaming, std::memory_order_acq_rel);
    if (was && !streaming) waitForCycles();
}

void TapStreams::setIOProc(PipeWireIOProc* proc) {
    if (proc) passThrough_.store(false);
    PipeWireIOProc* old = proc_.exchange(proc, std::memory_order_acq_rel);
    if (old && old != proc) waitForCycles();
}

void TapStreams::waitForCycles() {
    // Both process callbacks run on the data loop: once a call queued behind the current cycle has
    // run, no cycle can hold the old IO block.
    if (!playback_->stream) return;
    pw_loop* loop = pw_data_loop_get_loop(
        pw_context_get_data_loop(pw_core_get_context(pw_stream_get_core(playback_->stream))));
    pw_loop_invoke(
        loop, [](spa_loop*, bool, uint32_t, const void*, size_t, void*) { return 0; }, 0, nullptr,
        0, true, nullptr);
}

// Real-time: the cycle counter, mirrored into the guardian's page: one count serves the guardian,
// the bridge's look for captures and the bridges waiting for cycles. The stream that set the
// cycle off knows when the graph began it, without a system call.
void TapStreams::countCycle(pw_stream* from) {
    const uint32_t count = cycles_.load() + 1;
    cycles_.store(count);
    pw_time time{};
    const bool timed = pw_stream_get_time_n(from, &time, sizeof time) == 0;
    guardianHeartbeat(count, timed ? time.now : 0);
}

// Real-time: runs on the data loop once per cycle, once the tapped programs have played into the
// capture stream. The playback stream is scheduled by this call, not by the graph, so it always
// runs after the capture of the same cycle and adds no cycle of its own.
void TapStreams::onCapture() {
    if (playbackStreaming_.load(std::memory_order_acquire) &&
        pw_stream_trigger_process(playback_->stream) >= 0) {
        countCycle(capture_->stream);
        return;
    }
    // The playback stream cannot run now: what came in is let go.
    while (pw_buffer* in = pw_stream_dequeue_buffer(capture_->stream))
        pw_stream_queue_buffer(capture_->stream, in);
}

// Real-time: runs on the data loop when the capture stream (or the bridge) triggers it.
void TapStreams::onPlayback() {
    pw_buffer* in = newestBuffer(capture_->stream);
    pw_buffer* out = pw_stream_dequeue_buffer(playback_->stream);
    float* outPlanes[CHANNELS] = {};
    uint32_t room = 0;
    if (out && writablePlanes(out, outPlanes, room)) {
        uint32_t frames = 0;
        const float* planes[CHANNELS] = {};
        const bool captured = planesOf(in, planes, frames);
        const bool bridged = bridging_.load();
        if (!captured && bridged) {
            // Nothing plays into the capture stream yet: the bridge is all there is.
            frames = bridgedFrames_;
            for (uint32_t c = 0; c < CHANNELS; ++c) planes[c] = bridgedPlane(c);
        } else if (captured && bridged) {
            // The capture's buffer is ours until it is queued again: the bridge joins it there.
            bool heard = false;
            for (uint32_t c = 0; c < CHANNELS; ++c) heard |= carriesSound(planes[c], frames);
            // Bridged into a capture stream that was silent: once it carries sound, the session
            // manager's links run and carry the same programs.
            if (!heard || !untilCaptured_.load())
                for (uint32_t c = 0; c < CHANNELS; ++c)
                    addSamples(const_cast<float*>(planes[c]), bridgedPlane(c),
                               std::min(frames, bridgedFrames_));
            if (heard) capturedCycles_.store(capturedCycles_.load() + 1);
        }
        frames = std::min(frames, room);
        PipeWireIOProc* proc = proc_.load(std::memory_order_acquire);
        if (proc && frames > 0) {
            // The IO block writes interleaved stereo, as the device it plays for says.
            float* samples = interleaved_.data();
            for (uint32_t c = 0; c < CHANNELS; ++c)
                proc->inputList[c] =
                    AudioBuffer{1, frames * uint32_t(sizeof(float)), const_cast<float*>(planes[c])};
            proc->outputList[0] =
                AudioBuffer{CHANNELS, frames * uint32_t(sizeof(float)) * CHANNELS, samples};
            AudioTimeStamp now{proc->sampleTime, 0};
            proc->block(&now, proc->inputList.list(), &now, proc->outputList.list(), &now);
            proc->sampleTime += frames;
            splitStereo(samples, outPlanes[0], outPlanes[1], frames);
        } else if (frames > 0 && passThrough_.load()) {
            ::passThrough(planes[0], planes[1], outPlanes[0], outPlanes[1], frames,
                          handOffGain_.load());
        } else {
            for (uint32_t c = 0; c < CHANNELS; ++c)
                std::memset(outPlanes[c], 0, size_t(frames) * sizeof(float));
        }
        for (uint32_t c = 0; c < CHANNELS; ++c) {
            spa_chunk* chunk = out->buffer->datas[c].chunk;
            chunk->offset = 0;
            chunk->stride = int32_t(sizeof(float));
            chunk->size = frames * uint32_t(sizeof(float));
        }
    }
    if (out) pw_stream_queue_buffer(playback_->stream, out);
    if (in) pw_stream_queue_buffer(capture_->stream, in);
}

// Real-time: runs on the data loop, the same thread as the playback cycle, once the programs
// bridged in have played. The playback cycle takes the newest bridge cycle kept here; the server
// runs the bridge and the capture stream in either order, so what it takes is at most one cycle
// old.
void TapStreams::onBridge() {
    pw_buffer* in = newestBuffer(bridge_->stream);
    if (!in) return;
    const bool wanted = bridging_.load() || listening_.load();
    bridgedFrames_ = 0;
    uint32_t frames = 0;
    const float* planes[CHANNELS] = {};
    if (wanted && planesOf(in, planes, frames)) {
        bool heard = false;
        for (uint32_t c = 0; c < CHANNELS; ++c) {
            std::memcpy(bridgedPlane(c), planes[c], size_t(frames) * sizeof(float));
            heard |= carriesSound(planes[c], frames);
        }
        bridgedFrames_ = frames;
        if (heard) bridgeCycles_.store(bridgeCycles_.load() + 1);
    }
    pw_stream_queue_buffer(bridge_->stream, in);
    // A capture stream nothing plays into yet is not scheduled, and so does not set off the
    // playback cycle: while no cycle was counted since the bridge last ran, the bridge sets it off
    // itself (and counts it, so that its own cycles are not taken for captures).
    if (wanted && cycles_.load() == cyclesSeen_ &&
        playbackStreaming_.load(std::memory_order_acquire) &&
        pw_stream_trigger_process(playback_->stream) >= 0)
        countCycle(bridge_->stream);
    cyclesSeen_ = cycles_.load();
}

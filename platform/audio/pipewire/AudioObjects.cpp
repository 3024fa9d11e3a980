#include "platform/audio/pipewire/AudioObjects.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>

#include "platform/audio/pipewire/ProcessIdentity.h"

namespace {

template <typename T>
std::vector<uint8_t> bytesOf(const T& value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

std::vector<uint8_t> idList(const std::vector<AudioObjectID>& ids) {
    std::vector<uint8_t> bytes(ids.size() * sizeof(AudioObjectID));
    if (!ids.empty()) std::memcpy(bytes.data(), ids.data(), bytes.size());
    return bytes;
}

bool isText(AudioObjectPropertySelector selector) {
    return selector == kAudioObjectPropertyName || selector == kAudioDevicePropertyDeviceUID ||
           selector == kAudioProcessPropertyBundleID;
}

const Props* clientOf(const Graph& graph, const GraphNode& node) {
    const auto id = propNumber(node.props, "client.id", 0, UINT32_MAX);
    return id ? graph.client(uint32_t(*id)) : nullptr;
}

OSStatus textOf(const std::string& value, std::vector<uint8_t>& bytes) {
    bytes.assign(value.begin(), value.end());
    return noErr;
}

}  // namespace

double AudioObjects::sinkRate(const GraphNode& sink) {
    const auto rate = propNumber(sink.props, "audio.rate", 8000, 768000);
    return rate ? double(*rate) : 48000.0;
}

AudioStreamBasicDescription AudioObjects::tapFormat(double rate) {
    AudioStreamBasicDescription format{};
    format.mSampleRate = rate;
    format.mFormatID = kAudioFormatLinearPCM;
    // One buffer per channel: the capture stream's planes are handed over as they come.
    format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved;
    format.mBytesPerPacket = 4;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = 4;
    format.mChannelsPerFrame = 2;
    format.mBitsPerChannel = 32;
    return format;
}

const GraphNode* AudioObjects::captureNodeOf(const Aggregate& aggregate) const {
    return aggregate.captureNode ? graph.node(aggregate.captureNode) : nullptr;
}

bool AudioObjects::isAlive(const Aggregate& aggregate) const {
    return aggregate.streamsReady && captureNodeOf(aggregate) &&
           graph.sinkNamed(aggregate.sinkName) && taps.count(aggregate.tap);
}

OSStatus AudioObjects::getSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                               uint32_t* outSize) {
    // A tap's description is written, never read: its size is that of what is written.
    if (address.mSelector == kAudioTapPropertyDescription && taps.count(object)) {
        *outSize = sizeof(const CATapDescription*);
        return noErr;
    }
    if (isText(address.mSelector)) {
        std::vector<uint8_t> ignored;
        const OSStatus status = answer(object, address.mSelector, ignored);
        if (status == noErr) *outSize = sizeof(AudioStringRef);
        return status;
    }
    std::vector<uint8_t> bytes;
    const OSStatus status = answer(object, address.mSelector, bytes);
    if (status == noErr) *outSize = uint32_t(bytes.size());
    return status;
}

OSStatus AudioObjects::get(AudioObjectID object, const AudioObjectPropertyAddress& address,
                           uint32_t* ioSize, void* out) {
    if (address.mSelector == kAudioTapPropertyDescription && taps.count(object))
        return kAudioHardwareIllegalOperationError;
    std::vector<uint8_t> bytes;
    const OSStatus status = answer(object, address.mSelector, bytes);
    if (status != noErr) return status;
    if (isText(address.mSelector)) {
        if (*ioSize < sizeof(AudioStringRef)) return kAudioHardwareBadPropertySizeError;
        AudioStringRef ref = audioStringCreate(std::string(bytes.begin(), bytes.end()));
        std::memcpy(out, &ref, sizeof(ref));
        *ioSize = sizeof(ref);
        return noErr;
    }
    const bool isList = address.mSelector == kAudioHardwarePropertyProcessObjectList ||
                        address.mSelector == kAudioDevicePropertyStreams;
    if (isList) {
        // A list that grew since its size was asked fills what room there is.
        const uint32_t n = std::min<uint32_t>(*ioSize, uint32_t(bytes.size())) /
                           sizeof(AudioObjectID) * sizeof(AudioObjectID);
        if (n) std::memcpy(out, bytes.data(), n);
        *ioSize = n;
        return noErr;
    }
    if (*ioSize < bytes.size()) return kAudioHardwareBadPropertySizeError;
    std::memcpy(out, bytes.data(), bytes.size());
    *ioSize = uint32_t(bytes.size());
    return noErr;
}

// Each kind of object answers for itself; an object of none of them is no object of ours.
OSStatus AudioObjects::answer(AudioObjectID object, AudioObjectPropertySelector selector,
                              std::vector<uint8_t>& bytes) {
    if (object == kAudioObjectSystemObject) return answerSystem(selector, bytes);
    if (const GraphNode* sink = graph.sinkOfDevice(object))
        return answerSink(object, *sink, selector, bytes);
    if (const auto key = graph.processKey(object)) {
        const std::vector<const GraphNode*> streams = graph.streamsOf(object);
        if (streams.empty()) return kAudioHardwareBadObjectError;
        switch (selector) {
            case kAudioProcessPropertyPID:
                bytes = bytesOf(int32_t(key->pid));
                return noErr;
            case kAudioProcessPropertyBundleID:
                return textOf(
                    streamBundleId(streams.front()->props, clientOf(graph, *streams.front())),
                    bytes);
            default:
                return kAudioHardwareUnknownPropertyError;
        }
    }
    if (const auto tap = taps.find(object); tap != taps.end()) {
        if (selector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
        const GraphNode* sink = graph.sinkOfDevice(graph.defaultDevice());
        bytes = bytesOf(tapFormat(sink ? sinkRate(*sink) : 48000.0));
        return noErr;
    }
    if (const auto found = aggregates.find(object); found != aggregates.end())
        return answerAggregate(found->second, selector, bytes);
    return kAudioHardwareBadObjectError;
}

OSStatus AudioObjects::answerSystem(AudioObjectPropertySelector selector,
                                    std::vector<uint8_t>& bytes) {
    if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
        bytes = bytesOf(graph.defaultDevice());
        return noErr;
    }
    if (selector == kAudioHardwarePropertyProcessObjectList) {
        bytes = idList(graph.processes());
        return noErr;
    }
    return kAudioHardwareUnknownPropertyError;
}

OSStatus AudioObjects::answerSink(AudioObjectID object, const GraphNode& sink,
                                  AudioObjectPropertySelector selector,
                                  std::vector<uint8_t>& bytes) const {
    switch (selector) {
        case kAudioObjectPropertyName: {
            for (const char* key : {"node.description", "node.nick", "node.name"})
                if (const std::string* name = propText(sink.props, key))
                    return textOf(*name, bytes);
            return textOf("", bytes);
        }
        case kAudioDevicePropertyDeviceUID: {
            const std::string* name = propText(sink.props, "node.name");
            return textOf(name ? *name : "", bytes);
        }
        case kAudioDevicePropertyNominalSampleRate:
            bytes = bytesOf(sinkRate(sink));
            return noErr;
        case kAudioDevicePropertyDeviceIsAlive:
            bytes = bytesOf(uint32_t(1));
            return noErr;
        case kAudioDevicePropertyStreams:
            bytes = idList({object});
            return noErr;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus AudioObjects::answerAggregate(const Aggregate& aggregate,
                                       AudioObjectPropertySelector selector,
                                       std::vector<uint8_t>& bytes) const {
    switch (selector) {
        case kAudioObjectPropertyName:
            return textOf(aggregate.name, bytes);
        case kAudioDevicePropertyDeviceUID:
            return textOf(aggregate.uid, bytes);
        case kAudioDevicePropertyNominalSampleRate:
            bytes = bytesOf(aggregate.rate);
            return noErr;
        case kAudioDevicePropertyDeviceIsAlive:
            bytes = bytesOf(uint32_t(isAlive(aggregate) ? 1 : 0));
            return noErr;
        case kAudioDevicePropertyStreams:
            bytes = idList(isAlive(aggregate) ? std::vector<AudioObjectID>{aggregate.stream}
                                              : std::vector<AudioObjectID>{});
            return noErr;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
}

std::vector<const GraphNode*> AudioObjects::tappedStreams(const Aggregate& aggregate) const {
    std::vector<const GraphNode*> streams;
    const auto tap = taps.find(aggregate.tap);
    if (tap == taps.end()) return streams;
    for (AudioObjectID process : tap->second.processes)
        for (const GraphNode* stream : graph.streamsOf(process))
            if (StreamMoves::canMove(*stream) && StreamMoves::isSettled(*stream))
                streams.push_back(stream);
    return streams;
}

std::optional<MetadataValue> AudioObjects::targetOf(uint32_t node) const {
    const GraphNode* capture = node ? graph.node(node) : nullptr;
    if (!capture) return std::nullopt;
    return MetadataValue{"Spa:Id", std::to_string(capture->serial)};
}

std::vector<MetadataWrite> AudioObjects::syncMoves() {
    std::vector<MetadataWrite> writes;
    std::set<uint64_t> wanted;
    std::vector<MetadataValue> kept;
    if (const auto parked = targetOf(parkedCapture)) kept.push_back(*parked);
    for (const auto& [id, aggregate] : aggregates) {
        const std::optional<MetadataValue> ours = targetOf(aggregate.captureNode);
        if (!ours) continue;
        if (!aggregate.running) {
            kept.push_back(*ours);
            continue;
        }
        const GraphNode* capture = captureNodeOf(aggregate);
        for (const GraphNode* stream : tappedStreams(aggregate)) {
            wanted.insert(stream->serial);
            // A stream moved once and sent to a device since stays where it was sent; one whose
            // target went (another mullwick let go of it or died) is taken back.
            if (moves.isMoved(stream->serial) &&
                graph.metadata(stream->id, TARGET_OBJECT) != ours &&
                moves.sentOnByChoice(graph, *stream))
                continue;
            for (MetadataWrite& write : moves.moveTo(graph, *stream, capture->serial))
                writes.push_back(std::move(write));
        }
    }
    std::vector<MetadataWrite> back;
    for (uint64_t serial : moves.moved()) {
        if (wanted.count(serial)) continue;
        if (const GraphNode* stream = graph.nodeBySerial(serial)) {
            const auto target = graph.metadata(stream->id, TARGET_OBJECT);
            if (target && std::find(kept.begin(), kept.end(), *target) != kept.end()) continue;
        }
        for (MetadataWrite& write : moves.putBack(graph, serial)) back.push_back(std::move(write));
    }
    writes.insert(writes.end(), back.begin(), back.end());
    sendStraysBack(writes);
    return writes;
}

void AudioObjects::sendStraysBack(std::vector<MetadataWrite>& writes) const {
    std::set<uint32_t> written;
    for (const MetadataWrite& write : writes) written.insert(write.subject);
    for (const auto& [id, node] : graph.nodes()) {
        if (!graph.isPlaybackStream(node) || moves.isMoved(node.serial) || written.count(id))
            continue;
        for (const char* key : {TARGET_OBJECT, TARGET_NODE}) {
            const std::optional<MetadataValue> value = graph.metadata(id, key);
            const GraphNode* target = value ? graph.targetNode(key, *value) : nullptr;
            if (target && graph.isOwnNode(*target))
                writes.push_back(MetadataWrite{id, key, std::nullopt});
        }
    }
}

std::vector<MetadataWrite> AudioObjects::strays() const {
    std::vector<MetadataWrite> writes;
    sendStraysBack(writes);
    return writes;
}

std::vector<MetadataWrite> AudioObjects::putBack(uint32_t captureNode) {
    std::vector<MetadataWrite> writes;
    const std::optional<MetadataValue> ours = targetOf(captureNode);
    for (uint64_t serial : moves.moved()) {
        const GraphNode* stream = graph.nodeBySerial(serial);
        // Streams that are gone are forgotten too.
        if (stream && ours && graph.metadata(stream->id, TARGET_OBJECT) != ours) continue;
        for (MetadataWrite& write : moves.putBack(graph, serial))
            writes.push_back(std::move(write));
    }
    sendStraysBack(writes);
    return writes;
}

std::string AudioObjects::processName(int32_t pid) const {
    for (const auto& [id, node] : graph.nodes()) {
        if (!graph.isPlaybackStream(node)) continue;
        const auto key = graph.processOf(node);
        if (!key || key->pid != pid) continue;
        const std::string name = streamBinaryName(node.props, clientOf(graph, node));
        if (!name.empty()) return name;
    }
    return {};
}

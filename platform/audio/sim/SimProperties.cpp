#include "platform/audio/sim/SimProperties.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace {

// One property's answer before it is copied out.
struct Value {
    enum class Kind { bytes, list, text, writeOnly } kind = Kind::bytes;
    unsigned char bytes[sizeof(AudioStreamBasicDescription)] = {};
    uint32_t size = 0;
    std::vector<AudioObjectID> list;
    std::string text;

    template <typename T>
    void set(const T& value) {
        static_assert(sizeof(T) <= sizeof(bytes) && std::is_trivially_copyable_v<T>);
        std::memcpy(bytes, &value, sizeof(T));
        size = sizeof(T);
        kind = Kind::bytes;
    }
    void setText(std::string t) {
        text = std::move(t);
        kind = Kind::text;
    }
    void setList(std::vector<AudioObjectID> l) {
        list = std::move(l);
        kind = Kind::list;
    }
};

AudioStreamBasicDescription streamFormat(const SimTapFormat& format, double rate) {
    const uint32_t bytesPerSample = format.isFloat ? 4 : 2;
    AudioStreamBasicDescription d{};
    d.mSampleRate = rate;
    d.mFormatID = kAudioFormatLinearPCM;
    d.mFormatFlags = (format.isFloat ? kAudioFormatFlagIsFloat : 0) |
                     (format.interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
    d.mBytesPerFrame = format.interleaved ? bytesPerSample * format.channels : bytesPerSample;
    d.mBytesPerPacket = d.mBytesPerFrame;
    d.mFramesPerPacket = 1;
    d.mChannelsPerFrame = format.channels;
    d.mBitsPerChannel = bytesPerSample * 8;
    return d;
}

OSStatus lookupDevice(const SimDevice& device, AudioObjectPropertySelector selector, Value& value) {
    switch (selector) {
        case kAudioObjectPropertyName:
            value.setText(device.name);
            break;
        case kAudioDevicePropertyDeviceUID:
            value.setText(device.uid);
            break;
        case kAudioDevicePropertyNominalSampleRate:
            value.set(device.rate);
            break;
        case kAudioDevicePropertyStreams:
            value.setList({device.stream});
            break;
        case kAudioDevicePropertyDeviceIsAlive:
            value.set(uint32_t(1));
            break;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
    return noErr;
}

OSStatus lookupAggregate(const SimState& state, const SimAggregate& aggregate,
                         AudioObjectPropertySelector selector, Value& value) REQUIRES(state.mutex) {
    const SimDevice* main = state.findDeviceByUID(aggregate.mainUID);
    switch (selector) {
        case kAudioObjectPropertyName:
            value.setText(aggregate.name);
            break;
        case kAudioDevicePropertyDeviceUID:
            value.setText(aggregate.uid);
            break;
        case kAudioDevicePropertyNominalSampleRate:
            value.set(main ? main->rate : aggregate.rate);
            break;
        case kAudioDevicePropertyStreams:
            value.setList({aggregate.stream});
            break;
        case kAudioDevicePropertyDeviceIsAlive:
            value.set(uint32_t(state.neverAlive ? 0 : 1));
            break;
        default:
            return kAudioHardwareUnknownPropertyError;
    }
    return noErr;
}

OSStatus lookup(SimState& state, AudioObjectID object, AudioObjectPropertySelector selector,
                Value& value) REQUIRES(state.mutex) {
    if (object == kAudioObjectSystemObject) {
        if (selector == kAudioHardwarePropertyDefaultOutputDevice) {
            value.set(state.defaultDevice);
        } else if (selector == kAudioHardwarePropertyProcessObjectList) {
            std::vector<AudioObjectID> ids;
            for (const SimProcess& p : state.processes) ids.push_back(p.id);
            value.setList(std::move(ids));
        } else {
            return kAudioHardwareUnknownPropertyError;
        }
        return noErr;
    }
    if (const SimDevice* d = state.findDevice(object)) return lookupDevice(*d, selector, value);
    if (const SimAggregate* a = state.findAggregate(object))
        return lookupAggregate(state, *a, selector, value);
    if (const SimProcess* p = state.findProcess(object)) {
        if (selector == kAudioProcessPropertyPID)
            value.set(p->pid);
        else if (selector == kAudioProcessPropertyBundleID && p->hasBundle)
            value.setText(p->bundle);
        else
            return kAudioHardwareUnknownPropertyError;
        return noErr;
    }
    if (const SimTap* t = state.findTap(object)) {
        if (selector == kAudioTapPropertyFormat)
            value.set(streamFormat(t->format, t->rate));
        else if (selector == kAudioTapPropertyDescription)
            value.kind = Value::Kind::writeOnly;
        else
            return kAudioHardwareUnknownPropertyError;
        return noErr;
    }
    if (state.isStream(object)) return kAudioHardwareUnknownPropertyError;
    return kAudioHardwareBadObjectError;
}

// The frame of every property operation: the fail rules first, then the object's answer, which
// `use` turns into the call's result; traced either way.
template <typename Use>
OSStatus answer(SimState& state, SimOperation operation, AudioObjectID object,
                AudioObjectPropertySelector selector, Use&& use) REQUIRES(state.mutex) {
    OSStatus status = noErr;
    Value value;
    if (!state.injected(operation, selector, status) &&
        (status = lookup(state, object, selector, value)) == noErr)
        status = use(value);
    state.trace(std::string(simOperationName(operation)) + " object=" + std::to_string(object) +
                " selector=" + simFourCC(selector) + " -> " + std::to_string(status));
    return status;
}

}  // namespace

OSStatus simGetPropertyDataSize(SimState& state, AudioObjectID object,
                                const AudioObjectPropertyAddress& address, uint32_t* outDataSize) {
    return answer(state, SimOperation::getPropertyDataSize, object, address.mSelector,
                  [&](Value& value) {
                      switch (value.kind) {
                          case Value::Kind::bytes:
                              *outDataSize = value.size;
                              break;
                          case Value::Kind::list:
                              *outDataSize = uint32_t(value.list.size() * sizeof(AudioObjectID));
                              break;
                          case Value::Kind::text:
                              *outDataSize = sizeof(AudioStringRef);
                              break;
                          case Value::Kind::writeOnly:
                              *outDataSize = sizeof(const CATapDescription*);
                              break;
                      }
                      return noErr;
                  });
}

OSStatus simGetPropertyData(SimState& state, AudioObjectID object,
                            const AudioObjectPropertyAddress& address, uint32_t* ioDataSize,
                            void* outData) {
    return answer(
        state, SimOperation::getPropertyData, object, address.mSelector, [&](Value& value) {
            switch (value.kind) {
                case Value::Kind::bytes:
                    if (*ioDataSize != value.size) return kAudioHardwareBadPropertySizeError;
                    std::memcpy(outData, value.bytes, value.size);
                    break;
                case Value::Kind::list: {
                    // A list that grew since the size query is cut to the room given.
                    const size_t fits =
                        std::min<size_t>(*ioDataSize / sizeof(AudioObjectID), value.list.size());
                    if (fits) std::memcpy(outData, value.list.data(), fits * sizeof(AudioObjectID));
                    *ioDataSize = uint32_t(fits * sizeof(AudioObjectID));
                    break;
                }
                case Value::Kind::text: {
                    if (*ioDataSize != sizeof(AudioStringRef))
                        return kAudioHardwareBadPropertySizeError;
                    const AudioStringRef ref = audioStringCreate(std::move(value.text));
                    std::memcpy(outData, &ref, sizeof ref);
                    break;
                }
                case Value::Kind::writeOnly:
                    return kAudioHardwareIllegalOperationError;
            }
            return noErr;
        });
}

OSStatus simSetPropertyData(SimState& state, AudioObjectID object,
                            const AudioObjectPropertyAddress& address, uint32_t dataSize,
                            const void* data) {
    SimTap* tap = state.findTap(object);
    return answer(state, SimOperation::setPropertyData, object, address.mSelector, [&](Value&) {
        if (!tap || address.mSelector != kAudioTapPropertyDescription)
            return kAudioHardwareIllegalOperationError;
        if (dataSize != sizeof(const CATapDescription*)) return kAudioHardwareBadPropertySizeError;
        const CATapDescription* description = nullptr;
        std::memcpy(&description, data, sizeof description);
        if (!description) return kAudio_ParamError;
        // The tap keeps its identity: aggregate devices name it by its UUID.
        tap->description = *description;
        tap->description.setUUID(tap->uuid);
        return noErr;
    });
}

OSStatus simAddPropertyListener(SimState& state, AudioObjectID object,
                                const AudioObjectPropertyAddress& address, DispatchQueue* queue,
                                AudioObjectPropertyListenerBlock listener) {
    const OSStatus status = answer(state, SimOperation::addPropertyListener, object,
                                   address.mSelector, [](Value&) { return noErr; });
    if (status == noErr) state.listeners.add(object, address.mSelector, queue, std::move(listener));
    return status;
}

#include "coreaudio/Properties.h"

AudioObjectPropertyAddress addr(AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope) {
    return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

std::optional<std::string> getString(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = addr(selector);
    AudioStringRef ref = nullptr;
    uint32_t size = sizeof(ref);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &ref) != noErr)
        return std::nullopt;
    if (!ref) return std::nullopt;
    std::string text = audioStringText(ref);
    audioStringRelease(ref);
    return text;
}

std::vector<AudioObjectID> getArray(AudioObjectID object, AudioObjectPropertySelector selector) {
    const AudioObjectPropertyAddress address = addr(selector);
    uint32_t size = 0;
    if (AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size) != noErr || size == 0)
        return {};
    const size_t count = size / sizeof(AudioObjectID);
    if (count == 0) return {};
    std::vector<AudioObjectID> ids(count, 0);
    uint32_t bytes = uint32_t(count * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &bytes, ids.data()) != noErr)
        return {};
    return ids;
}

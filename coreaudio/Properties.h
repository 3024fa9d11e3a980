// The shared property readers. All use the global scope and element 0, pass no qualifier and turn
// any failure into an absent value; none of them writes anything to the client.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/audio/AudioHardware.h"

constexpr AudioObjectID sys = kAudioObjectSystemObject;
constexpr OSStatus NOT_ALLOWED = OSStatus(0x21686F67);  // '!hog': audio capture not permitted

AudioObjectPropertyAddress addr(AudioObjectPropertySelector selector,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

// A fixed-size value, starting from a copy of initial; nothing when the read fails.
template <typename T>
std::optional<T> getValue(AudioObjectID object, AudioObjectPropertySelector selector, T initial) {
    static_assert(std::is_trivially_copyable_v<T>);
    const AudioObjectPropertyAddress address = addr(selector);
    T value = initial;
    uint32_t size = sizeof(T);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != noErr)
        return std::nullopt;
    return value;
}

// A text property; the reference the read hands out is released here.
std::optional<std::string> getString(AudioObjectID object, AudioObjectPropertySelector selector);

// A list of object IDs; empty when the size query or the read fails. Entries the read did not fill
// (the list shrank in between) stay 0.
std::vector<AudioObjectID> getArray(AudioObjectID object, AudioObjectPropertySelector selector);

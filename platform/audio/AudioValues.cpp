// The value types of the surface: buffer list storage, string references, the tap description
// and the aggregate-device dictionary.
#include <cstddef>

#include "platform/audio/AudioHardware.h"

AudioBufferListStorage::AudioBufferListStorage(uint32_t buffers) {
    const size_t bytes =
        offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (buffers ? buffers : 1);
    bytes_.resize((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
    list()->mNumberBuffers = buffers;
    for (uint32_t i = 0; i < buffers; ++i) list()->mBuffers[i] = AudioBuffer{0, 0, nullptr};
}

struct AudioString {
    std::string text;
};

AudioStringRef audioStringCreate(std::string text) { return new AudioString{std::move(text)}; }

std::string audioStringText(AudioStringRef ref) { return ref ? ref->text : std::string(); }

void audioStringRelease(AudioStringRef ref) { delete ref; }

CATapDescription CATapDescription::stereoMixdownOfProcesses(std::vector<AudioObjectID> processes) {
    CATapDescription description;
    description.processes_ = std::move(processes);
    return description;
}

DictionaryValue DictionaryValue::of(std::string t) {
    DictionaryValue v;
    v.kind = Kind::text;
    v.text = std::move(t);
    return v;
}

DictionaryValue DictionaryValue::of(bool b) {
    DictionaryValue v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
}

DictionaryValue DictionaryValue::of(std::vector<Dictionary> l) {
    DictionaryValue v;
    v.kind = Kind::list;
    v.list = std::move(l);
    return v;
}

Dictionary& Dictionary::set(std::string key, DictionaryValue value) {
    for (auto& entry : entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return *this;
        }
    }
    entries.emplace_back(std::move(key), std::move(value));
    return *this;
}

const DictionaryValue* Dictionary::find(const std::string& key) const {
    for (const auto& entry : entries)
        if (entry.first == key) return &entry.second;
    return nullptr;
}

std::string Dictionary::textAt(const std::string& key) const {
    const DictionaryValue* value = find(key);
    return value && value->kind == DictionaryValue::Kind::text ? value->text : std::string();
}

#include "platform/audio/pipewire/Props.h"

#include <charconv>

const std::string* propText(const Props& props, std::string_view key) {
    const auto found = props.find(key);
    if (found == props.end() || found->second.empty()) return nullptr;
    return &found->second;
}

std::optional<int64_t> propNumber(const Props& props, std::string_view key, int64_t min,
                                  int64_t max) {
    const std::string* text = propText(props, key);
    if (!text) return std::nullopt;
    int64_t value = 0;
    const char* end = text->data() + text->size();
    const auto [next, error] = std::from_chars(text->data(), end, value);
    if (error != std::errc() || next != end || value < min || value > max) return std::nullopt;
    return value;
}

// PipeWire writes booleans as "true"/"false", and some clients as "1"/"0".
bool propTrue(const Props& props, std::string_view key) {
    const std::string* text = propText(props, key);
    return text && (*text == "true" || *text == "1");
}

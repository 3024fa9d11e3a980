// A PipeWire object's properties as plain text, copied out of the server's dictionaries so that
// they can be kept and looked at outside the loop's callbacks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

using Props = std::map<std::string, std::string, std::less<>>;

// The value under key, or null when there is none or it is empty.
const std::string* propText(const Props& props, std::string_view key);

// The value under key as a whole decimal number in [min, max], or nothing.
std::optional<int64_t> propNumber(const Props& props, std::string_view key, int64_t min,
                                  int64_t max);

bool propTrue(const Props& props, std::string_view key);

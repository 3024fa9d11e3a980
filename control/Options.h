// The command line's options.
#pragma once

#include <string>
#include <vector>

// The cleaned-up values of option `key` in `args` (the program path first): the entry after the
// first one equal to `key`, lower-cased, split at ",", trimmed, empty pieces dropped.
std::vector<std::string> arg(const std::vector<std::string>& args, const std::string& key);

// What mullwick says about itself on the command line: --help and --version.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The help text: commands, replies, options and environment.
std::string usageText();

// "mullwick VERSION".
std::string versionText();

// When the arguments ask for --help (or -h) or --version, writes the answer to standard output
// and returns the exit status (0); otherwise nothing. The value of --only or --exclude is never
// taken for such a request.
std::optional<int> answerInformationRequest(const std::vector<std::string>& args);

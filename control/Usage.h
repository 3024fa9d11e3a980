// What mullwick says about itself on the command line: --help and --version.
#pragma once

#include <string>

// The help text: commands, replies, options and environment.
std::string usageText();

// "mullwick VERSION".
std::string versionText();

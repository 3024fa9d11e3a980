// Where replies and notices go. Each call carries one whole line with its line feed; the channel
// owns it from then on. Start-up hands the controller one that never blocks (a LineWriter on
// standard output); tests and fuzzers hand it their own.
#pragma once

#include <functional>
#include <string>

using ReplyChannel = std::function<void(std::string line)>;

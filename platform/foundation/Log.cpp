#include "platform/foundation/Log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/foundation/Text.h"

void logLine(std::string_view text) {
    std::string line = "mullwick: " + oneLine(text) + "\n";
    // One write, so that lines from several threads never interleave within a line.
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to say it
        done += size_t(n);
    }
}

bool logDebugWanted() {
    static const bool wanted = [] {
        const char* level = std::getenv("MULLWICK_LOG");
        return level != nullptr && std::string(level) == "debug";
    }();
    return wanted;
}

void logDebug(std::string_view text) {
    if (logDebugWanted()) logLine(text);
}

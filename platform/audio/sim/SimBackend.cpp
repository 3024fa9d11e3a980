// The simulator as the program's audio system, configured from the environment.
#include "platform/audio/sim/SimBackend.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/audio/sim/SimAudioSystem.h"

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool readFile(const std::string& path, std::string& text, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0;
    char chunk[4096];
    while (ok) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(chunk, size_t(n));
    }
    if (!ok) error = path + ": cannot be read: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ok;
}

}  // namespace

std::unique_ptr<AudioBackend> makeSimBackend(std::string& error) {
    const std::string worldPath = environment("MULLWICK_SIM_WORLD");
    std::string text = simDemoWorld();
    std::string source = "built-in world";
    if (!worldPath.empty()) {
        text.clear();
        if (!readFile(worldPath, text, error)) return nullptr;
        source = worldPath;
    }
    SimOptions options;
    options.wavPath = environment("MULLWICK_SIM_WAV");
    options.tracePath = environment("MULLWICK_SIM_TRACE");
    std::unique_ptr<SimAudioSystem> sim = SimAudioSystem::create(text, source, options, error);
    if (!sim) return nullptr;
    sim->startRealTime();
    return sim;
}

#include "platform/foundation/Process.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/audio/AudioBackend.h"

std::string osProcessName(int32_t pid) {
    if (pid <= 0) return {};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name)) return {};
    return name;
}

std::string AudioBackend::processName(int32_t pid) { return osProcessName(pid); }

int proc_name(int32_t pid, void* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    AudioBackend* backend = audioBackend();
    const std::string name = backend ? backend->processName(pid) : osProcessName(pid);
    const size_t n = std::min<size_t>(name.size(), size - 1);
    std::memcpy(buffer, name.data(), n);
    static_cast<char*>(buffer)[n] = 0;
    return int(n);
}

namespace {

std::mutex& exitMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::function<void()>>& exitHooks() {
    static std::vector<std::function<void()>> hooks;
    return hooks;
}

}  // namespace

void atProcessExit(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(exitMutex());
    exitHooks().push_back(std::move(hook));
}

void exitProcess(int status) {
    // Held for good: a second thread ending the process waits here instead of racing the first.
    exitMutex().lock();
    std::fflush(stdout);
    for (auto& hook : exitHooks()) hook();
    _exit(status);
}

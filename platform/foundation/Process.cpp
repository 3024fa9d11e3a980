#include "platform/foundation/Process.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

std::string osProcessName(int32_t pid) {
    if (pid <= 0) return {};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name)) return {};
    return name;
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

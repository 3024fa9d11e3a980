#include "platform/foundation/Process.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

std::string osProcessName(int32_t pid) {
    if (pid <= 0) return {};
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name)) return {};
    return name;
}

void exitProcess(int status) {
    std::fflush(stdout);
    _exit(status);
}

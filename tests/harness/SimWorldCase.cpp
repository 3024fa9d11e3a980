#include "harness/SimWorldCase.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

SimWorldCase::SimWorldCase(const std::string& world) {
    char path[] = "/tmp/mullwick-trace-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    tracePath_ = path;
    SimOptions options;
    options.tracePath = tracePath_;
    sim_ = &useSimWorld(world, options);
}

SimWorldCase::~SimWorldCase() {
    audioUseBackend(nullptr);
    unlink(tracePath_.c_str());
}

Trace SimWorldCase::trace() const {
    std::ifstream in(tracePath_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return Trace(std::move(lines));
}

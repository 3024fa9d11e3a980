#include "platform/audio/sim/SimTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

SimTrace::~SimTrace() { close(); }

bool SimTrace::open(const std::string& path, std::string& error) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = path + ": cannot write the trace: " + std::strerror(errno);
        return false;
    }
    return true;
}

void SimTrace::line(const std::string& text) {
    if (fd_ < 0) return;
    const std::string whole = text + "\n";
    size_t done = 0;
    while (done < whole.size()) {
        const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk loses trace lines, never the program
        done += size_t(n);
    }
}

void SimTrace::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string simFourCC(uint32_t code) {
    std::string text = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((code >> shift) & 0xFF);
        if (c < 0x20 || c > 0x7E) return std::to_string(code);
        text += c;
    }
    return text + "'";
}

#include "platform/audio/sim/SimWav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

void put16(unsigned char* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool writeAll(int fd, const void* data, size_t bytes, off_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, p, bytes, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= size_t(n);
        offset += n;
    }
    return true;
}

// RIFF sizes are 32 bits; a file stops growing before they would wrap.
constexpr uint64_t MAX_DATA_BYTES = 0xFFFFFFFFull - 36 - 8;

}  // namespace

SimWav::~SimWav() { close(); }

bool SimWav::open(const std::string& path, uint32_t rate, std::string& error) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = path + ": cannot write the WAV file: " + std::strerror(errno);
        return false;
    }
    unsigned char* h = header_;
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 3);  // IEEE float
    put16(h + 22, 2);
    put32(h + 24, rate);
    put32(h + 28, rate * BYTES_PER_FRAME);
    put16(h + 32, BYTES_PER_FRAME);
    put16(h + 34, 32);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, 0);
    dataBytes_ = 0;
    if (!writeAll(fd_, header_, HEADER_BYTES, 0)) {
        error = path + ": cannot write the WAV file: " + std::strerror(errno);
        close();
        return false;
    }
    return true;
}

void SimWav::append(const float* stereo, uint32_t frames) {
    if (fd_ < 0) return;
    const uint64_t bytes = uint64_t(frames) * BYTES_PER_FRAME;
    if (dataBytes_ + bytes > MAX_DATA_BYTES) return;
    if (!writeAll(fd_, stereo, bytes, off_t(HEADER_BYTES + dataBytes_))) return;
    dataBytes_ += bytes;
    writeSizes();
}

// Both sizes go out in one write of the whole header, so a reader rarely sees one without the
// other.
void SimWav::writeSizes() {
    put32(header_ + 4, uint32_t(36 + dataBytes_));
    put32(header_ + 40, uint32_t(dataBytes_));
    writeAll(fd_, header_, HEADER_BYTES, 0);
}

void SimWav::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

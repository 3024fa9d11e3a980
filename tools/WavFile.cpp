#include "tools/WavFile.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

std::vector<float> Wav::blockPeaks(size_t blockFrames) const {
    std::vector<float> peaks;
    for (size_t start = 0; start + blockFrames <= frames(); start += blockFrames) {
        float peak = 0;
        for (size_t i = start * channels; i < (start + blockFrames) * channels; ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        peaks.push_back(peak);
    }
    return peaks;
}

Wav readWav(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    Wav wav;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        error = "not a RIFF WAVE file: " + path;
        return wav;
    }
    if (le32(bytes.data() + 4) + 8 > bytes.size()) {
        error = "RIFF size beyond the file";
        return wav;
    }
    size_t at = 12;
    bool haveFormat = false;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = le32(bytes.data() + at + 4);
        const unsigned char* body = bytes.data() + at + 8;
        if (at + 8 + size > bytes.size()) {
            error = "chunk beyond the file";
            return wav;
        }
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            if (le16(body) != 3 || le16(body + 14) != 32) {
                error = "not 32-bit float";
                return wav;
            }
            wav.channels = le16(body + 2);
            wav.rate = le32(body + 4);
            haveFormat = true;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            if (!haveFormat) {
                error = "data before format";
                return wav;
            }
            wav.samples.resize(size / 4);
            std::memcpy(wav.samples.data(), body, wav.samples.size() * 4);
            return wav;
        }
        at += 8 + size + (size & 1);
    }
    error = "no data chunk";
    wav.channels = 0;
    return wav;
}

// Reads a 32-bit float WAV file as the simulator writes it.
#pragma once

#include <string>
#include <vector>

struct Wav {
    unsigned rate = 0;
    unsigned channels = 0;
    std::vector<float> samples;  // interleaved

    size_t frames() const { return channels ? samples.size() / channels : 0; }
    // The largest absolute sample of each block of `frames` frames, over all channels.
    std::vector<float> blockPeaks(size_t frames) const;
};

// Parses the file; on any fault returns a Wav with no channels and sets error.
Wav readWav(const std::string& path, std::string& error);

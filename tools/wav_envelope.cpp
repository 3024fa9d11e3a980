// Prints the level of a 32-bit float WAV file over time: one line per 10 ms, "SECONDS PEAK",
// the largest absolute sample of that stretch over all channels.
#include <cstdio>

#include "tools/WavFile.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wav_envelope FILE.wav\n");
        return 2;
    }
    std::string error;
    const Wav wav = readWav(argv[1], error);
    if (!error.empty()) {
        std::fprintf(stderr, "wav_envelope: %s\n", error.c_str());
        return 1;
    }
    const size_t block = wav.rate / 100;
    const std::vector<float> peaks = wav.blockPeaks(block ? block : 1);
    for (size_t i = 0; i < peaks.size(); ++i)
        std::printf("%.3f %.5f\n", double(i * block) / wav.rate, double(peaks[i]));
    return 0;
}

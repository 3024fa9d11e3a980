// Prints the longest gap in a 32-bit float WAV recording: the longest stretch in which the level
// (RMS over all channels, over a sliding window) stays below half of a steady level, in
// milliseconds, and where it begins, in seconds from the start of the file. Usage: wav_gaps
// FILE.wav STEADY_RMS [WINDOW_SECONDS [SKIP_SECONDS]] A window of a whole period of the signal
// (1/220 s for tones of 440, 660 and 880 Hz) reads a steady signal's level exactly at every sample.
// A silence of G seconds keeps more than three quarters of a window W silent, and so the level
// below half, for G - W/2: W/2 is added back. Bumps are stretches above 1.5 times the steady level
// (a program heard twice doubles it), measured the same way, to within half a window.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "tools/WavFile.h"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr,
                     "usage: wav_gaps FILE.wav STEADY_RMS [WINDOW_SECONDS [SKIP_SECONDS]]\n");
        return 2;
    }
    std::string error;
    const Wav wav = readWav(argv[1], error);
    if (!error.empty()) {
        std::fprintf(stderr, "wav_gaps: %s\n", error.c_str());
        return 1;
    }
    const double steady = std::atof(argv[2]);
    const double windowSeconds = argc > 3 ? std::atof(argv[3]) : 1.0 / 220.0;
    const double skipSeconds = argc > 4 ? std::atof(argv[4]) : 0.2;
    const size_t window = std::max<size_t>(1, size_t(std::lround(windowSeconds * wav.rate)));
    const size_t first = size_t(skipSeconds * wav.rate);
    const size_t frames = wav.frames();
    if (steady <= 0.0 || frames < first + window) {
        std::fprintf(stderr, "wav_gaps: nothing to measure\n");
        return 1;
    }

    // Sum of squares of each frame over its channels, and a running sum over the window.
    auto power = [&](size_t frame) {
        double sum = 0.0;
        for (unsigned c = 0; c < wav.channels; ++c) {
            const double v = wav.samples[frame * wav.channels + c];
            sum += v * v;
        }
        return sum / wav.channels;
    };
    const double floor = 0.25 * steady * steady * double(window);  // (half the level)² × window
    double sum = 0.0;
    for (size_t f = first; f < first + window; ++f) sum += power(f);
    // A run of `run` windows ending at `end` as milliseconds and the second it begins.
    auto ms = [&](size_t run) { return 1000.0 * (double(run) + 0.5 * double(window)) / wav.rate; };
    auto at = [&](size_t run, size_t end) {
        return (double(end + 1 - run) + 0.5 * double(window)) / wav.rate;
    };
    const double ceiling = 2.25 * steady * steady * double(window);  // (1.5 × the level)² × window
    std::vector<std::pair<double, double>> gaps, bumps;              // ms, at
    size_t run = 0, longest = 0, longestEnd = first, bumpRun = 0;
    for (size_t start = first;; ++start) {
        const bool below = sum < floor;
        if (!below && run > 0 && ms(run) > 10.0) gaps.emplace_back(ms(run), at(run, start - 1));
        run = below ? run + 1 : 0;
        const bool above = sum > ceiling;
        if (!above && bumpRun > 0) bumps.emplace_back(ms(bumpRun), at(bumpRun, start - 1));
        bumpRun = above ? bumpRun + 1 : 0;
        if (run > longest) {
            longest = run;
            longestEnd = start;
        }
        if (start + window >= frames) break;
        sum += power(start + window) - power(start);
    }
    if (run > 0 && ms(run) > 10.0) gaps.emplace_back(ms(run), at(run, frames - window));
    std::printf("%.1f ms at %.2f s\n", longest ? ms(longest) : 0.0,
                longest ? at(longest, longestEnd) : 0.0);
    for (const auto& [length, start] : gaps) std::printf("gap %.1f at %.3f\n", length, start);
    for (const auto& [length, start] : bumps) std::printf("bump %.1f at %.3f\n", length, start);
    return 0;
}

// A small PulseAudio client for the tests: plays a tone on one stream and, once the file TRIGGER
// exists, opens a second stream in the same process with a second tone, as a browser does when a
// page starts another sound. Usage: mw-pulse-tones HZ1 HZ2 TRIGGER. Both tones are stereo sines of
// amplitude 0.5 at 48 kHz; it plays until killed. (A file, not a signal: it works the same under
// the sanitizers.)
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

// libpulse's threads share its free lists through atomics that ThreadSanitizer cannot see (the
// Debian library is not built with it); the races it reports inside libpulse are not ours.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\nrace:libpulse.so\n";
}

namespace {

void play(int hz, const char* name) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "mw-pulse-tones", PA_STREAM_PLAYBACK, nullptr, name,
                                      &format, nullptr, nullptr, &error);
    if (!stream) {
        std::fprintf(stderr, "mw-pulse-tones: %s\n", pa_strerror(error));
        std::exit(1);
    }
    constexpr size_t frames = 480;
    std::vector<float> block(frames * 2);
    const double step = 2.0 * M_PI * hz / 48000.0;
    uint64_t at = 0;
    for (;;) {
        for (size_t i = 0; i < frames; ++i, ++at) {
            const float v = float(0.5 * std::sin(step * double(at % 48000)));
            block[2 * i] = block[2 * i + 1] = v;
        }
        if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "mw-pulse-tones: %s\n", pa_strerror(error));
            std::exit(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mw-pulse-tones HZ1 HZ2 TRIGGER\n");
        return 2;
    }
    const int first = std::atoi(argv[1]);
    const int later = std::atoi(argv[2]);
    std::thread([first] { play(first, "first tone"); }).detach();
    struct stat info {};
    while (stat(argv[3], &info) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    play(later, "second tone");
}

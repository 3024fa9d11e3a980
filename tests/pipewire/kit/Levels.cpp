#include "Levels.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// What the recorder writes: 32-bit float at 48 kHz.
constexpr double RECORDING_RATE = 48000;
constexpr unsigned SAMPLE_BYTES = 4;

// A recorder of what the sink plays, of the given channels, writing a WAV file.
std::unique_ptr<Child> startRecorder(const std::string& sink, const std::string& file,
                                     unsigned channels) {
    return std::make_unique<Child>(std::vector<std::string>{
        "pw-record", "--target", sink, "-P", "{ stream.capture.sink = true }", "--format", "f32",
        "--rate", std::to_string(int(RECORDING_RATE)), "--channels", std::to_string(channels),
        file});
}

// Records what the sink plays for about `seconds` past the recorder's start; returns the file.
std::string recordSink(const std::string& sink, double seconds, unsigned channels) {
    static int count = 0;
    const std::string file = testFolder() + "/sink-" + std::to_string(++count) + ".wav";
    const std::unique_ptr<Child> recorder = startRecorder(sink, file, channels);
    pause(seconds + RECORDER_START_SECONDS);
    recorder->signal(SIGINT);
    recorder->waitExit(EVENT_SECONDS);
    return file;
}

// The samples of a 32-bit float WAV file, interleaved; empty when it cannot be read.
std::vector<float> wavSamples(const std::string& path, uint32_t& rate, uint16_t& channels) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 12;
    uint16_t format = 0, bits = 0;
    channels = 0;
    rate = 0;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        const std::string id(&bytes[at], 4);
        if (id == "fmt " && at + 24 <= bytes.size()) {
            std::memcpy(&format, &bytes[at + 8], 2);
            std::memcpy(&channels, &bytes[at + 10], 2);
            std::memcpy(&rate, &bytes[at + 12], 4);
            std::memcpy(&bits, &bytes[at + 22], 2);
        } else if (id == "data") {
            if (bits != 32 || channels == 0) return {};
            const size_t end = std::min(bytes.size(), at + 8 + size_t(size));
            std::vector<float> samples((end - (at + 8)) / 4);
            std::memcpy(samples.data(), &bytes[at + 8], samples.size() * 4);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// About `seconds` of what reaches the sink, `channels` interleaved, with the recording's rate;
// empty when the recording failed.
std::vector<float> recorded(const std::string& sink, unsigned channels, double seconds,
                            uint32_t& rate) {
    const std::string file = recordSink(sink, seconds, channels);
    uint16_t got = 0;
    std::vector<float> samples = wavSamples(file, rate, got);
    std::remove(file.c_str());
    if (got != channels || channels == 0 || rate == 0) return {};
    return samples;
}

}  // namespace

double sinkLevel(const std::string& sink, double seconds) {
    const std::vector<double> levels = sinkLevels(sink, 2, seconds);
    if (levels.size() != 2) return -1;
    return std::sqrt((levels[0] * levels[0] + levels[1] * levels[1]) / 2);
}

std::vector<double> sinkLevels(const std::string& sink, unsigned channels, double seconds) {
    uint32_t rate = 0;
    const std::vector<float> samples = recorded(sink, channels, seconds, rate);
    if (samples.empty()) return {};
    std::vector<double> sums(channels, 0.0);
    size_t frames = 0;
    for (size_t i = size_t(RECORDER_START_SECONDS * rate) * channels;
         i + channels <= samples.size(); i += channels, ++frames)
        for (unsigned c = 0; c < channels; ++c) sums[c] += double(samples[i + c]) * samples[i + c];
    if (frames == 0) return {};
    for (double& sum : sums) sum = std::sqrt(sum / double(frames));
    return sums;
}

std::vector<double> typicalLevels(const std::string& sink, unsigned channels, double seconds) {
    uint32_t rate = 0;
    const std::vector<float> samples = recorded(sink, channels, seconds, rate);
    if (samples.empty()) return {};
    // 50 ms hold whole periods of the test tones within a percent of a window's level.
    const size_t window = rate / 20;
    const size_t first = size_t(RECORDER_START_SECONDS * rate);
    const size_t frames = samples.size() / channels;
    std::vector<double> levels;
    for (unsigned c = 0; c < channels; ++c) {
        std::vector<double> windows;
        for (size_t start = first; start + window <= frames; start += window) {
            double sum = 0.0;
            for (size_t f = start; f < start + window; ++f) {
                const double sample = samples[f * channels + c];
                sum += sample * sample;
            }
            windows.push_back(std::sqrt(sum / double(window)));
        }
        if (windows.empty()) return {};
        std::nth_element(windows.begin(), windows.begin() + windows.size() / 2, windows.end());
        levels.push_back(windows[windows.size() / 2]);
    }
    return levels;
}

std::pair<double, double> sinkChannelLevels(const std::string& sink, double seconds) {
    const std::vector<double> levels = sinkLevels(sink, 2, seconds);
    if (levels.size() != 2) return {-1, -1};
    return {levels[0], levels[1]};
}

double settledLevel(const std::string& sink, double expected, double tolerance, double seconds) {
    double level = -1;
    eventually(
        [&] {
            level = sinkLevel(sink);
            return std::abs(level - expected) <= tolerance;
        },
        seconds);
    return level;
}

SinkRecording::SinkRecording(const std::string& sink) {
    static int count = 0;
    file_ = testFolder() + "/recording-" + std::to_string(++count) + ".wav";
    recorder_ = startRecorder(sink, file_, 2);
}

SinkRecording::~SinkRecording() { std::remove(file_.c_str()); }

bool SinkRecording::waitFor(double seconds) {
    // Stereo, after a header of well under a kilobyte.
    const off_t wanted = 1024 + off_t(seconds * RECORDING_RATE) * 2 * SAMPLE_BYTES;
    return eventually([&] { return mark() >= wanted; }, EVENT_SECONDS);
}

std::vector<double> SinkRecording::stop(double window) {
    recorder_->signal(SIGINT);
    recorder_->waitExit(EVENT_SECONDS);
    uint32_t rate = 0;
    uint16_t channels = 0;
    const std::vector<float> samples = wavSamples(file_, rate, channels);
    header_ = mark() - off_t(samples.size() * sizeof(float));
    std::vector<double> levels;
    const size_t size = size_t(window * rate) * channels;
    if (size == 0) return levels;
    // A last, partial window is left out.
    for (size_t first = 0; first + size <= samples.size(); first += size) {
        double sum = 0;
        for (size_t i = first; i < first + size; ++i) sum += double(samples[i]) * samples[i];
        levels.push_back(std::sqrt(sum / double(size)));
    }
    return levels;
}

off_t SinkRecording::mark() const {
    struct stat info {};
    return stat(file_.c_str(), &info) == 0 ? info.st_size : 0;
}

double SinkRecording::secondsAt(off_t mark) const {
    // Stereo, as recorded.
    return double(std::max<off_t>(mark - header_, 0)) / (RECORDING_RATE * 2 * SAMPLE_BYTES);
}

size_t longestBelow(const std::vector<double>& levels, double floor, size_t skip) {
    size_t longest = 0, run = 0;
    for (size_t i = skip; i < levels.size(); ++i) {
        run = levels[i] < floor ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

::testing::AssertionResult heardThroughout(const std::vector<double>& levels, double steady,
                                           size_t windows, size_t calm) {
    constexpr size_t skip = RECORDER_START_WINDOWS;
    if (levels.size() < skip + windows)
        return ::testing::AssertionFailure() << "only " << levels.size() << " windows recorded";
    // What this machine drops now on a path nothing changes, measured in the same recording:
    // a loaded machine drops some on every path, and a hand-over may not be held to better.
    const std::vector<double> before(levels.begin(),
                                     levels.begin() + std::min(levels.size(), skip + calm));
    const size_t dropped = longestBelow(before, 0.5 * steady, skip);
    const size_t gap = longestBelow(levels, 0.5 * steady, skip);
    if (gap > 5 + dropped)
        return ::testing::AssertionFailure()
               << "a gap of " << gap << " windows (" << dropped << " before the hand-over)";
    const double loudest = *std::max_element(levels.begin() + skip, levels.end());
    if (loudest >= 1.3 * steady)
        return ::testing::AssertionFailure() << "heard twice: " << loudest << " against " << steady;
    return ::testing::AssertionSuccess();
}

size_t windowsBefore(const SinkRecording& recording, off_t mark) {
    const size_t windows = size_t(recording.secondsAt(mark) / 0.01);
    return windows > RECORDER_START_WINDOWS ? windows - RECORDER_START_WINDOWS : 0;
}

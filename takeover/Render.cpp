// One IO cycle: the tap's sound, ramped from the current gain towards the target, into every
// output buffer, plus the meters that "status" reports. This runs on the IO queue inside the
// device's cycle, so it allocates nothing, takes no lock, makes no call that could block and keeps
// no state of its own: between calls only `cur` carries the ramp.
//
// The common buffer shapes have kernels that work on N samples at a time; every other shape, and
// whatever frames a kernel leaves over, goes through one plain loop that follows the arithmetic
// frame by frame and channel by channel. Both give the same bits: the kernels do the same
// single-precision operations on each sample, only several at once. The kernels are built once
// per instruction set (see RenderKernels.h): each entry point below is built for its own set and
// has everything it calls inlined into it, so no wider instruction leaks into code that runs on
// every processor.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "takeover/Lanes.h"
#include "takeover/Takeover.h"

#pragma GCC diagnostic ignored "-Wpsabi"  // see Lanes.h

namespace {

constexpr uint32_t kBytesPerSample = 4;
// Every integer up to this is exact as a float, and so is the sum of two of them up to it.
constexpr uint32_t kExactCounts = 1u << 24;

// The gain of each frame of this call, rising or falling. Each frame's gain is computed afresh
// from the start gain, so rounding never accumulates across frames, and it is clamped so it never
// passes the target (a NaN sum, from a NaN or infinite step, also gives the target).
template <bool Rising>
struct Ramp {
    float start;
    float target;
    float step;
    static constexpr bool constant = false;

    float at(uint32_t frame) const {
        const float moved = float(int32_t(frame + 1)) * step;
        if (Rising) {
            const float g = start + moved;
            return g < target ? g : target;
        }
        const float g = start - moved;
        return g > target ? g : target;
    }

    // Whether the kernels may take the frames before settledFrom. They leave out the clamp: there
    // every frame's gain differs from the target, so the clamp did not act, unless the target is
    // NaN (then no gain equals it) or the step is negative (then no search finds where it acts).
    // And they need every gain to be at least 0 (see runGroups): so it is when the start and the
    // target are, as each gain before settling lies between them. A buffer of more than 2^24
    // frames (64 MiB a channel) is left to the plain loop.
    bool kernelsApply(uint32_t to) const {
        return step >= 0.0f && start >= 0.0f && target >= 0.0f && to <= kExactCounts;
    }

    // The highest gain of frames from .. to-1, all before settling.
    float highestIn(uint32_t from, uint32_t to) const { return Rising ? at(to - 1) : at(from); }

    // The gains of N frames at a time, from a given frame on, before the ramp settles. The frame
    // counts are kept as floats, which hold every count up to kExactCounts exactly.
    template <int N>
    struct Run {
        Floats<N> count;  // frame + 1 of each lane
        Floats<N> start;
        Floats<N> step;

        Floats<N> next() {
            const Floats<N> moved = count * step;
            count += float(N);
            return Rising ? start + moved : start - moved;
        }
    };
    template <int N>
    Run<N> run(uint32_t frame) const {
        return Run<N>{__builtin_convertvector(consecutive<N>(int32_t(frame + 1)), Floats<N>),
                      splat<N>(start), splat<N>(step)};
    }

    // The first frame below `frames` whose gain is the target; every later frame has the target
    // exactly too, so from there a constant gain gives the same bits. That holds because start ±
    // (o+1)·step only moves one way as o grows, as long as the step is not negative. When the
    // ramp settles inside the buffer, the frame where the distance runs out is nearly always
    // right or one off, so two probes around it usually leave the search nothing to do; a poor
    // guess costs only the search it would have done anyway.
    uint32_t settledFrom(uint32_t frames) const {
        if (step < 0.0f || frames == 0) return frames;
        // Nearly every call is wholly at the target or wholly before it.
        if (at(0) == target) return 0;
        if (at(frames - 1) != target) return frames;
        uint32_t low = 1;
        uint32_t high = frames - 1;
        const auto probe = [&](uint32_t o) {
            if (o < low || o >= high) return;
            if (at(o) == target)
                high = o;
            else
                low = o + 1;
        };
        const double distance = Rising ? double(target) - start : double(start) - target;
        const double estimate = distance / step - 1.0;
        const uint32_t guess =
            estimate > 0.0 ? uint32_t(std::min(estimate, double(frames - 1))) : 0;
        probe(guess);
        probe(high == guess ? guess - 1 : guess + 1);
        while (low < high) probe(low + (high - low) / 2);
        return low;
    }
};

// The gain once the ramp has reached the target.
struct Flat {
    float gain;
    static constexpr bool constant = true;

    template <int N>
    struct Run {
        Floats<N> gain;
        Floats<N> next() const { return gain; }
    };
    float at(uint32_t) const { return gain; }
    bool kernelsApply(uint32_t) const { return true; }
    template <int N>
    Run<N> run(uint32_t) const {
        return Run<N>{splat<N>(gain)};
    }
};

// The call's peak levels. Frames at the flat gain only keep their input peak: with peaks that
// start at 0, the largest of gain × |s| over those samples is exactly gain × (the largest |s|),
// because a correctly rounded product never decreases as |s| grows, and for a negative or NaN gain
// neither form ever raises the peak.
struct Peaks {
    float flatGain;
    float in = 0.0f;
    float out = 0.0f;     // over ramped frames
    float flatIn = 0.0f;  // over flat frames, in the kernels

    void take(float s, float g) {
        const float a = std::fabs(s);
        const float b = g * a;
        if (a > in) in = a;
        if (b > out) out = b;
    }

    float outPeak() const {
        const float flat = flatGain * flatIn;
        return flat > out ? flat : out;
    }
};

// A kernel's input peaks, in four independent sets of N lanes so that no maximum waits for the
// one before it. They start at 0 and a NaN never enters them.
template <int N>
struct LanePeaks {
    Floats<N> in[4] = {};

    // Into lane set k.
    void take(int k, Floats<N> s) { in[k] = max<N>(in[k], abs<N>(s)); }
    void take(const LanePeaks& other) {
        for (int k = 0; k < 4; ++k) in[k] = max<N>(in[k], other.in[k]);
    }

    float largest() const {
        return maxLane<N>(max<N>(max<N>(in[0], in[1]), max<N>(in[2], in[3])), 0.0f);
    }
};

// The largest |s| of `count` samples from p, a multiple of 4N.
template <int N>
float largestMagnitude(const float* p, size_t count) {
    LanePeaks<N> lanes;
    for (size_t k = 0; k < count; k += 4 * N) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) lanes.take(j, load<N>(p + k + j * N));
    }
    return lanes.largest();
}

// Runs a kernel over frames from .. to-1 in groups of `frames` frames, as many as fit, and keeps
// the peaks; returns the first frame left over. The lanes are folded into one peak only at the end.
// group(lanes, o) does the group from frame o and takes its input samples into lanes. A group's
// output samples follow one another, outChannels to a frame.
//
// The output peak of ramped frames is the largest g·|s|, which the kernels leave out sample by
// sample. Every gain of a chunk of groups is at most the chunk's highest gain, and a correctly
// rounded product of two factors of at least 0 never decreases as either grows, so when that gain
// times the chunk's largest |s| does not pass the peak so far, no sample of the chunk does. Only
// otherwise is the chunk's output read back, where each |s·g| is exactly g·|s| as rounding does
// not depend on sign. On a fade the gain only falls or only rises, so after the loudest chunk
// most of the others stop at the bound.
constexpr uint32_t kChunkFrames = 256;

template <int N, class Gain, class Group>
uint32_t runGroups(float* out, uint32_t outChannels, uint32_t from, uint32_t to, uint32_t frames,
                   const Gain& gain, Peaks& peaks, Group group) {
    if (to <= from) return from;
    const uint32_t end = from + (to - from) / frames * frames;
    LanePeaks<N> lanes;
    if constexpr (Gain::constant) {
        for (uint32_t o = from; o < end; o += frames) group(lanes, o);
    } else {
        const uint32_t chunkFrames = std::max(kChunkFrames / frames, 1u) * frames;
        for (uint32_t o = from; o < end;) {
            const uint32_t chunkFrom = o;
            const uint32_t chunkTo = std::min(end, o + chunkFrames);
            LanePeaks<N> chunk;
            for (; o < chunkTo; o += frames) group(chunk, o);
            if (gain.highestIn(chunkFrom, chunkTo) * chunk.largest() > peaks.out) {
                const float outPeak =
                    largestMagnitude<N>(out + size_t(chunkFrom) * outChannels,
                                        size_t(chunkTo - chunkFrom) * outChannels);
                if (outPeak > peaks.out) peaks.out = outPeak;
            }
            lanes.take(chunk);
        }
    }
    const float inPeak = lanes.largest();
    if (inPeak > peaks.in) peaks.in = inPeak;
    if (Gain::constant && inPeak > peaks.flatIn) peaks.flatIn = inPeak;
    return end;
}

// Where this call's tap samples are.
struct Tap {
    const AudioBufferList* list;
    int64_t first;        // index of the tap's first buffer in the list
    int64_t buffers;      // the tap's buffer count; 1 means one interleaved buffer
    const float* data;    // the first tap buffer's samples
    uint32_t inChannels;  // interleaved channels of the first tap buffer

    bool interleaved() const { return buffers == 1; }

    // The one-channel buffer that output channel j reads in a non-interleaved tap, and how many
    // samples it holds; none when the list is shorter than the tap (that channel is silent).
    const float* channelData(uint32_t j, uint32_t& samples) const {
        const int64_t index = first + std::min<int64_t>(j, buffers - 1);
        samples = 0;
        if (index >= int64_t(list->mNumberBuffers)) return nullptr;
        const AudioBuffer& b = list->mBuffers[index];
        if (!b.mData) return nullptr;
        samples = b.mDataByteSize / kBytesPerSample;
        return static_cast<const float*>(b.mData);
    }

    float sample(uint32_t frame, uint32_t j) const {
        if (interleaved()) return data[size_t(frame) * inChannels + std::min(j, inChannels - 1)];
        uint32_t samples;
        const float* p = channelData(j, samples);
        return frame < samples ? p[frame] : 0.0f;
    }
};

// The plain loop, for any shape. The peaks are copied in and out so that they stay in registers
// where the output stores could otherwise alias them.
template <class Gain>
void mixAny(const Tap& tap, float* out, uint32_t channels, uint32_t from, uint32_t to,
            const Gain& gain, Peaks& meters) {
    Peaks peaks = meters;
    for (uint32_t o = from; o < to; ++o) {
        const float g = gain.at(o);
        for (uint32_t j = 0; j < channels; ++j) {
            const float s = tap.sample(o, j);
            out[size_t(o) * channels + j] = s * g;
            peaks.take(s, g);
        }
    }
    meters = peaks;
}

// Each kernel's group fills four vectors, one per lane set.

// One channel in, the same channel out. Also serves any matching interleaved layout once the
// gain is flat, with samples in place of frames.
template <int N, class Gain>
uint32_t mixMono(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    auto gains = gain.template run<N>(from);
    return runGroups<N>(out, 1, from, to, 4 * N, gain, peaks, [&](LanePeaks<N>& lanes, uint32_t o) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const Floats<N> s = load<N>(in + o + k * N);
            store<N>(out + o + k * N, s * gains.next());
            lanes.take(k, s);
        }
    });
}

// Each of N frames' gain twice over, for the first or the second half of the frames: the gains of
// N interleaved stereo samples.
template <int N>
Floats<N> firstHalfTwice(Floats<N> g) {
    return shuffle<N>(g, [](int i) { return i / 2; });
}
template <int N>
Floats<N> secondHalfTwice(Floats<N> g) {
    return shuffle<N>(g, [](int i) { return N / 2 + i / 2; });
}

// Interleaved stereo in, interleaved stereo out.
template <int N, class Gain>
uint32_t mixStereo(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                   Peaks& peaks) {
    auto gains = gain.template run<N>(from);
    return runGroups<N>(out, 2, from, to, 2 * N, gain, peaks, [&](LanePeaks<N>& lanes, uint32_t o) {
#pragma GCC unroll 2
        for (int k = 0; k < 4; k += 2) {
            const uint32_t f = o + k / 2 * N;
            const Floats<N> g = gains.next();
            const Floats<N> sFirst = load<N>(in + 2 * f);
            const Floats<N> sSecond = load<N>(in + 2 * f + N);
            store<N>(out + 2 * f, sFirst * firstHalfTwice<N>(g));
            store<N>(out + 2 * f + N, sSecond * secondHalfTwice<N>(g));
            lanes.take(k, sFirst);
            lanes.take(k + 1, sSecond);
        }
    });
}

// Interleaved stereo in, left channel out: the shape of each buffer of a non-interleaved output.
template <int N, class Gain>
uint32_t mixLeft(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    auto gains = gain.template run<N>(from);
    return runGroups<N>(out, 1, from, to, 4 * N, gain, peaks, [&](LanePeaks<N>& lanes, uint32_t o) {
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            const uint32_t f = o + k * N;
            const Floats<N> s = shuffle<N>(load<N>(in + 2 * f), load<N>(in + 2 * f + N),
                                           [](int i) { return 2 * i; });
            store<N>(out + f, s * gains.next());
            lanes.take(k, s);
        }
    });
}

// Interleaved stereo in, four channels out: channels 2 and 3 repeat the right channel. Each
// stereo product is computed once and spread over its frame's four samples.
template <int N>
Floats<N> spreadFirstHalf(Floats<N> stereo) {
    return shuffle<N>(stereo, [](int i) { return 2 * (i / 4) + (i % 4 ? 1 : 0); });
}
template <int N>
Floats<N> spreadSecondHalf(Floats<N> stereo) {
    return shuffle<N>(stereo, [](int i) { return N / 2 + 2 * (i / 4) + (i % 4 ? 1 : 0); });
}

template <int N, class Gain>
uint32_t mixQuad(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    auto gains = gain.template run<N>(from);
    return runGroups<N>(out, 4, from, to, 2 * N, gain, peaks, [&](LanePeaks<N>& lanes, uint32_t o) {
#pragma GCC unroll 2
        for (int k = 0; k < 4; k += 2) {
            const uint32_t f = o + k / 2 * N;
            const Floats<N> g = gains.next();
            const Floats<N> sFirst = load<N>(in + 2 * f);
            const Floats<N> sSecond = load<N>(in + 2 * f + N);
            const Floats<N> first = sFirst * firstHalfTwice<N>(g);
            const Floats<N> second = sSecond * secondHalfTwice<N>(g);
            store<N>(out + 4 * f, spreadFirstHalf<N>(first));
            store<N>(out + 4 * f + N, spreadSecondHalf<N>(first));
            store<N>(out + 4 * f + 2 * N, spreadFirstHalf<N>(second));
            store<N>(out + 4 * f + 3 * N, spreadSecondHalf<N>(second));
            lanes.take(k, sFirst);
            lanes.take(k + 1, sSecond);
        }
    });
}

// Two one-channel buffers in, interleaved stereo out.
template <int N, class Gain>
uint32_t mixPair(const float* left, const float* right, float* out, uint32_t from, uint32_t to,
                 const Gain& gain, Peaks& peaks) {
    auto gains = gain.template run<N>(from);
    return runGroups<N>(out, 2, from, to, 2 * N, gain, peaks, [&](LanePeaks<N>& lanes, uint32_t o) {
#pragma GCC unroll 2
        for (int k = 0; k < 4; k += 2) {
            const uint32_t f = o + k / 2 * N;
            const Floats<N> g = gains.next();
            const Floats<N> l = load<N>(left + f);
            const Floats<N> r = load<N>(right + f);
            const Floats<N> gl = l * g;
            const Floats<N> gr = r * g;
            store<N>(out + 2 * f, shuffle<N>(gl, gr, [](int i) { return (i % 2) * N + i / 2; }));
            store<N>(out + 2 * f + N,
                     shuffle<N>(gl, gr, [](int i) { return (i % 2) * N + N / 2 + i / 2; }));
            lanes.take(k, l);
            lanes.take(k + 1, r);
        }
    });
}

// Frames from .. to-1 of one output buffer. A kernel takes what it can in whole groups, then the
// kernels half as wide, down to four lanes; the plain loop finishes the rest.
template <int N, class Gain>
void mixFrames(const Tap& tap, float* out, uint32_t channels, uint32_t from, uint32_t to,
               const Gain& gain, Peaks& peaks) {
    uint32_t done = from;
    if (!gain.kernelsApply(to)) {
    } else if (tap.interleaved()) {
        const float* in = tap.data;
        if (tap.inChannels == channels && Gain::constant) {
            // With one gain for every sample, matching layouts are one long run of samples. The
            // plain loop redoes a frame the run ended inside, which gives the same bits again as
            // the tap and the output never share memory.
            done = mixMono<N>(in, out, from * channels, to * channels, gain, peaks) / channels;
        } else if (tap.inChannels == 1 && channels == 1) {
            done = mixMono<N>(in, out, from, to, gain, peaks);
        } else if (tap.inChannels == 2 && channels == 2) {
            done = mixStereo<N>(in, out, from, to, gain, peaks);
        } else if (tap.inChannels == 2 && channels == 1) {
            done = mixLeft<N>(in, out, from, to, gain, peaks);
        } else if (tap.inChannels == 2 && channels == 4) {
            done = mixQuad<N>(in, out, from, to, gain, peaks);
        }
    } else if (channels <= 2) {
        uint32_t leftSamples;
        uint32_t rightSamples;
        const float* left = tap.channelData(0, leftSamples);
        const float* right = tap.channelData(1, rightSamples);
        if (channels == 1 && left) {
            done = mixMono<N>(left, out, from, std::min(to, leftSamples), gain, peaks);
        } else if (channels == 2 && left && right) {
            const uint32_t whole = std::min({to, leftSamples, rightSamples});
            done = mixPair<N>(left, right, out, from, whole, gain, peaks);
        }
    }
    // What is left is less than one group: narrower kernels take what they can of it.
    if constexpr (N > 4)
        mixFrames<N / 2>(tap, out, channels, done, to, gain, peaks);
    else
        mixAny(tap, out, channels, done, to, gain, peaks);
}

// Every output buffer of the call, each ramped afresh from the start gain. Returns the gain of
// the last frame written, or the target when no frame was.
template <int N, class R>
float mixBuffers(const AudioBufferList* input, int64_t firstTap, int64_t tapBuffers,
                 AudioBufferList* output, const R& ramp, Peaks& peaks) {
    const uint32_t inputBuffers = input ? input->mNumberBuffers : 0;
    const uint32_t outputBuffers = output ? output->mNumberBuffers : 0;
    float lastGain = ramp.target;
    for (uint32_t b = 0; b < outputBuffers; ++b) {
        AudioBuffer& buffer = output->mBuffers[b];
        if (!buffer.mData) continue;
        float* const out = static_cast<float*>(buffer.mData);
        const uint32_t channels = std::max(buffer.mNumberChannels, 1u);
        const uint32_t outFrames = buffer.mDataByteSize / kBytesPerSample / channels;

        if (firstTap >= int64_t(inputBuffers) || !input->mBuffers[firstTap].mData) {
            std::memset(out, 0, size_t(outFrames) * channels * kBytesPerSample);
            continue;
        }
        const AudioBuffer& first = input->mBuffers[firstTap];
        const uint32_t inChannels = std::max(first.mNumberChannels, 1u);
        const uint32_t inFrames = first.mDataByteSize / kBytesPerSample / inChannels;
        const uint32_t frames = std::min(inFrames, outFrames);
        const Tap tap{input, firstTap, tapBuffers, static_cast<const float*>(first.mData),
                      inChannels};

        const uint32_t settled = ramp.settledFrom(frames);
        mixFrames<N>(tap, out, channels, 0, settled, ramp, peaks);
        mixFrames<N>(tap, out, channels, settled, frames, Flat{ramp.target}, peaks);
        if (frames > 0) lastGain = settled < frames ? ramp.target : ramp.at(frames - 1);

        if (frames < outFrames) {
            std::memset(out + size_t(frames) * channels, 0,
                        size_t(outFrames - frames) * channels * kBytesPerSample);
        }
    }
    return lastGain;
}

template <int N>
void renderWith(Takeover& t, const AudioBufferList* input, AudioBufferList* output) {
    t.callbacks = t.callbacks.load() + 1;

    const uint32_t inputBuffers = input ? input->mNumberBuffers : 0;
    const int64_t tapBuffers = t.tapBufs;
    const int64_t firstTap = std::max<int64_t>(int64_t(inputBuffers) - tapBuffers, 0);
    const float startGain = t.cur;
    const float targetGain = t.target;
    Peaks peaks{targetGain};

    // The steps are read once, so every output buffer gets the same ramp; a change made meanwhile
    // counts from the next call.
    const float lastGain =
        targetGain > startGain
            ? mixBuffers<N>(input, firstTap, tapBuffers, output,
                            Ramp<true>{startGain, targetGain, t.stepUp}, peaks)
            : mixBuffers<N>(input, firstTap, tapBuffers, output,
                            Ramp<false>{startGain, targetGain, t.stepDown}, peaks);

    t.cur = lastGain;
    if (t.lowest > lastGain) t.lowest = lastGain;
    const float callPeakOut = peaks.outPeak();
    if (peaks.in > t.peakIn) t.peakIn = peaks.in;
    if (callPeakOut > t.peakOut) t.peakOut = callPeakOut;
}

[[gnu::flatten]] void renderPortable(Takeover& t, const AudioBufferList* input,
                                     AudioBufferList* output) {
    renderWith<4>(t, input, output);
}

#if defined(__x86_64__)
constexpr bool kX86 = true;

[[gnu::flatten, gnu::target("avx2")]] void renderAvx2(Takeover& t, const AudioBufferList* input,
                                                      AudioBufferList* output) {
    renderWith<8>(t, input, output);
}

[[gnu::flatten, gnu::target("avx512f")]] void renderAvx512(Takeover& t,
                                                           const AudioBufferList* input,
                                                           AudioBufferList* output) {
    renderWith<16>(t, input, output);
}
#else
constexpr bool kX86 = false;

void renderAvx2(Takeover& t, const AudioBufferList* input, AudioBufferList* output) {
    renderPortable(t, input, output);
}
void renderAvx512(Takeover& t, const AudioBufferList* input, AudioBufferList* output) {
    renderPortable(t, input, output);
}
#endif

bool processorHas(RenderKernels kernels) {
    switch (kernels) {
        case RenderKernels::portable:
            return true;
        case RenderKernels::avx2:
#if defined(__x86_64__)
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
        case RenderKernels::avx512:
#if defined(__x86_64__)
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512f");
#else
            return false;
#endif
    }
    return false;
}

// Asked once, before main: the IO cycle only reads the answers.
const bool kHasAvx2 = kX86 && processorHas(RenderKernels::avx2);
const bool kHasAvx512 = kX86 && processorHas(RenderKernels::avx512);
const RenderKernels kWidest = kHasAvx512 ? RenderKernels::avx512
                              : kHasAvx2 ? RenderKernels::avx2
                                         : RenderKernels::portable;

}  // namespace

bool supported(RenderKernels kernels) {
    switch (kernels) {
        case RenderKernels::portable:
            return true;
        case RenderKernels::avx2:
            return kHasAvx2;
        case RenderKernels::avx512:
            return kHasAvx512;
    }
    return false;
}

RenderKernels widestRenderKernels() { return kWidest; }

const char* name(RenderKernels kernels) {
    switch (kernels) {
        case RenderKernels::portable:
            return "portable";
        case RenderKernels::avx2:
            return "avx2";
        case RenderKernels::avx512:
            return "avx512";
    }
    return "?";
}

void Takeover::render(const AudioBufferList* input, AudioBufferList* output) {
    render(input, output, kWidest);
}

void Takeover::render(const AudioBufferList* input, AudioBufferList* output,
                      RenderKernels kernels) {
    if (kernels == RenderKernels::avx512 && kHasAvx512)
        renderAvx512(*this, input, output);
    else if (kernels == RenderKernels::avx2 && kHasAvx2)
        renderAvx2(*this, input, output);
    else
        renderPortable(*this, input, output);
}

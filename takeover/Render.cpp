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

    // Whether the kernels may leave out the clamp. They only run before settledFrom, and there
    // every frame's gain differs from the target, so the clamp did not act: unless the target is
    // NaN (then no gain equals it), or the step is negative (then no search finds where it acts).
    bool unclampedBeforeSettling() const { return step >= 0.0f && target == target; }

    // The gains of N frames at a time, from a given frame on, before the ramp settles.
    template <int N>
    struct Run {
        Ints<N> count;  // frame + 1 of each lane
        Floats<N> start;
        Floats<N> step;

        Floats<N> next() {
            const Floats<N> moved = __builtin_convertvector(count, Floats<N>) * step;
            count += N;
            return Rising ? start + moved : start - moved;
        }
    };
    template <int N>
    Run<N> run(uint32_t frame) const {
        return Run<N>{consecutive<N>(int32_t(frame + 1)), splat<N>(start), splat<N>(step)};
    }

    // The first frame below `frames` whose gain is the target; every later frame has the target
    // exactly too, so from there a constant gain gives the same bits. That holds because start ±
    // (o+1)·step only moves one way as o grows, as long as the step is not negative. The frame
    // where the distance runs out is nearly always right or one off, so two probes around it
    // usually leave the search nothing to do; a poor guess costs only the search it would have
    // done anyway.
    uint32_t settledFrom(uint32_t frames) const {
        if (step < 0.0f || frames == 0) return frames;
        uint32_t low = 0;
        uint32_t high = frames;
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

// A kernel's own peaks, in four independent sets of N lanes so that no maximum waits for the one
// before it; added to the call's peaks when the kernel ends. They start at 0 and a NaN never
// enters them.
template <int N, class Gain>
struct LanePeaks {
    Floats<N> in[4] = {};
    Floats<N> out[4] = {};

    // Into lane set k.
    void take(int k, Floats<N> s, Floats<N> g) {
        const Floats<N> a = abs<N>(s);
        in[k] = max<N>(in[k], a);
        if constexpr (!Gain::constant) out[k] = max<N>(out[k], g * a);
    }

    static float largest(const Floats<N> (&sets)[4], float start) {
        return maxLane<N>(max<N>(max<N>(sets[0], sets[1]), max<N>(sets[2], sets[3])), start);
    }

    void addTo(Peaks& peaks) const {
        peaks.in = largest(in, peaks.in);
        if constexpr (Gain::constant)
            peaks.flatIn = largest(in, peaks.flatIn);
        else
            peaks.out = largest(out, peaks.out);
    }
};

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

// The kernels below work in groups of frames that fill four vectors, one per lane set, and
// return the first frame they left.

// One channel in, the same channel out. Also serves any matching interleaved layout once the
// gain is flat, with samples in place of frames.
template <int N, class Gain>
uint32_t mixMono(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    LanePeaks<N, Gain> lanes;
    auto gains = gain.template run<N>(from);
    const auto one = [&](int k, uint32_t o) {
        const Floats<N> s = load<N>(in + o);
        const Floats<N> g = gains.next();
        store<N>(out + o, s * g);
        lanes.take(k, s, g);
    };
    uint32_t o = from;
    for (; o + 4 * N <= to; o += 4 * N) {
        one(0, o);
        one(1, o + N);
        one(2, o + 2 * N);
        one(3, o + 3 * N);
    }
    lanes.addTo(peaks);
    return o;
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
    LanePeaks<N, Gain> lanes;
    auto gains = gain.template run<N>(from);
    // N frames: two vectors.
    const auto two = [&](int k, uint32_t o) {
        const Floats<N> g = gains.next();
        const Floats<N> gFirst = firstHalfTwice<N>(g);
        const Floats<N> gSecond = secondHalfTwice<N>(g);
        const Floats<N> sFirst = load<N>(in + 2 * o);
        const Floats<N> sSecond = load<N>(in + 2 * o + N);
        store<N>(out + 2 * o, sFirst * gFirst);
        store<N>(out + 2 * o + N, sSecond * gSecond);
        lanes.take(k, sFirst, gFirst);
        lanes.take(k + 1, sSecond, gSecond);
    };
    uint32_t o = from;
    for (; o + 2 * N <= to; o += 2 * N) {
        two(0, o);
        two(2, o + N);
    }
    lanes.addTo(peaks);
    return o;
}

// Interleaved stereo in, left channel out: the shape of each buffer of a non-interleaved output.
template <int N, class Gain>
uint32_t mixLeft(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    LanePeaks<N, Gain> lanes;
    auto gains = gain.template run<N>(from);
    const auto one = [&](int k, uint32_t o) {
        const Floats<N> s =
            shuffle<N>(load<N>(in + 2 * o), load<N>(in + 2 * o + N), [](int i) { return 2 * i; });
        const Floats<N> g = gains.next();
        store<N>(out + o, s * g);
        lanes.take(k, s, g);
    };
    uint32_t o = from;
    for (; o + 4 * N <= to; o += 4 * N) {
        one(0, o);
        one(1, o + N);
        one(2, o + 2 * N);
        one(3, o + 3 * N);
    }
    lanes.addTo(peaks);
    return o;
}

// Interleaved stereo in, four channels out: channels 2 and 3 repeat the right channel. Each
// stereo product is computed once and spread over its frame's four samples; the peaks come from
// the input, as each output sample is an input sample times its frame's gain.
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
    LanePeaks<N, Gain> lanes;
    auto gains = gain.template run<N>(from);
    // N frames: two vectors in, four out.
    const auto two = [&](int k, uint32_t o) {
        const Floats<N> g = gains.next();
        const Floats<N> gFirst = firstHalfTwice<N>(g);
        const Floats<N> gSecond = secondHalfTwice<N>(g);
        const Floats<N> sFirst = load<N>(in + 2 * o);
        const Floats<N> sSecond = load<N>(in + 2 * o + N);
        const Floats<N> first = sFirst * gFirst;
        const Floats<N> second = sSecond * gSecond;
        store<N>(out + 4 * o, spreadFirstHalf<N>(first));
        store<N>(out + 4 * o + N, spreadSecondHalf<N>(first));
        store<N>(out + 4 * o + 2 * N, spreadFirstHalf<N>(second));
        store<N>(out + 4 * o + 3 * N, spreadSecondHalf<N>(second));
        lanes.take(k, sFirst, gFirst);
        lanes.take(k + 1, sSecond, gSecond);
    };
    uint32_t o = from;
    for (; o + 2 * N <= to; o += 2 * N) {
        two(0, o);
        two(2, o + N);
    }
    lanes.addTo(peaks);
    return o;
}

// Two one-channel buffers in, interleaved stereo out.
template <int N, class Gain>
uint32_t mixPair(const float* left, const float* right, float* out, uint32_t from, uint32_t to,
                 const Gain& gain, Peaks& peaks) {
    LanePeaks<N, Gain> lanes;
    auto gains = gain.template run<N>(from);
    // N frames: two vectors in, two out.
    const auto two = [&](int k, uint32_t o) {
        const Floats<N> g = gains.next();
        const Floats<N> l = load<N>(left + o);
        const Floats<N> r = load<N>(right + o);
        const Floats<N> gl = l * g;
        const Floats<N> gr = r * g;
        store<N>(out + 2 * o, shuffle<N>(gl, gr, [](int i) { return (i % 2) * N + i / 2; }));
        store<N>(out + 2 * o + N,
                 shuffle<N>(gl, gr, [](int i) { return (i % 2) * N + N / 2 + i / 2; }));
        lanes.take(k, l, g);
        lanes.take(k + 1, r, g);
    };
    uint32_t o = from;
    for (; o + 2 * N <= to; o += 2 * N) {
        two(0, o);
        two(2, o + N);
    }
    lanes.addTo(peaks);
    return o;
}

// Frames from .. to-1 of one output buffer. A kernel takes what it can in whole groups; the plain
// loop finishes the rest.
template <int N, class Gain>
void mixFrames(const Tap& tap, float* out, uint32_t channels, uint32_t from, uint32_t to,
               const Gain& gain, Peaks& peaks) {
    uint32_t done = from;
    bool kernels = true;
    if constexpr (!Gain::constant) kernels = gain.unclampedBeforeSettling();
    if (!kernels) {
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

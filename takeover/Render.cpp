// One IO cycle: the tap's sound, ramped from the current gain towards the target, into every
// output buffer, plus the meters that "status" reports. This runs on the IO queue inside the
// device's cycle, so it allocates nothing, takes no lock, makes no call that could block and keeps
// no state of its own: between calls only `cur` carries the ramp.
//
// The common buffer shapes have kernels that work on four samples at a time; every other shape,
// and whatever frames a kernel leaves over, goes through one plain loop that follows the
// arithmetic frame by frame and channel by channel. Both give the same bits: the kernels do the
// same single-precision operations on each sample, only several at once.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "takeover/Float4.h"
#include "takeover/Takeover.h"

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

    // The gains of four frames at a time, from a given frame on.
    struct Run {
        Int4 count;  // frame + 1 of each lane
        Float4 start;
        Float4 target;
        Float4 step;

        Float4 next4() {
            const Float4 moved = __builtin_convertvector(count, Float4) * step;
            count += 4;
            return Rising ? atMost4(start + moved, target) : atLeast4(start - moved, target);
        }
    };
    Run run(uint32_t frame) const {
        const int32_t first = int32_t(frame + 1);
        return Run{Int4{first, first + 1, first + 2, first + 3}, splat4(start), splat4(target),
                   splat4(step)};
    }

    // The first frame below `frames` whose gain is the target; every later frame has the target
    // exactly too, so from there a constant gain gives the same bits. That holds because start ±
    // (o+1)·step only moves one way as o grows, as long as the step is not negative.
    uint32_t settledFrom(uint32_t frames) const {
        if (step < 0.0f) return frames;
        uint32_t low = 0;
        uint32_t high = frames;
        while (low < high) {
            const uint32_t mid = low + (high - low) / 2;
            if (at(mid) == target)
                high = mid;
            else
                low = mid + 1;
        }
        return low;
    }
};

// The gain once the ramp has reached the target.
struct Flat {
    float gain;
    static constexpr bool constant = true;

    struct Run {
        Float4 gain;
        Float4 next4() const { return gain; }
    };
    float at(uint32_t) const { return gain; }
    Run run(uint32_t) const { return Run{splat4(gain)}; }
};

// The call's peak levels. The kernels keep four independent sets of four lanes, so that no
// maximum waits for the one before it; everything is folded into one value at the end. Each loop
// works on its own copy, which stays in registers where the output stores could otherwise alias
// it.
//
// Frames at the flat gain only keep their input peak: with accumulators that start at 0, the
// largest of gain × |s| over those samples is exactly gain × (the largest |s|), because a
// correctly rounded product never decreases as |s| grows, and for a negative or NaN gain neither
// form ever raises the peak.
struct Peaks {
    float flatGain;
    float in = 0.0f;
    float out = 0.0f;
    Float4 in4[4] = {};
    Float4 out4[4] = {};
    Float4 flatIn4[4] = {};

    void take(float s, float g) {
        const float a = std::fabs(s);
        const float b = g * a;
        if (a > in) in = a;
        if (b > out) out = b;
    }
    // Into lane set k.
    template <class Gain>
    void take4(int k, Float4 s, Float4 g) {
        const Float4 a = abs4(s);
        if constexpr (Gain::constant) {
            flatIn4[k] = max4(flatIn4[k], a);
        } else {
            in4[k] = max4(in4[k], a);
            out4[k] = max4(out4[k], g * a);
        }
    }

    float inPeak() const {
        float m = in;
        for (int k = 0; k < 4; ++k) m = maxLane(flatIn4[k], maxLane(in4[k], m));
        return m;
    }
    float outPeak() const {
        float ramped = out;
        float flatIn = 0.0f;
        for (int k = 0; k < 4; ++k) {
            ramped = maxLane(out4[k], ramped);
            flatIn = maxLane(flatIn4[k], flatIn);
        }
        const float flat = flatGain * flatIn;
        return flat > ramped ? flat : ramped;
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

// The plain loop, for any shape.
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

// The kernels below work in groups of frames that fill four vectors, one per peak lane set.

// One channel in, the same channel out. Also serves any matching interleaved layout once the
// gain is flat, with samples in place of frames.
template <class Gain>
uint32_t mixMono(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& meters) {
    Peaks peaks = meters;
    auto gains = gain.run(from);
    const auto four = [&](int k, uint32_t o) {
        const Float4 s = load4(in + o);
        const Float4 g = gains.next4();
        store4(out + o, s * g);
        peaks.take4<Gain>(k, s, g);
    };
    uint32_t o = from;
    for (; o + 16 <= to; o += 16) {
        four(0, o);
        four(1, o + 4);
        four(2, o + 8);
        four(3, o + 12);
    }
    meters = peaks;
    return o;
}

// Interleaved stereo in, interleaved stereo out.
template <class Gain>
uint32_t mixStereo(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                   Peaks& meters) {
    Peaks peaks = meters;
    auto gains = gain.run(from);
    const auto four = [&](int k, uint32_t o) {
        const Float4 g = gains.next4();
        const Float4 g01 = __builtin_shufflevector(g, g, 0, 0, 1, 1);
        const Float4 g23 = __builtin_shufflevector(g, g, 2, 2, 3, 3);
        const Float4 s01 = load4(in + 2 * o);
        const Float4 s23 = load4(in + 2 * o + 4);
        store4(out + 2 * o, s01 * g01);
        store4(out + 2 * o + 4, s23 * g23);
        peaks.take4<Gain>(k, s01, g01);
        peaks.take4<Gain>(k + 1, s23, g23);
    };
    uint32_t o = from;
    for (; o + 8 <= to; o += 8) {
        four(0, o);
        four(2, o + 4);
    }
    meters = peaks;
    return o;
}

// Interleaved stereo in, left channel out: the shape of each buffer of a non-interleaved output.
template <class Gain>
uint32_t mixLeft(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& meters) {
    Peaks peaks = meters;
    auto gains = gain.run(from);
    const auto four = [&](int k, uint32_t o) {
        const Float4 s =
            __builtin_shufflevector(load4(in + 2 * o), load4(in + 2 * o + 4), 0, 2, 4, 6);
        const Float4 g = gains.next4();
        store4(out + o, s * g);
        peaks.take4<Gain>(k, s, g);
    };
    uint32_t o = from;
    for (; o + 16 <= to; o += 16) {
        four(0, o);
        four(1, o + 4);
        four(2, o + 8);
        four(3, o + 12);
    }
    meters = peaks;
    return o;
}

// Interleaved stereo in, four channels out: channels 2 and 3 repeat the right channel. The
// peaks come from the input, as each output sample is an input sample times its frame's gain.
template <class Gain>
uint32_t mixQuad(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& meters) {
    Peaks peaks = meters;
    auto gains = gain.run(from);
    const auto four = [&](int k, uint32_t o) {
        const Float4 g = gains.next4();
        const Float4 s01 = load4(in + 2 * o);
        const Float4 s23 = load4(in + 2 * o + 4);
        store4(out + 4 * o, __builtin_shufflevector(s01, s01, 0, 1, 1, 1) *
                                __builtin_shufflevector(g, g, 0, 0, 0, 0));
        store4(out + 4 * o + 4, __builtin_shufflevector(s01, s01, 2, 3, 3, 3) *
                                    __builtin_shufflevector(g, g, 1, 1, 1, 1));
        store4(out + 4 * o + 8, __builtin_shufflevector(s23, s23, 0, 1, 1, 1) *
                                    __builtin_shufflevector(g, g, 2, 2, 2, 2));
        store4(out + 4 * o + 12, __builtin_shufflevector(s23, s23, 2, 3, 3, 3) *
                                     __builtin_shufflevector(g, g, 3, 3, 3, 3));
        peaks.take4<Gain>(k, s01, __builtin_shufflevector(g, g, 0, 0, 1, 1));
        peaks.take4<Gain>(k + 1, s23, __builtin_shufflevector(g, g, 2, 2, 3, 3));
    };
    uint32_t o = from;
    for (; o + 8 <= to; o += 8) {
        four(0, o);
        four(2, o + 4);
    }
    meters = peaks;
    return o;
}

// Two one-channel buffers in, interleaved stereo out.
template <class Gain>
uint32_t mixPair(const float* left, const float* right, float* out, uint32_t from, uint32_t to,
                 const Gain& gain, Peaks& meters) {
    Peaks peaks = meters;
    auto gains = gain.run(from);
    const auto four = [&](int k, uint32_t o) {
        const Float4 g = gains.next4();
        const Float4 l = load4(left + o);
        const Float4 r = load4(right + o);
        const Float4 gl = l * g;
        const Float4 gr = r * g;
        store4(out + 2 * o, __builtin_shufflevector(gl, gr, 0, 4, 1, 5));
        store4(out + 2 * o + 4, __builtin_shufflevector(gl, gr, 2, 6, 3, 7));
        peaks.take4<Gain>(k, l, g);
        peaks.take4<Gain>(k + 1, r, g);
    };
    uint32_t o = from;
    for (; o + 8 <= to; o += 8) {
        four(0, o);
        four(2, o + 4);
    }
    meters = peaks;
    return o;
}

// Frames from .. to-1 of one output buffer. A kernel takes what it can in whole groups; the plain
// loop finishes the rest.
template <class Gain>
void mixFrames(const Tap& tap, float* out, uint32_t channels, uint32_t from, uint32_t to,
               const Gain& gain, Peaks& peaks) {
    uint32_t done = from;
    if (tap.interleaved()) {
        const float* in = tap.data;
        if (tap.inChannels == channels && Gain::constant) {
            // With one gain for every sample, matching layouts are one long run of samples. The
            // plain loop redoes a frame the run ended inside, which gives the same bits again as
            // the tap and the output never share memory.
            done = mixMono(in, out, from * channels, to * channels, gain, peaks) / channels;
        } else if (tap.inChannels == 1 && channels == 1) {
            done = mixMono(in, out, from, to, gain, peaks);
        } else if (tap.inChannels == 2 && channels == 2) {
            done = mixStereo(in, out, from, to, gain, peaks);
        } else if (tap.inChannels == 2 && channels == 1) {
            done = mixLeft(in, out, from, to, gain, peaks);
        } else if (tap.inChannels == 2 && channels == 4) {
            done = mixQuad(in, out, from, to, gain, peaks);
        }
    } else if (channels <= 2) {
        uint32_t leftSamples;
        uint32_t rightSamples;
        const float* left = tap.channelData(0, leftSamples);
        const float* right = tap.channelData(1, rightSamples);
        if (channels == 1 && left) {
            done = mixMono(left, out, from, std::min(to, leftSamples), gain, peaks);
        } else if (channels == 2 && left && right) {
            const uint32_t whole = std::min({to, leftSamples, rightSamples});
            done = mixPair(left, right, out, from, whole, gain, peaks);
        }
    }
    mixAny(tap, out, channels, done, to, gain, peaks);
}

// Every output buffer of the call, each ramped afresh from the start gain. Returns the gain of
// the last frame written, or the target when no frame was.
template <class R>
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
        mixFrames(tap, out, channels, 0, settled, ramp, peaks);
        mixFrames(tap, out, channels, settled, frames, Flat{ramp.target}, peaks);
        if (frames > 0) lastGain = settled < frames ? ramp.target : ramp.at(frames - 1);

        if (frames < outFrames) {
            std::memset(out + size_t(frames) * channels, 0,
                        size_t(outFrames - frames) * channels * kBytesPerSample);
        }
    }
    return lastGain;
}

}  // namespace

void Takeover::render(const AudioBufferList* input, AudioBufferList* output) {
    callbacks = callbacks.load() + 1;

    const uint32_t inputBuffers = input ? input->mNumberBuffers : 0;
    const int64_t tapBuffers = tapBufs;
    const int64_t firstTap = std::max<int64_t>(int64_t(inputBuffers) - tapBuffers, 0);
    const float startGain = cur;
    const float targetGain = target;
    Peaks peaks{targetGain};

    // The steps are read once, so every output buffer gets the same ramp; a change made meanwhile
    // counts from the next call.
    const float lastGain = targetGain > startGain
                               ? mixBuffers(input, firstTap, tapBuffers, output,
                                            Ramp<true>{startGain, targetGain, stepUp}, peaks)
                               : mixBuffers(input, firstTap, tapBuffers, output,
                                            Ramp<false>{startGain, targetGain, stepDown}, peaks);

    cur = lastGain;
    if (lowest > lastGain) lowest = lastGain;
    const float callPeakIn = peaks.inPeak();
    const float callPeakOut = peaks.outPeak();
    if (callPeakIn > peakIn) peakIn = callPeakIn;
    if (callPeakOut > peakOut) peakOut = callPeakOut;
}

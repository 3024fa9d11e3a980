// One IO cycle: the tap's sound, ramped from the current gain towards the target, into every
// output buffer, plus the meters that "status" reports. This runs on the IO queue inside the
// device's cycle, so it allocates nothing, takes no lock, makes no call that could block and keeps
// no state of its own: between calls only `cur` carries the ramp.
//
// The common buffer shapes have four-frame kernels; every other shape goes through one plain loop
// that follows the arithmetic frame by frame and channel by channel. Both give the same bits.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "takeover/Float4.h"
#include "takeover/Takeover.h"

namespace {

constexpr uint32_t kBytesPerSample = 4;

// The gain of each frame of this call. Each frame's gain is computed afresh from the start gain,
// so rounding never accumulates across frames, and it is clamped so it never passes the target.
struct Ramp {
    float start;
    float target;
    float step;
    bool rising;
    static constexpr bool constant = false;

    float at(uint32_t frame) const {
        const float moved = float(int32_t(frame + 1)) * step;
        if (rising) {
            const float g = start + moved;
            return g < target ? g : target;
        }
        const float g = start - moved;
        return g > target ? g : target;
    }

    // The gains of frames frame .. frame+3.
    Float4 at4(uint32_t frame) const {
        const Float4 moved = count4(int32_t(frame + 1)) * step;
        if (rising) return atMost4(start + moved, splat4(target));
        return atLeast4(start - moved, splat4(target));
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

    float at(uint32_t) const { return gain; }
    Float4 at4(uint32_t) const { return splat4(gain); }
};

// The call's peak levels: four lanes for the kernels, folded into the scalars at the end.
struct Peaks {
    float in = 0.0f;
    float out = 0.0f;
    Float4 in4 = {};
    Float4 out4 = {};

    void take(float s, float g) {
        const float a = std::fabs(s);
        const float b = g * a;
        if (a > in) in = a;
        if (b > out) out = b;
    }
    void take4(Float4 s, Float4 g) {
        const Float4 a = abs4(s);
        in4 = max4(in4, a);
        out4 = max4(out4, g * a);
    }
    float inPeak() const { return maxLane(in4, in); }
    float outPeak() const { return maxLane(out4, out); }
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
            const Gain& gain, Peaks& peaks) {
    for (uint32_t o = from; o < to; ++o) {
        const float g = gain.at(o);
        for (uint32_t j = 0; j < channels; ++j) {
            const float s = tap.sample(o, j);
            out[size_t(o) * channels + j] = s * g;
            peaks.take(s, g);
        }
    }
}

// One channel in, the same channel out. Also serves any matching interleaved layout once the
// gain is flat, with samples in place of frames.
template <class Gain>
uint32_t mixMono(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    uint32_t o = from;
    for (; o + 4 <= to; o += 4) {
        const Float4 s = load4(in + o);
        const Float4 g = gain.at4(o);
        store4(out + o, s * g);
        peaks.take4(s, g);
    }
    return o;
}

// Interleaved stereo in, interleaved stereo out.
template <class Gain>
uint32_t mixStereo(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                   Peaks& peaks) {
    uint32_t o = from;
    for (; o + 4 <= to; o += 4) {
        const Float4 g = gain.at4(o);
        const Float4 g01 = __builtin_shufflevector(g, g, 0, 0, 1, 1);
        const Float4 g23 = __builtin_shufflevector(g, g, 2, 2, 3, 3);
        const Float4 s01 = load4(in + 2 * o);
        const Float4 s23 = load4(in + 2 * o + 4);
        store4(out + 2 * o, s01 * g01);
        store4(out + 2 * o + 4, s23 * g23);
        peaks.take4(s01, g01);
        peaks.take4(s23, g23);
    }
    return o;
}

// Interleaved stereo in, left channel out: the shape of each buffer of a non-interleaved output.
template <class Gain>
uint32_t mixLeft(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    uint32_t o = from;
    for (; o + 4 <= to; o += 4) {
        const Float4 s =
            __builtin_shufflevector(load4(in + 2 * o), load4(in + 2 * o + 4), 0, 2, 4, 6);
        const Float4 g = gain.at4(o);
        store4(out + o, s * g);
        peaks.take4(s, g);
    }
    return o;
}

// Interleaved stereo in, four channels out: channels 2 and 3 repeat the right channel.
template <class Gain>
uint32_t mixQuad(const float* in, float* out, uint32_t from, uint32_t to, const Gain& gain,
                 Peaks& peaks) {
    uint32_t o = from;
    for (; o + 4 <= to; o += 4) {
        const Float4 g = gain.at4(o);
        const Float4 s01 = load4(in + 2 * o);
        const Float4 s23 = load4(in + 2 * o + 4);
        const Float4 f0 = __builtin_shufflevector(s01, s01, 0, 1, 1, 1);
        const Float4 f1 = __builtin_shufflevector(s01, s01, 2, 3, 3, 3);
        const Float4 f2 = __builtin_shufflevector(s23, s23, 0, 1, 1, 1);
        const Float4 f3 = __builtin_shufflevector(s23, s23, 2, 3, 3, 3);
        const Float4 g0 = __builtin_shufflevector(g, g, 0, 0, 0, 0);
        const Float4 g1 = __builtin_shufflevector(g, g, 1, 1, 1, 1);
        const Float4 g2 = __builtin_shufflevector(g, g, 2, 2, 2, 2);
        const Float4 g3 = __builtin_shufflevector(g, g, 3, 3, 3, 3);
        store4(out + 4 * o, f0 * g0);
        store4(out + 4 * o + 4, f1 * g1);
        store4(out + 4 * o + 8, f2 * g2);
        store4(out + 4 * o + 12, f3 * g3);
        peaks.take4(f0, g0);
        peaks.take4(f1, g1);
        peaks.take4(f2, g2);
        peaks.take4(f3, g3);
    }
    return o;
}

// Two one-channel buffers in, interleaved stereo out.
template <class Gain>
uint32_t mixPair(const float* left, const float* right, float* out, uint32_t from, uint32_t to,
                 const Gain& gain, Peaks& peaks) {
    uint32_t o = from;
    for (; o + 4 <= to; o += 4) {
        const Float4 g = gain.at4(o);
        const Float4 l = load4(left + o);
        const Float4 r = load4(right + o);
        const Float4 gl = l * g;
        const Float4 gr = r * g;
        store4(out + 2 * o, __builtin_shufflevector(gl, gr, 0, 4, 1, 5));
        store4(out + 2 * o + 4, __builtin_shufflevector(gl, gr, 2, 6, 3, 7));
        peaks.take4(l, g);
        peaks.take4(r, g);
    }
    return o;
}

// Frames from .. to-1 of one output buffer. A kernel takes what it can in whole groups of four
// frames; the plain loop finishes the rest.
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

}  // namespace

void Takeover::render(const AudioBufferList* input, AudioBufferList* output) {
    callbacks = callbacks.load() + 1;

    const uint32_t inputBuffers = input ? input->mNumberBuffers : 0;
    const int64_t tapBuffers = tapBufs;
    const int64_t firstTap = std::max<int64_t>(int64_t(inputBuffers) - tapBuffers, 0);
    const float startGain = cur;
    const float targetGain = target;
    // Steps read once, so every output buffer gets the same ramp; a change lands next call.
    const bool rising = targetGain > startGain;
    const Ramp ramp{startGain, targetGain, rising ? stepUp.load() : stepDown.load(), rising};
    float lastGain = targetGain;
    Peaks peaks;

    const uint32_t outputBuffers = output ? output->mNumberBuffers : 0;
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
        mixFrames(tap, out, channels, settled, frames, Flat{targetGain}, peaks);
        if (frames > 0) lastGain = settled < frames ? targetGain : ramp.at(frames - 1);

        if (frames < outFrames) {
            std::memset(out + size_t(frames) * channels, 0,
                        size_t(outFrames - frames) * channels * kBytesPerSample);
        }
    }

    cur = lastGain;
    if (lowest > lastGain) lowest = lastGain;
    const float callPeakIn = peaks.inPeak();
    const float callPeakOut = peaks.outPeak();
    if (callPeakIn > peakIn) peakIn = callPeakIn;
    if (callPeakOut > peakOut) peakOut = callPeakOut;
}

#include "platform/audio/sim/SimCycle.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

int16_t toShort(float v) { return int16_t(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); }

void playTones(SimState& state) REQUIRES(state.mutex) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    const double rate = simCycleRate(state.defaultRate());
    for (SimProcess& p : state.processes) {
        const double step = std::fmod(TWO_PI * p.tone / rate, TWO_PI);
        // A phasor turned by the step each frame, in place of a sine per sample. It starts each
        // cycle from the phase itself, so rounding never builds up beyond one cycle.
        const double turnCos = std::cos(step);
        const double turnSin = std::sin(step);
        double c = std::cos(p.phase);
        double s = std::sin(p.phase);
        for (uint32_t f = 0; f < frames; ++f) {
            p.sound[f] = float(p.level * s);
            const double next = s * turnCos + c * turnSin;
            c = c * turnCos - s * turnSin;
            s = next;
        }
        p.phase = std::fmod(p.phase + double(frames) * step, TWO_PI);
        p.muted = false;
    }
}

// A tap is read while an aggregate device holding it runs.
void markReadTaps(SimState& state) REQUIRES(state.mutex) {
    for (SimAggregate& a : state.aggregates) a.active = a.hardwareRunning;
    for (const auto& proc : state.ioProcs)
        if (proc->running)
            if (SimAggregate* a = state.findAggregate(proc->device)) a->active = true;
    for (SimTap& t : state.taps) t.read = false;
    for (const SimAggregate& a : state.aggregates)
        if (a.active)
            for (const SimHeldTap& held : a.taps)
                if (SimTap* t = state.findTap(held.tap)) t->read = true;
}

// Each tap's mix of its processes; the processes it mutes are marked.
void mixTaps(SimState& state) REQUIRES(state.mutex) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    for (SimTap& t : state.taps) {
        std::fill(t.mix.begin(), t.mix.end(), 0.0f);
        const int mute = t.description.muteBehavior();
        const bool muting = mute == 1 || (mute == CATapMutedWhenTapped && t.read);
        for (AudioObjectID id : t.description.processes()) {
            SimProcess* p = state.findProcess(id);
            if (!p) continue;
            for (uint32_t f = 0; f < frames; ++f) t.mix[f] += p->sound[f];
            if (muting) p->muted = true;
        }
    }
}

// The processes nothing mutes, on every channel of the default device; that device, or null.
SimDevice* mixUntapped(SimState& state) REQUIRES(state.mutex) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    for (SimDevice& d : state.devices) std::fill(d.mix.begin(), d.mix.end(), 0.0f);
    SimDevice* heard = state.findDevice(state.defaultDevice);
    if (heard) {
        for (const SimProcess& p : state.processes) {
            if (p.muted) continue;
            for (uint32_t f = 0; f < frames; ++f)
                for (uint32_t c = 0; c < heard->channels; ++c)
                    heard->mix[f * heard->channels + c] += p.sound[f];
        }
    }
    return heard;
}

// The tap's processes, mixed to one channel, on every channel of the tap's format.
void fillTapInput(SimState& state, SimIOProc& proc) REQUIRES(state.mutex) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    AudioBufferList* list = proc.input->list();
    for (SimTapInput& in : proc.inputs) {
        const SimTap* tap = state.findTap(in.tap);
        const uint32_t channels = in.format.channels;
        const bool interleaved = in.format.interleaved;
        for (uint32_t f = 0; f < frames; ++f) {
            const float v = tap ? tap->mix[f] : 0.0f;
            for (uint32_t c = 0; c < channels; ++c) {
                const size_t at = interleaved ? size_t(f) * channels + c : size_t(c) * frames + f;
                if (in.format.isFloat)
                    in.floats[at] = v;
                else
                    in.shorts[at] = toShort(v);
            }
        }
        const uint32_t bytesPerSample = in.format.isFloat ? 4 : 2;
        unsigned char* base = in.format.isFloat
                                  ? reinterpret_cast<unsigned char*>(in.floats.data())
                                  : reinterpret_cast<unsigned char*>(in.shorts.data());
        if (interleaved) {
            list->mBuffers[in.firstBuffer] =
                AudioBuffer{channels, frames * channels * bytesPerSample, base};
        } else {
            for (uint32_t c = 0; c < channels; ++c)
                list->mBuffers[in.firstBuffer + c] = AudioBuffer{
                    1, frames * bytesPerSample, base + size_t(c) * frames * bytesPerSample};
        }
    }
}

// The IO block's output buffer list, pointed at its silenced samples.
void clearOutput(SimIOProc& proc) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    AudioBufferList* out = proc.output->list();
    std::fill(proc.out.begin(), proc.out.end(), 0.0f);
    if (proc.outInterleaved) {
        out->mBuffers[0] = AudioBuffer{proc.outChannels, uint32_t(proc.out.size() * sizeof(float)),
                                       proc.out.data()};
    } else {
        for (uint32_t c = 0; c < proc.outChannels; ++c)
            out->mBuffers[c] = AudioBuffer{1, uint32_t(frames * sizeof(float)),
                                           proc.out.data() + size_t(c) * frames};
    }
}

void mixInto(const SimIOProc& proc, SimDevice& device) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    const uint32_t channels = std::min(proc.outChannels, device.channels);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c) {
            const size_t at =
                proc.outInterleaved ? size_t(f) * proc.outChannels + c : size_t(c) * frames + f;
            device.mix[size_t(f) * device.channels + c] += proc.out[at];
        }
}

}  // namespace

SimCycle::SimCycle() : stereo_(size_t(SIM_CYCLE_FRAMES) * 2, 0.0f) {}

bool SimCycle::openWav(const std::string& path, uint32_t rate, std::string& error) {
    return wav_.open(path, rate, error);
}

void SimCycle::closeWav() { wav_.close(); }

void SimCycle::run(SimState& state) {
    playTones(state);
    markReadTaps(state);
    mixTaps(state);
    SimDevice* heard = mixUntapped(state);
    callIOProcs(state);
    listen(heard);
    ++count_;
}

// The running IO blocks, each into the device it plays on.
void SimCycle::callIOProcs(SimState& state) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    const uint64_t host = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    const AudioTimeStamp now{double(count_) * frames, host};
    const AudioTimeStamp outputTime{double(count_ + 1) * frames, host};
    for (auto& proc : state.ioProcs) {
        if (!proc->running) continue;
        fillTapInput(state, *proc);
        clearOutput(*proc);
        proc->block(&now, proc->input->list(), &now, proc->output->list(), &outputTime);
        const SimAggregate* a = state.findAggregate(proc->device);
        SimDevice* target = a ? state.findDeviceByUID(a->mainUID) : state.findDevice(proc->device);
        if (target) mixInto(*proc, *target);
    }
}

// What the default device played, as stereo for the listener.
void SimCycle::listen(const SimDevice* device) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    for (uint32_t f = 0; f < frames; ++f) {
        float left = 0.0f, right = 0.0f;
        if (device) {
            left = device->mix[f * device->channels];
            right = device->channels > 1 ? device->mix[f * device->channels + 1] : left;
        }
        stereo_[2 * f] = left;
        stereo_[2 * f + 1] = right;
    }
    wav_.append(stereo_.data(), frames);
}

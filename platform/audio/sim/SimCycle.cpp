// One IO cycle: every process plays its tone, taps take their mixes and mute what they tap, the
// running IO blocks are called, and the default device's result goes to the listener.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>

#include "platform/audio/sim/SimAudioSystem.h"

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

int16_t toShort(float v) { return int16_t(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); }

}  // namespace

void SimAudioSystem::runCycles(int count) {
    locked([&]() REQUIRES(mutex_) {
        played_.clear();
        played_.reserve(size_t(std::max(count, 0)) * SIM_CYCLE_FRAMES * 2);
        recording_ = true;
        for (int i = 0; i < count; ++i) runCycle();
        recording_ = false;
    });
}

void SimAudioSystem::runCycle() {
    playTones();
    markReadTaps();
    mixTaps();
    SimDevice* heard = mixUntapped();
    callIOProcs();
    listen(heard);
    ++cycles_;
}

void SimAudioSystem::playTones() {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    const double rate = simCycleRate(defaultRate());
    for (SimProcess& p : processes_) {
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
void SimAudioSystem::markReadTaps() {
    for (SimAggregate& a : aggregates_) a.active = a.hardwareRunning;
    for (const auto& proc : ioProcs_)
        if (proc->running)
            if (SimAggregate* a = findAggregate(proc->device)) a->active = true;
    for (SimTap& t : taps_) t.read = false;
    for (const SimAggregate& a : aggregates_)
        if (a.active)
            for (const SimHeldTap& held : a.taps)
                if (SimTap* t = findTap(held.tap)) t->read = true;
}

// Each tap's mix of its processes; the processes it mutes are marked.
void SimAudioSystem::mixTaps() {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    for (SimTap& t : taps_) {
        std::fill(t.mix.begin(), t.mix.end(), 0.0f);
        const int mute = t.description.muteBehavior();
        const bool muting = mute == 1 || (mute == CATapMutedWhenTapped && t.read);
        for (AudioObjectID id : t.description.processes()) {
            SimProcess* p = findProcess(id);
            if (!p) continue;
            for (uint32_t f = 0; f < frames; ++f) t.mix[f] += p->sound[f];
            if (muting) p->muted = true;
        }
    }
}

// The processes nothing mutes, on every channel of the default device; that device, or null.
SimDevice* SimAudioSystem::mixUntapped() {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    for (SimDevice& d : devices_) std::fill(d.mix.begin(), d.mix.end(), 0.0f);
    SimDevice* heard = findDevice(defaultDevice_);
    if (heard) {
        for (const SimProcess& p : processes_) {
            if (p.muted) continue;
            for (uint32_t f = 0; f < frames; ++f)
                for (uint32_t c = 0; c < heard->channels; ++c)
                    heard->mix[f * heard->channels + c] += p.sound[f];
        }
    }
    return heard;
}

// The running IO blocks, each into the device it plays on.
void SimAudioSystem::callIOProcs() {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    const uint64_t host = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    const AudioTimeStamp now{double(cycles_) * frames, host};
    const AudioTimeStamp outputTime{double(cycles_ + 1) * frames, host};
    for (auto& proc : ioProcs_) {
        if (!proc->running) continue;
        fillTapInput(*proc);
        AudioBufferList* out = proc->output->list();
        std::fill(proc->out.begin(), proc->out.end(), 0.0f);
        if (proc->outInterleaved) {
            out->mBuffers[0] = AudioBuffer{
                proc->outChannels, uint32_t(proc->out.size() * sizeof(float)), proc->out.data()};
        } else {
            for (uint32_t c = 0; c < proc->outChannels; ++c)
                out->mBuffers[c] = AudioBuffer{1, uint32_t(frames * sizeof(float)),
                                               proc->out.data() + size_t(c) * frames};
        }
        proc->block(&now, proc->input->list(), &now, out, &outputTime);
        const SimAggregate* a = findAggregate(proc->device);
        SimDevice* target = a ? findDeviceByUID(a->mainUID) : findDevice(proc->device);
        if (target) mixInto(*proc, *target);
    }
}

// What the default device played, as stereo for the listener: the WAV file and played().
void SimAudioSystem::listen(const SimDevice* heard) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    for (uint32_t f = 0; f < frames; ++f) {
        float left = 0.0f, right = 0.0f;
        if (heard) {
            left = heard->mix[f * heard->channels];
            right = heard->channels > 1 ? heard->mix[f * heard->channels + 1] : left;
        }
        stereo_[2 * f] = left;
        stereo_[2 * f + 1] = right;
    }
    wav_.append(stereo_.data(), frames);
    if (recording_) played_.insert(played_.end(), stereo_.begin(), stereo_.end());
}

// The tap's processes, mixed to one channel, on every channel of the tap's format.
void SimAudioSystem::fillTapInput(SimIOProc& proc) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    AudioBufferList* list = proc.input->list();
    for (SimTapInput& in : proc.inputs) {
        const SimTap* tap = findTap(in.tap);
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

void SimAudioSystem::mixInto(const SimIOProc& proc, SimDevice& device) {
    const uint32_t frames = SIM_CYCLE_FRAMES;
    const uint32_t channels = std::min(proc.outChannels, device.channels);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < channels; ++c) {
            const size_t at =
                proc.outInterleaved ? size_t(f) * proc.outChannels + c : size_t(c) * frames + f;
            device.mix[size_t(f) * device.channels + c] += proc.out[at];
        }
}

// Interleaved stereo frames handed from the capture stream's cycle to the playback stream's. One
// writer and one reader; neither allocates, locks or waits. The two cycles may run on different
// threads, so the indices publish the frames with release and acquire.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class FrameRing {
  public:
    static constexpr uint32_t CHANNELS = 2;

    // Room for at least `frames` frames, rounded up to a power of two. Allocates: make it outside
    // the cycles.
    explicit FrameRing(uint32_t frames) {
        uint32_t size = 1;
        while (size < frames) size <<= 1;
        samples_.assign(size_t(size) * CHANNELS, 0.0f);
        mask_ = size - 1;
    }

    uint32_t capacity() const { return mask_ + 1; }
    uint32_t available() const {
        return uint32_t(written_.load(std::memory_order_acquire) -
                        read_.load(std::memory_order_relaxed));
    }

    // Writer: appends up to `frames` frames; those that find no room are dropped. Returns how many
    // were kept.
    uint32_t write(const float* frames, uint32_t count) {
        const uint64_t w = written_.load(std::memory_order_relaxed);
        const uint64_t r = read_.load(std::memory_order_acquire);
        const uint32_t room = capacity() - uint32_t(w - r);
        const uint32_t n = std::min(count, room);
        for (uint32_t i = 0; i < n; ++i) {
            const size_t at = size_t((w + i) & mask_) * CHANNELS;
            samples_[at] = frames[size_t(i) * CHANNELS];
            samples_[at + 1] = frames[size_t(i) * CHANNELS + 1];
        }
        written_.store(w + n, std::memory_order_release);
        return n;
    }

    // Reader: takes up to `count` frames into out; returns how many there were.
    uint32_t read(float* out, uint32_t count) {
        const uint64_t r = read_.load(std::memory_order_relaxed);
        const uint64_t w = written_.load(std::memory_order_acquire);
        const uint32_t n = std::min(count, uint32_t(w - r));
        for (uint32_t i = 0; i < n; ++i) {
            const size_t at = size_t((r + i) & mask_) * CHANNELS;
            out[size_t(i) * CHANNELS] = samples_[at];
            out[size_t(i) * CHANNELS + 1] = samples_[at + 1];
        }
        read_.store(r + n, std::memory_order_release);
        return n;
    }

    // Reader: drops the oldest frames until at most `keep` remain.
    void trim(uint32_t keep) {
        const uint64_t r = read_.load(std::memory_order_relaxed);
        const uint64_t w = written_.load(std::memory_order_acquire);
        if (w - r > keep) read_.store(w - keep, std::memory_order_release);
    }

  private:
    std::vector<float> samples_;
    uint32_t mask_ = 0;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> read_{0};
};

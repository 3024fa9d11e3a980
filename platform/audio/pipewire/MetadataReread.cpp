#include "platform/audio/pipewire/MetadataReread.h"

#include <algorithm>

#include "platform/audio/pipewire/PipeWireSession.h"

namespace {

// How long after a client appears: it binds the metadata within its first round trips.
constexpr std::chrono::milliseconds AFTER_A_CLIENT{1000};
// At most one reading every so often, and how the wait grows while the default stays missing.
constexpr std::chrono::milliseconds AT_MOST_EVERY{2000};
constexpr std::chrono::milliseconds LONGEST_BACKOFF{32000};
// How soon to look again while writes of ours are not through.
constexpr std::chrono::milliseconds WHILE_WRITING{250};

}  // namespace

void MetadataReread::start() {
    backoff_ = AT_MOST_EVERY;
    timer_ = session_.addTimer(
        [](void* data, uint64_t) { static_cast<MetadataReread*>(data)->due(); }, this);
}

void MetadataReread::stop() {
    session_.removeTimer(timer_);
    timer_ = nullptr;
    armed_ = false;
}

void MetadataReread::soon() {
    if (!armed_) arm(AFTER_A_CLIENT);
}

void MetadataReread::check(bool defaultMissing) {
    if (!defaultMissing) {
        backoff_ = AT_MOST_EVERY;
        return;
    }
    if (armed_) return;
    arm(backoff_);
    backoff_ = std::min(backoff_ * 2, LONGEST_BACKOFF);
}

void MetadataReread::arm(std::chrono::milliseconds delay) {
    if (!timer_) return;
    const auto now = std::chrono::steady_clock::now();
    // A reading not yet made counts from now: one made already holds the next one back.
    const auto earliest =
        last_ == std::chrono::steady_clock::time_point{} ? now : last_ + AT_MOST_EVERY;
    const auto wait =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now), delay);
    armed_ = true;
    session_.tickOnceIn(timer_, wait);
}

void MetadataReread::due() {
    armed_ = false;
    if (!session_.rereadMetadata()) {
        arm(WHILE_WRITING);
        return;
    }
    last_ = std::chrono::steady_clock::now();
}

// Parked streams: a torn-down takeover's streams, kept a moment for the rebuild that follows.
#include "platform/audio/pipewire/PipeWireSession.h"

namespace {

// How long parked streams wait for a rebuild: one follows its teardown within milliseconds.
constexpr std::chrono::milliseconds PARKED_FOR{150};
// How long let-go streams keep passing their programs through: the session manager relinks a
// program within a few cycles of its target changing.
constexpr std::chrono::milliseconds DRAINED_AFTER{1000};

}  // namespace

void PipeWireSession::park(std::unique_ptr<TapStreams> parked, double rate) {
    flushParked();
    // The programs stay heard as the last IO block left them (at unity after a release) while the
    // streams wait.
    parked->passThrough();
    objects.parkedCapture = parked->captureNode();
    parked_ = Parked{std::move(parked), rate};
    std::lock_guard<std::mutex> wait(watcherMutex_);
    parkedUntil_ = std::chrono::steady_clock::now() + PARKED_FOR;
    watcherWake_.notify_all();
}

std::unique_ptr<TapStreams> PipeWireSession::adopt(const std::string& sinkName) {
    if (!parked_) return nullptr;
    // Streams made at another rate than the new sink's are adopted all the same: they run under
    // its driver, and their converters resample. Letting them go would put the programs back
    // on the new sink, heard there at full level until new streams took them over.
    if (!parked_->streams->ready()) {
        flushParked();
        return nullptr;
    }
    std::unique_ptr<TapStreams> adopted = std::move(parked_->streams);
    parked_.reset();
    objects.parkedCapture = 0;
    {
        std::lock_guard<std::mutex> wait(watcherMutex_);
        parkedUntil_.reset();
    }
    // Our playback stream goes to the new sink, and plays on the old one until it does.
    adopted->route.sinkName = sinkName;
    routePlayback(adopted.get());
    return adopted;
}

void PipeWireSession::flushParked() {
    if (parked_) {
        apply(objects.putBack(parked_->streams->captureNode()));
        drain(std::move(parked_->streams));
        parked_.reset();
        objects.parkedCapture = 0;
    }
    std::lock_guard<std::mutex> wait(watcherMutex_);
    parkedUntil_.reset();
}

void PipeWireSession::drain(std::unique_ptr<TapStreams> streams) {
    streams->passThrough();
    const auto until = std::chrono::steady_clock::now() + DRAINED_AFTER;
    draining_.push_back(Draining{std::move(streams), until});
    std::lock_guard<std::mutex> wait(watcherMutex_);
    if (!drainedAt_) drainedAt_ = until;
    watcherWake_.notify_all();
}

void PipeWireSession::dropDrained() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(draining_, [now](const Draining& entry) { return entry.until <= now; });
    std::lock_guard<std::mutex> wait(watcherMutex_);
    if (draining_.empty())
        drainedAt_.reset();
    else
        drainedAt_ = draining_.front().until;
}

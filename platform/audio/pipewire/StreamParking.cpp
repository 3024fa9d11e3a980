#include "platform/audio/pipewire/StreamParking.h"

#include "platform/audio/pipewire/PipeWireSession.h"

namespace {

// How long parked streams wait for a rebuild: one follows its teardown within milliseconds.
constexpr std::chrono::milliseconds PARKED_FOR{150};
// How long let-go streams keep passing their programs through: the session manager relinks a
// program within a few cycles of its target changing.
constexpr std::chrono::milliseconds DRAINED_AFTER{1000};

}  // namespace

void StreamParking::park(std::unique_ptr<TapStreams> parked, double rate) {
    flushParked();
    // The programs stay heard as the last IO block left them (at unity after a release) while the
    // streams wait.
    parked->passThrough();
    session_.objects.parkedCapture = parked->captureNode();
    parked_ = Parked{std::move(parked), rate};
    session_.watcher().parkedUntil(std::chrono::steady_clock::now() + PARKED_FOR);
}

std::unique_ptr<TapStreams> StreamParking::adopt(const std::string& sinkName) {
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
    session_.objects.parkedCapture = 0;
    session_.watcher().parkedUntil(std::nullopt);
    // Our playback stream goes to the new sink, and plays on the old one until it does.
    adopted->route.sinkName = sinkName;
    session_.router().route(adopted.get());
    return adopted;
}

void StreamParking::flushParked() {
    if (parked_) {
        session_.apply(session_.objects.putBack(parked_->streams->captureNode()));
        drain(std::move(parked_->streams));
        parked_.reset();
        session_.objects.parkedCapture = 0;
    }
    session_.watcher().parkedUntil(std::nullopt);
}

void StreamParking::drain(std::unique_ptr<TapStreams> streams) {
    streams->passThrough();
    const auto until = std::chrono::steady_clock::now() + DRAINED_AFTER;
    draining_.push_back(Draining{std::move(streams), until});
    session_.watcher().drainedAt(until, true);
}

void StreamParking::dropDrained() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(draining_, [now](const Draining& entry) { return entry.until <= now; });
    session_.watcher().drainedAt(draining_.empty() ? std::nullopt
                                                   : std::optional(draining_.front().until));
}

void StreamParking::collect(std::vector<TapStreams*>& all) const {
    if (parked_ && parked_->streams) all.push_back(parked_->streams.get());
    for (const Draining& entry : draining_) all.push_back(entry.streams.get());
}

void StreamParking::clear() {
    parked_.reset();
    draining_.clear();
    session_.objects.parkedCapture = 0;
}

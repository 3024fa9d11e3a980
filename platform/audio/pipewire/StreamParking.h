// A torn-down aggregate device's streams, kept a moment with the programs still in them: a
// rebuild that follows at once takes them over (adopt), so the programs are never heard directly
// in between. Otherwise the programs go back where they were at the deadline, and the streams
// pass them through until the session manager has linked them elsewhere (draining). Used with
// the loop locked.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pipewire/TapStreams.h"

class PipeWireSession;

class StreamParking {
  public:
    explicit StreamParking(PipeWireSession& session) : session_(session) {}

    void park(std::unique_ptr<TapStreams> streams, double rate);
    // The parked streams for a new aggregate device playing to the given sink, or null.
    std::unique_ptr<TapStreams> adopt(const std::string& sinkName);
    // Puts the parked streams' programs back and drains the streams.
    void flushParked();
    // Lets go of the drained streams whose time is up.
    void dropDrained();
    // Appends the parked and draining streams.
    void collect(std::vector<TapStreams*>& all) const;
    // Everything goes at once: the connection that carried it is gone.
    void clear();

  private:
    void drain(std::unique_ptr<TapStreams> streams);

    PipeWireSession& session_;
    struct Parked {
        std::unique_ptr<TapStreams> streams;
        double rate = 0.0;
    };
    std::optional<Parked> parked_;
    struct Draining {
        std::unique_ptr<TapStreams> streams;
        std::chrono::steady_clock::time_point until;
    };
    // Let-go streams still passing their programs through, oldest first.
    std::vector<Draining> draining_;
};

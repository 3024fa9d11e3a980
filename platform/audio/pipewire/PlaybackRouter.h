// Where our playback streams play. The session manager would move a playback stream to another
// sink by removing its link and making a new one, which runs some cycles later: the stream is
// heard nowhere in between. So we link our playback streams ourselves (the session manager leaves
// a stream alone that does not ask to be connected): links to a new sink are made while the old
// ones still play, and the old ones go once the new ones have carried a few cycles. Both sinks
// hear the stream in those cycles. Our links live on our connection and go with it, and nothing
// is written for the session manager to remember. Used with the loop locked.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pipewire/Graph.h"
#include "platform/audio/pipewire/TapStreams.h"

class PipeWireSession;
struct spa_source;
struct pw_core;
struct pw_registry;

class PlaybackRouter {
  public:
    explicit PlaybackRouter(PipeWireSession& session) : session_(session) {}

    // Starts the router's timer, or ends it with the loop.
    void start();
    void stop();
    // Links our playback streams, and `also`'s, to their sinks.
    void route(TapStreams* also = nullptr);
    // The second connection goes with the first.
    void disconnect();

  private:
    // What one stream's step says of the timer: set, or left as the other streams have it
    // (a layout waited for as long as it takes needs no timer).
    using Pending = std::optional<bool>;
    Pending routeOne(TapStreams& tapStreams, std::chrono::steady_clock::time_point now);
    // Our ports take the layout the sink needs before they are linked to it; ready when they
    // have it or are linked as they are.
    struct LayoutStep {
        bool ready = false;
        Pending pending;
    };
    LayoutStep awaitLayout(TapStreams& tapStreams, uint32_t playback, const GraphNode& sink,
                           std::chrono::steady_clock::time_point now);
    // Which of our output ports goes to which of the sink's inputs; none while either side's
    // ports are not announced.
    std::vector<std::pair<uint32_t, uint32_t>> portPairs(uint32_t playback, uint32_t sink) const;
    TapStreams::SinkLinks linkToSink(uint32_t playback, uint32_t sink,
                                     std::vector<std::pair<uint32_t, uint32_t>> ports);
    // Makes anew the links to the sink that do not run; how soon to look again, or none while
    // they all run.
    std::optional<std::chrono::milliseconds> heal(TapStreams& tapStreams,
                                                  std::chrono::steady_clock::time_point now);
    // Whether links other than those of node `apart` join the two nodes, so that one driver runs
    // both already.
    bool joinedWithout(uint32_t from, uint32_t to, uint32_t apart) const;
    // Asks a node of ours to make its output ports anew, carrying these channels; false when the
    // request could not be sent.
    bool setPortLayout(uint32_t node, const std::vector<std::string>& channels, double rate);

    PipeWireSession& session_;
    spa_source* timer_ = nullptr;
    bool timerOn_ = false;
    spa_source* healTimer_ = nullptr;  // once, when a link that does not run is due again
    // A second connection, for setPortLayout alone.
    pw_core* configCore_ = nullptr;
    pw_registry* configRegistry_ = nullptr;
};

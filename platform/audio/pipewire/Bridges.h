// Bridges: moving a playing stream without a gap. The session manager moves a stream by removing
// its link and making a new one, which takes a while to run (150 ms and more on a loaded
// machine); the stream is heard nowhere in between. So before a move into one of our capture
// nodes or out of one is written, links of our own carry the stream into the bridge stream of
// that capture node (see TapStreams). Once they run, the bridge is heard and the move is
// written; when the session manager's new link runs, ours go. Our links live on our connection
// and go with it: nothing is left behind if we die. Used with the loop locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "platform/audio/pipewire/StreamMoves.h"

class PipeWireSession;
class TapStreams;
struct pw_proxy;
struct spa_source;

class Bridges {
  public:
    explicit Bridges(PipeWireSession& session) : session_(session) {}

    // Starts the bridges' timer, or ends it with the loop.
    void start();
    void stop();
    // The capture node of ours a write to the stream's target takes it into or out of, or 0.
    uint32_t captureFor(uint32_t stream, const MetadataWrite& write) const;
    // Links the stream into the capture node's bridge and holds the writes until the links run;
    // false when no bridge could be made (the writes are then the caller's to send).
    bool open(uint32_t stream, uint32_t capture, std::vector<MetadataWrite> writes,
              std::optional<MetadataValue> targetBefore);
    // Moves each bridge on; called on every link change and every 10 ms while there are bridges.
    void advance();
    // Whether a bridge holds writes the server has not had yet, of any stream or of this one.
    bool holdsUnsentMoves() const;
    bool holdsUnsentMoves(uint32_t stream) const;
    // Waits until every move held back has been written, at most until the bridges' deadline.
    void sendHeldMoves();
    // A link the server removed: its id is handed out again at once, to the next new link.
    void linkRemoved(uint32_t id);
    // Every bridge goes at once, with the connection its links lived on.
    void clear();

  private:
    // A program's stream carried by links of ours into a capture node's bridge stream while
    // the session manager moves it into that capture node or out of it.
    struct Bridge {
        // Our links are made; the move waits until the bridge and our playback are heard.
        struct Linking {
            std::optional<uint32_t> heardBefore;   // the capture's bridgeCycles() once ours ran
            std::optional<uint32_t> playingSince;  // its cycles() once our playback's link ran
        };
        // The move is out; ours wait for the session manager's new link to carry the stream.
        struct Moved {
            std::optional<uint32_t> linkedSince;  // its capturedCycles() once the new link ran
        };
        enum class Stage { linking, moved };

        uint32_t stream = 0;  // the program's stream node
        uint32_t capture = 0;
        std::vector<std::pair<uint32_t, uint32_t>> ports;  // (output, input) of each of our links
        std::vector<pw_proxy*> links;
        std::vector<MetadataWrite> writes;  // the move, sent once our links run
        std::optional<MetadataValue> targetBefore;
        std::vector<uint32_t> replaced;  // the stream's links as the move went out
        bool into = true;                // into the capture node; else out of it
        bool intoSilence = false;        // into a capture node nothing else played into
        std::chrono::steady_clock::time_point deadline;
        std::variant<Linking, Moved> state;

        Stage stage() const { return Stage(state.index()); }
        bool moved() const { return stage() == Stage::moved; }
    };
    // Whether a link is one of the bridge's own.
    static bool ours(const Bridge& bridge, uint32_t outPort, uint32_t inPort);
    void advanceLinking(Bridge& bridge, TapStreams& capture,
                        std::chrono::steady_clock::time_point now);
    void advanceMoved(Bridge& bridge, TapStreams& capture,
                      std::chrono::steady_clock::time_point now);
    // Sends the bridge's writes that the copy of the metadata still holds.
    void sendWrites(const Bridge& bridge);
    void end(Bridge& bridge);
    // Tells each aggregate device's streams what the bridges into them need.
    void tellStreams();

    PipeWireSession& session_;
    std::vector<std::unique_ptr<Bridge>> bridges_;
    spa_source* timer_ = nullptr;
};

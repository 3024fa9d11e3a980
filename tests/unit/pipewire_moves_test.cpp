// Moving streams into our capture node and putting them back where they were.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include "platform/audio/pipewire/StreamMoves.h"

namespace {

class PipeWireMoves : public ::testing::Test {
  protected:
    Graph graph{1, [](int32_t) { return uint64_t(1); }};
    StreamMoves moves;

    const GraphNode& stream(uint32_t id, uint64_t serial, Props props = {}) {
        graph.putNode(id, serial, 0x1ff);
        props["media.class"] = "Stream/Output/Audio";
        graph.setNodeProps(id, props);
        return *graph.node(id);
    }
    void set(uint32_t subject, const char* key, std::optional<MetadataValue> value) {
        graph.setMetadata(subject, key, value ? &*value : nullptr);
    }
    // Writes them as the server would take them.
    void apply(const std::vector<MetadataWrite>& writes) {
        for (const MetadataWrite& w : writes) set(w.subject, w.key.c_str(), w.value);
    }
};

const MetadataValue HEADSET{"Spa:Id", "55"};
const MetadataValue OURS{"Spa:Id", "900"};

TEST_F(PipeWireMoves, AStreamSentToAHeadsetGoesBackToTheHeadset) {
    const GraphNode& s = stream(40, 400);
    set(40, TARGET_OBJECT, HEADSET);
    const auto move = moves.moveTo(graph, s, 900);
    EXPECT_EQ(move, (std::vector<MetadataWrite>{{40, TARGET_OBJECT, OURS}}));
    apply(move);
    EXPECT_TRUE(moves.moveTo(graph, s, 900).empty());  // already there

    EXPECT_EQ(moves.putBack(graph, 400),
              (std::vector<MetadataWrite>{{40, TARGET_OBJECT, HEADSET}}));
    EXPECT_FALSE(moves.isMoved(400));
}

TEST_F(PipeWireMoves, AStreamWithNoTargetLosesOursAndItsOldNodeTargetIsWrittenAgain) {
    const GraphNode& s = stream(40, 400);
    const MetadataValue oldNode{"Spa:Id", "31"};
    set(40, TARGET_NODE, oldNode);
    apply(moves.moveTo(graph, s, 900));
    EXPECT_EQ(moves.putBack(graph, 400),
              (std::vector<MetadataWrite>{{40, TARGET_OBJECT, std::nullopt},
                                          {40, TARGET_NODE, oldNode}}));

    const GraphNode& t = stream(41, 401);
    apply(moves.moveTo(graph, t, 900));
    EXPECT_EQ(moves.putBack(graph, 401),
              (std::vector<MetadataWrite>{{41, TARGET_OBJECT, std::nullopt}}));
}

TEST_F(PipeWireMoves, NothingIsWrittenOverSomeoneElsesChoiceOrOntoAnotherNode) {
    apply(moves.moveTo(graph, stream(40, 400), 900));
    apply(moves.moveTo(graph, stream(41, 401), 900));
    apply(moves.moveTo(graph, stream(42, 402), 900));

    set(40, TARGET_OBJECT, HEADSET);  // the user moved it while we held it
    graph.removeNode(41);             // the stream ended ...
    stream(41, 777);                  // ... and a new node got its id
    set(41, TARGET_OBJECT, OURS);
    graph.removeNode(42);

    EXPECT_TRUE(moves.putAllBack(graph).empty());
    EXPECT_TRUE(moves.moved().empty());
}

TEST_F(PipeWireMoves, ARebuildKeepsWhatTheStreamHadBeforeTheFirstMove) {
    const GraphNode& s = stream(40, 400);
    set(40, TARGET_OBJECT, HEADSET);
    apply(moves.moveTo(graph, s, 900));
    apply(moves.moveTo(graph, s, 901));
    EXPECT_EQ(moves.putBack(graph, 400),
              (std::vector<MetadataWrite>{{40, TARGET_OBJECT, HEADSET}}));
}

TEST_F(PipeWireMoves, StreamsThatMustNotReconnectAreNeverMoved) {
    EXPECT_TRUE(StreamMoves::canMove(stream(40, 400)));
    EXPECT_FALSE(StreamMoves::canMove(stream(41, 401, {{"node.dont-reconnect", "true"}})));
    EXPECT_TRUE(StreamMoves::canMove(stream(42, 402, {{"node.dont-reconnect", "false"}})));
}

}  // namespace

#endif

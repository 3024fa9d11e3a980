// Moving streams into our capture node and putting them back where they were.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include "pipewire_graph_fixture.h"

namespace {

constexpr int32_t OWN_PID = 1;

class PipeWireMoves : public GraphFixture<OWN_PID> {
  protected:
    StreamMoves moves;

    void SetUp() override {
        sink(31, 310, "speakers");
        sink(55, 550, "headset");
        capture(90, 900);
        capture(91, 901);
    }
};

const MetadataValue HEADSET{"Spa:Id", "550"};       // target.object: the headset's serial
const MetadataValue HEADSET_NODE{"Spa:Id", "55"};   // target.node: its id
const MetadataValue SPEAKERS_NODE{"Spa:Id", "31"};  // target.node: the speakers' id
const MetadataValue OURS{"Spa:Id", "900"};
const MetadataValue NONE{"Spa:Id", "-1"};

TEST_F(PipeWireMoves, AStreamSentToAHeadsetGoesBackToTheHeadset) {
    const GraphNode& s = stream(40, 400);
    set(40, TARGET_OBJECT, HEADSET);
    const auto move = moves.moveTo(graph, s, 900);
    // Beside ours, the target.node that restore-stream then notes is the headset, never ours.
    EXPECT_EQ(move, (std::vector<MetadataWrite>{{40, TARGET_OBJECT, OURS},
                                                {40, TARGET_NODE, HEADSET_NODE}}));
    apply(move);
    EXPECT_TRUE(moves.moveTo(graph, s, 900).empty());  // already there

    // The entry that rules is written last, so that it is the one noted.
    EXPECT_EQ(moves.putBack(graph, 400),
              (std::vector<MetadataWrite>{{40, TARGET_NODE, std::nullopt},
                                          {40, TARGET_OBJECT, HEADSET}}));
    EXPECT_FALSE(moves.isMoved(400));
}

TEST_F(PipeWireMoves, AStreamWithNoTargetLosesOursAndItsOldNodeTargetIsWrittenAgain) {
    const GraphNode& s = stream(40, 400);
    set(40, TARGET_NODE, SPEAKERS_NODE);
    const auto move = moves.moveTo(graph, s, 900);
    EXPECT_EQ(move, (std::vector<MetadataWrite>{{40, TARGET_OBJECT, OURS},
                                                {40, TARGET_NODE, SPEAKERS_NODE}}));
    apply(move);
    EXPECT_EQ(moves.putBack(graph, 400),
              (std::vector<MetadataWrite>{{40, TARGET_OBJECT, std::nullopt},
                                          {40, TARGET_NODE, SPEAKERS_NODE}}));

    // Nothing before: "-1" is noted while held, and both entries go at the end.
    const GraphNode& t = stream(41, 401);
    const auto other = moves.moveTo(graph, t, 900);
    EXPECT_EQ(other,
              (std::vector<MetadataWrite>{{41, TARGET_OBJECT, OURS}, {41, TARGET_NODE, NONE}}));
    apply(other);
    EXPECT_EQ(moves.putBack(graph, 401),
              (std::vector<MetadataWrite>{{41, TARGET_OBJECT, std::nullopt},
                                          {41, TARGET_NODE, std::nullopt}}));
}

// Entries that name a node that is gone, or a mullwick's, are no place to go back to.
TEST_F(PipeWireMoves, DeadOrMullwickTargetsAreNeverRecordedAsBefore) {
    struct Case {
        const char* name;
        std::optional<MetadataValue> object, node;
    };
    const Case cases[] = {
        {"object names a node that is gone", MetadataValue{"Spa:Id", "123456"}, std::nullopt},
        {"node names a node that is gone", std::nullopt, MetadataValue{"Spa:Id", "77"}},
        {"object names a gone node by name", MetadataValue{"", "mullwick-tap-dead"}, std::nullopt},
        {"object names our other capture", MetadataValue{"Spa:Id", "901"}, std::nullopt},
        {"node names our other capture", std::nullopt, MetadataValue{"Spa:Id", "91"}},
    };
    uint32_t id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GraphNode& s = stream(id, id * 10);
        set(id, TARGET_OBJECT, c.object);
        set(id, TARGET_NODE, c.node);
        const auto move = moves.moveTo(graph, s, 900);
        EXPECT_EQ(move,
                  (std::vector<MetadataWrite>{{id, TARGET_OBJECT, OURS}, {id, TARGET_NODE, NONE}}));
        apply(move);
        EXPECT_EQ(moves.putBack(graph, id * 10),
                  (std::vector<MetadataWrite>{{id, TARGET_OBJECT, std::nullopt},
                                              {id, TARGET_NODE, std::nullopt}}));
        ++id;
    }
    // "-1", as a PulseAudio move to the default writes it, is a choice and is kept.
    const GraphNode& s = stream(60, 600);
    set(60, TARGET_OBJECT, NONE);
    apply(moves.moveTo(graph, s, 900));
    EXPECT_EQ(
        moves.putBack(graph, 600),
        (std::vector<MetadataWrite>{{60, TARGET_NODE, std::nullopt}, {60, TARGET_OBJECT, NONE}}));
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
              (std::vector<MetadataWrite>{{40, TARGET_NODE, std::nullopt},
                                          {40, TARGET_OBJECT, HEADSET}}));
}

TEST_F(PipeWireMoves, OnlyAChosenDeviceOrALiveMullwickKeepsAMovedStream) {
    const GraphNode& s = stream(40, 400);
    apply(moves.moveTo(graph, s, 900));
    EXPECT_FALSE(moves.sentOnByChoice(graph, s));  // ours, but into our older capture below

    struct Case {
        const char* name;
        std::optional<MetadataValue> object;
        bool chosen;
    };
    capture(92, 902, 4242);  // another mullwick's, alive
    const Case cases[] = {
        {"to the headset", HEADSET, true},
        {"to the default", NONE, true},
        {"to another mullwick that holds it", MetadataValue{"Spa:Id", "902"}, true},
        {"let go by another mullwick", std::nullopt, false},
        {"to a node that is gone", MetadataValue{"Spa:Id", "123456"}, false},
        {"to our older capture", MetadataValue{"Spa:Id", "901"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set(40, TARGET_OBJECT, c.object);
        EXPECT_EQ(moves.sentOnByChoice(graph, s), c.chosen);
    }

    // Taken by another mullwick, let go and taken back: the headset it had first is still where
    // it goes back to.
    const GraphNode& t = stream(43, 430);
    set(43, TARGET_OBJECT, HEADSET);
    apply(moves.moveTo(graph, t, 900));
    set(43, TARGET_OBJECT, MetadataValue{"Spa:Id", "902"});
    set(43, TARGET_OBJECT, std::nullopt);
    apply(moves.moveTo(graph, t, 900));
    EXPECT_EQ(moves.putBack(graph, 430),
              (std::vector<MetadataWrite>{{43, TARGET_NODE, std::nullopt},
                                          {43, TARGET_OBJECT, HEADSET}}));
}

TEST_F(PipeWireMoves, StreamsThatMustNotReconnectAreNeverMoved) {
    EXPECT_TRUE(StreamMoves::canMove(stream(40, 400)));
    EXPECT_FALSE(StreamMoves::canMove(stream(41, 401, {{"node.dont-reconnect", "true"}})));
    EXPECT_TRUE(StreamMoves::canMove(stream(42, 402, {{"node.dont-reconnect", "false"}})));
}

TEST_F(PipeWireMoves, APulseAudioStreamIsMovedOnlyOnceItHasBeenAnswered) {
    EXPECT_TRUE(StreamMoves::isSettled(stream(40, 400)));  // a native stream
    EXPECT_FALSE(StreamMoves::isSettled(stream(41, 401, {{"client.api", "pipewire-pulse"}})));
    EXPECT_TRUE(StreamMoves::isSettled(
        stream(42, 402, {{"client.api", "pipewire-pulse"}, {"pulse.attr.tlength", "384000"}})));
}

}  // namespace

#endif

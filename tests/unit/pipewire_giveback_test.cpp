// What a guardian writes for a mullwick that ceased to run: rebuilt from the metadata, it sends
// each stream moved into that mullwick's nodes back where it was, and touches nothing else.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>

#include "pipewire_graph_fixture.h"
#include "platform/audio/pipewire/GiveBack.h"

namespace {

constexpr int32_t WATCHED_PID = 7;

// The guardian's graph: the watched mullwick's nodes are its own.
class PipeWireGiveBack : public GraphFixture<WATCHED_PID> {
  protected:
    StreamMoves moves;  // the watched mullwick's, made on the same graph
    std::set<std::string> ours;

    void SetUp() override {
        sink(31, 310, "speakers");
        sink(55, 550, "headset");
        capture(90, 900, WATCHED_PID);
        capture(91, 901, WATCHED_PID + 1);  // another mullwick's
        rememberOwnNodes(graph, ours);
    }
};

const MetadataValue HEADSET{"Spa:Id", "550"};
const MetadataValue HEADSET_NODE{"Spa:Id", "55"};

struct Case {
    const char* name;
    std::optional<MetadataValue> before;  // target.object before the move
    bool dies;                            // killed (its nodes gone) or stopped (they stay)
    std::optional<std::string> after;     // the device target.object names after, or none
};

TEST_F(PipeWireGiveBack, MovedStreamsGoBackWhereTheyWere) {
    const Case cases[] = {
        {"headset, stopped", HEADSET, false, "headset"},
        {"headset, killed", HEADSET, true, "headset"},
        {"no target, stopped", std::nullopt, false, std::nullopt},
        {"no target, killed", std::nullopt, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const GraphNode& s = stream(40, 400);
        set(40, TARGET_OBJECT, c.before);
        set(40, TARGET_NODE, std::nullopt);
        apply(moves.moveTo(graph, s, 900));
        if (c.dies) graph.removeNode(90);

        apply(giveBackWrites(graph, ours));
        const std::optional<MetadataValue> object = graph.metadata(40, TARGET_OBJECT);
        if (c.after) {
            ASSERT_TRUE(object.has_value());
            const GraphNode* device = graph.targetNode(TARGET_OBJECT, *object);
            ASSERT_NE(device, nullptr);
            EXPECT_EQ(*propText(device->props, "node.name"), *c.after);
            EXPECT_EQ(graph.metadata(40, TARGET_NODE), HEADSET_NODE);
        } else {
            EXPECT_EQ(object, std::nullopt);
            // A "-1" left behind would override a target the stream asked for itself.
            EXPECT_EQ(graph.metadata(40, TARGET_NODE), std::nullopt);
        }
        // Nothing is left to give back.
        EXPECT_TRUE(giveBackWrites(graph, ours).empty());
        graph.clear();
        moves = StreamMoves();
        ours.clear();
    }
}

// Killed after the server had the first entry of a move and before the second: the metadata says
// nothing of where the stream was, but the places written before the move do.
TEST_F(PipeWireGiveBack, ADeathBetweenTheEntriesOfAMoveGoesBackByThePlacesBefore) {
    const GraphNode& s = stream(40, 400);
    set(40, TARGET_OBJECT, HEADSET);
    std::vector<MetadataWrite> move = moves.moveTo(graph, s, 900);
    const std::map<uint64_t, uint64_t> places = moves.placesBefore(graph);
    EXPECT_EQ(places, (std::map<uint64_t, uint64_t>{{400, 550}}));
    ASSERT_EQ(move.front().key, TARGET_OBJECT);
    apply({move.front()});
    graph.removeNode(90);

    // From the metadata alone, nothing says it was on the headset.
    EXPECT_EQ(giveBackWrites(graph, ours).back().value, std::nullopt);
    apply(giveBackWrites(graph, ours, places));
    EXPECT_EQ(graph.metadata(40, TARGET_OBJECT), (MetadataValue{"", "headset"}));
    EXPECT_EQ(graph.metadata(40, TARGET_NODE), HEADSET_NODE);
    EXPECT_TRUE(giveBackWrites(graph, ours, places).empty());

    // One that followed the default goes back to following it, whatever "target.node" says.
    const GraphNode& other = stream(41, 410);
    apply(moves.moveTo(graph, other, 900));
    set(41, TARGET_NODE, HEADSET_NODE);
    apply(giveBackWrites(graph, ours, moves.placesBefore(graph)));
    EXPECT_EQ(graph.metadata(41, TARGET_OBJECT), std::nullopt);
    EXPECT_EQ(graph.metadata(41, TARGET_NODE), std::nullopt);
}

TEST_F(PipeWireGiveBack, StreamsOfAnotherMullwickOrSentOnSinceAreLeftAlone) {
    const GraphNode& held = stream(40, 400);
    apply(moves.moveTo(graph, held, 901));  // into the other mullwick's node
    const GraphNode& sentOn = stream(41, 410);
    apply(moves.moveTo(graph, sentOn, 900));
    set(41, TARGET_OBJECT, HEADSET);  // the user sent it to the headset since

    EXPECT_TRUE(giveBackWrites(graph, ours).empty());
}

}  // namespace

#endif

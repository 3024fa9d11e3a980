// A PipeWire graph built by hand, as seen by the mullwick with pid OwnPid: streams, sinks, capture
// nodes of mullwicks, and metadata written as the server would take it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pipewire_print.h"
#include "platform/audio/pipewire/StreamMoves.h"

template <int32_t OwnPid>
class GraphFixture : public ::testing::Test {
  protected:
    Graph graph{OwnPid, [](int32_t) { return uint64_t(1); }};

    const GraphNode& stream(uint32_t id, uint64_t serial, Props props = {}) {
        graph.putNode(id, serial, 0x1ff);
        props["media.class"] = "Stream/Output/Audio";
        graph.setNodeProps(id, props);
        return *graph.node(id);
    }
    void sink(uint32_t id, uint64_t serial, const std::string& name) {
        graph.putNode(id, serial, 0x1ff);
        graph.setNodeProps(id, {{"media.class", "Audio/Sink"}, {"node.name", name}});
    }
    // A capture node of a mullwick's: this one's, or another's, made on a connection whose pid
    // the server read from its socket.
    void capture(uint32_t id, uint64_t serial, int32_t pid = OwnPid) {
        const uint32_t connection = 1000 + id;
        graph.putClient(connection, {{"pipewire.sec.pid", std::to_string(pid)}});
        graph.putNode(id, serial, 0x1ff);
        graph.setNodeProps(id, {{"media.class", "Stream/Input/Audio"},
                                {"node.name", "mullwick-tap-" + std::to_string(id)},
                                {"node.link-group", "mullwick-" + std::to_string(id)},
                                {"client.id", std::to_string(connection)},
                                {"application.process.id", std::to_string(pid)}});
    }
    void set(uint32_t subject, const char* key, std::optional<MetadataValue> value) {
        graph.setMetadata(subject, key, value ? &*value : nullptr);
    }
    void apply(const std::vector<MetadataWrite>& writes) {
        for (const MetadataWrite& w : writes) set(w.subject, w.key.c_str(), w.value);
    }
};

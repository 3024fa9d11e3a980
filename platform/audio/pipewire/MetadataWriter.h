// Writes to the "default" metadata, where the session manager reads each stream's target, and
// keeps the guardian's page told which nodes are ours and where each moved stream was before,
// so that a guardian can give the streams back if we die. Used with the loop locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/audio/pipewire/StreamMoves.h"

class PipeWireSession;
struct pw_metadata;

class MetadataWriter {
  public:
    explicit MetadataWriter(PipeWireSession& session) : session_(session) {}

    // The "default" metadata as bound through the registry, and our permissions on it.
    void bind(pw_metadata* metadata, uint32_t id, uint32_t permissions);
    void unbind();
    // A global is announced again when our permissions on it change.
    void permissionsChanged(uint32_t id, uint32_t permissions);
    bool bound() const { return metadata_ != nullptr; }
    bool boundAs(uint32_t id) const { return metadata_ && id == id_; }
    uint32_t permissions() const { return permissions_; }
    // When the last write went to the server: it comes back as the session manager takes it.
    std::chrono::steady_clock::time_point lastSent() const { return lastSent_; }
    // Whether the "default" metadata lets us write.
    bool mayWrite() const;

    // Writes, the copy following at once so that later decisions see them. Writes that take a
    // playing stream into one of our capture nodes, or out of one, reach the server once a
    // bridge carries the stream (see Bridges.h).
    void apply(const std::vector<MetadataWrite>& writes);
    // One write, to the server alone.
    void send(const MetadataWrite& write);
    // Tells the guardian's page where each moved stream was before. Streams put back are
    // forgotten only with `forget`, and then not while a bridge still holds their writes.
    void publishPlaces(bool forget);
    // Tells the guardian's page which nodes are ours now, when that changed.
    void publishOwnNodes();

  private:
    PipeWireSession& session_;
    pw_metadata* metadata_ = nullptr;
    uint32_t id_ = 0;
    uint32_t permissions_ = 0;
    std::chrono::steady_clock::time_point lastSent_{};
    // As the guardian's page has them now.
    std::vector<uint64_t> publishedOwnNodes_;
    std::map<uint64_t, uint64_t> publishedPlaces_;
};

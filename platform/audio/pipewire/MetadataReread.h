// When the "default" metadata is read afresh. The server (0.3.65) sends the changes of a metadata
// that come while another client binds it to that client alone, so our copy can miss one, a new
// default output among them. Binding it again brings every entry as it stands. That is done a
// second after a client appears (a client that binds the metadata does so as it starts, and as
// the session manager starts every client binds it anew) and, backing off, while our copy names
// no default output though there are sinks; at most once every 2 seconds, and never while writes
// of ours are not through. Entries removed while we could not hear it stay in our copy until they
// change again. Used with the loop locked.
#pragma once

#include <chrono>

class PipeWireSession;
struct spa_source;

class MetadataReread {
  public:
    explicit MetadataReread(PipeWireSession& session) : session_(session) {}

    // Makes the timer, or ends it with the loop.
    void start();
    void stop();
    // A client appeared, or the metadata was bound.
    void soon();
    // After each change of our copy of the graph: whether it lacks a default output that the
    // sinks there are would give it.
    void check(bool defaultMissing);

  private:
    void arm(std::chrono::milliseconds delay);
    void due();

    PipeWireSession& session_;
    spa_source* timer_ = nullptr;
    bool armed_ = false;
    std::chrono::steady_clock::time_point last_{};
    std::chrono::milliseconds backoff_;
};

// The sinks a test plays to: the two the private session has, and null sinks a test makes as a
// device plugged in; which one is the default.
#pragma once

#include <string>

// The session's own sinks; sink A is the default unless a test says otherwise.
inline constexpr const char* SINK_A = "mullwick-sink-a";
inline constexpr const char* SINK_B = "mullwick-sink-b";

// A null sink as pipewire-pulse makes one, "mullwick-sink-<kind>": on a driver of its own, at the
// given rate, with the given channels (PulseAudio's names, comma-separated). Unloaded when it
// goes, or before, as a headset unplugged.
class NullSink {
  public:
    NullSink(const std::string& kind, int rate, const std::string& channelMap, unsigned channels);
    ~NullSink() { unload(); }
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;
    // Whether the sink was made and its node is there.
    bool made() const;
    void unload();
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::string module_;
};

// Makes the sink the default and waits until the session manager says so.
bool setDefaultSink(const std::string& name);

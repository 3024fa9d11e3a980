// One IO cycle of SIM_CYCLE_FRAMES frames: every process plays its tone, taps take their mixes and
// mute what they tap, the running IO blocks are called, and what the default device plays goes
// to the listener (the WAV file and heard()). The buffers it uses are sized when their objects
// are made, so a cycle allocates nothing. Its owner keeps it under the state's mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/sim/SimState.h"
#include "platform/audio/sim/SimWav.h"

class SimCycle {
  public:
    SimCycle();

    // Writes every cycle from now on to a WAV file at path. On failure returns false and sets
    // error.
    bool openWav(const std::string& path, uint32_t rate, std::string& error);
    void closeWav();

    // Plays one cycle. IO blocks run inside it, so they must not call back into the system.
    void run(SimState& state) REQUIRES(state.mutex);
    // Interleaved stereo frames the default device played in the last cycle (a mono device
    // duplicated, channels past the second dropped; silence while there is none).
    const std::vector<float>& heard() const { return stereo_; }
    uint64_t count() const { return count_; }

  private:
    void callIOProcs(SimState& state) REQUIRES(state.mutex);
    void listen(const SimDevice* device);

    uint64_t count_ = 0;
    std::vector<float> stereo_;
    SimWav wav_;
};

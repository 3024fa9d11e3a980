// The world's statements taking effect: the initial ones when the world is built, the timed ones
// (`at SECONDS ...`) as the world clock reaches them. A timed statement that names something not
// there is traced as ignored; one that changes the default device or the process list tells the
// listeners. Its owner keeps it under the state's mutex, as every call here needs that mutex.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/audio/sim/SimState.h"
#include "platform/audio/sim/SimWorld.h"

class SimTimeline {
  public:
    // Applies the world's initial statements and keeps its timed ones for later. With no default
    // device named, the first device is the default.
    void begin(SimState& state, SimWorld world) REQUIRES(state.mutex);
    // Moves the clock forward by seconds (not back) and applies the statements that fall due.
    void advance(SimState& state, double seconds) REQUIRES(state.mutex);
    // Moves the clock to `seconds` unless it is past them, and applies the statements due.
    void catchUp(SimState& state, double seconds) REQUIRES(state.mutex);
    double now() const { return now_; }

  private:
    void applyDue(SimState& state) REQUIRES(state.mutex);

    std::vector<SimTimedStatement> timed_;
    size_t next_ = 0;
    double now_ = 0.0;
};

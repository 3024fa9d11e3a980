// A simulated audio system built from world text, in use for the length of a test, with its trace
// in a file of its own.
#pragma once

#include <string>

#include "harness/Trace.h"
#include "platform/audio/sim/SimAudioSystem.h"

class SimWorldCase {
  public:
    explicit SimWorldCase(const std::string& world);
    ~SimWorldCase();
    SimWorldCase(const SimWorldCase&) = delete;
    SimWorldCase& operator=(const SimWorldCase&) = delete;

    SimAudioSystem& sim() { return *sim_; }
    Trace trace() const;

  private:
    std::string tracePath_;
    SimAudioSystem* sim_;
};

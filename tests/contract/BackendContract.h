// What every audio backend must answer alike, run unchanged against each of them: the simulator
// in the unit tests, PipeWire in the tests against a private session. Each backend's tests hand
// the suite a world: the backend in use, one program playing a tone on the default output
// device, and a second device to make the default.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "platform/audio/AudioHardware.h"

class ContractWorld {
  public:
    virtual ~ContractWorld() = default;
    // The process object of the program playing its tone.
    virtual AudioObjectID program() = 0;
    // Lets the audio system play for a moment: a simulator plays cycles, a real system runs by
    // itself meanwhile.
    virtual void play() = 0;
    // The RMS level the default output device plays now.
    virtual double heard() = 0;
    // The level heard while the program plays directly.
    virtual double toneLevel() const = 0;
    // Makes the other device the default output.
    virtual void changeDefault() = 0;
};

struct ContractBackend {
    const char* name;
    std::function<std::unique_ptr<ContractWorld>()> make;  // null: this backend cannot run here
};

// Cases print as their names, so test listings stay readable.
inline void PrintTo(const ContractBackend& b, std::ostream* os) { *os << b.name; }

class BackendContract : public testing::TestWithParam<ContractBackend> {
  protected:
    void SetUp() override;
    void TearDown() override { world.reset(); }
    std::unique_ptr<ContractWorld> world;
};

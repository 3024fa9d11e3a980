// The fixture of the tests against the private session: skipped without one, and sink A is the
// default again after each, as the next test expects.
//
// The kit beside it, one concern a file:
//   Session              whether a private session runs, and one of a test's own
//   Processes            children, commands and their output, polling until a condition holds
//   Sinks                the session's sinks, null sinks made as devices, the default
//   Players              fake meeting programs playing tones
//   Levels               what reaches a sink: levels, recordings, gaps
//   Graph                nodes, and where a stream is linked
//   Metadata             the targets in the "default" metadata and WirePlumber's saved state
//   MullwickOnPipeWire   the real mullwick started on the session, holding, ducking
#pragma once

#include <gtest/gtest.h>

#include "Session.h"
#include "Sinks.h"

class PipeWireTest : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PIPEWIRE_SESSION(); }
    void TearDown() override {
        if (haveSession()) setDefaultSink(SINK_A);
    }
};
template <typename Param>
class PipeWireTestWithParam : public PipeWireTest, public ::testing::WithParamInterface<Param> {};

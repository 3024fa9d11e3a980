// The real mullwick on the private session, driven as a controlling application drives it:
// started, holding a program, ducked, asked for its status.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Players.h"
#include "Sinks.h"
#include "harness/Mullwick.h"

// mullwick on PipeWire with these arguments, once it has said "ready".
std::unique_ptr<Mullwick> startMullwick(std::vector<std::string> arguments = {});

// Sends "hold", waits for "holding <names>", then for `program` (the first name, when not given)
// to be linked into mullwick's capture alone.
::testing::AssertionResult holds(Mullwick& mullwick, const std::string& names,
                                 const std::string& program = "");

// Sends "duck 0.25", lets the fall run its second, then measures the sink until it hears a
// quarter of `full` (within 5 % of full) or the deadline passes; the last level measured.
double duckAndSettle(Mullwick& mullwick, double full = TONE_RMS, const char* sink = SINK_A);

// Sends "status" and returns the status line, past the notices before it; empty when none came.
std::string statusOf(Mullwick& mullwick);

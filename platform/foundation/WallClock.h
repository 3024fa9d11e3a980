// Wall-clock time, read through one place so that tests can move it.
#pragma once

#include <chrono>
#include <functional>

using WallTime = std::chrono::system_clock::time_point;

WallTime wallNow();
// A time before any real time.
constexpr WallTime distantPast() { return WallTime::min(); }
WallTime addingSeconds(WallTime t, double seconds);

// Replaces the clock (null restores the system clock). For tests.
void setWallClockForTesting(std::function<WallTime()> clock);

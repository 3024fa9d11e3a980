// Wall-clock time. Whoever needs time moved by hand takes a clock function instead of calling
// wallNow (the hold controller does).
#pragma once

#include <chrono>

using WallTime = std::chrono::system_clock::time_point;

WallTime wallNow();
// A time before any real time.
constexpr WallTime distantPast() { return WallTime::min(); }
WallTime addingSeconds(WallTime t, double seconds);

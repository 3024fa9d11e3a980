#include "platform/foundation/WallClock.h"

namespace {

std::function<WallTime()>& testClock() {
    static std::function<WallTime()> clock;
    return clock;
}

}  // namespace

WallTime wallNow() {
    const auto& clock = testClock();
    return clock ? clock() : std::chrono::system_clock::now();
}

WallTime addingSeconds(WallTime t, double seconds) {
    return t +
           std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

void setWallClockForTesting(std::function<WallTime()> clock) { testClock() = std::move(clock); }

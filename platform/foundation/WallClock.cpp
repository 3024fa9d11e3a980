#include "platform/foundation/WallClock.h"

WallTime wallNow() { return std::chrono::system_clock::now(); }

WallTime addingSeconds(WallTime t, double seconds) {
    return t +
           std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

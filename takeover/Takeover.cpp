#include "takeover/Takeover.h"

#include <algorithm>
#include <cmath>

Takeover::Takeover()
    : queue(std::make_unique<DispatchQueue>("mullwick.io", QualityOfService::userInteractive)) {}

void Takeover::fade(float level) {
    float v = std::isnan(level) ? 1.0f : std::min(level, 1.0f);
    // <= also turns -0 into 0, which the status line would print as "-0.00".
    if (v <= 0.0f) v = 0.0f;
    if (v < 1.0f) lastLevel.store(v);
    const float distance = std::max(1.0f - lastLevel.load(), 0.05f);
    const float rate = sampleRate.load();
    stepDown.store(distance / rate);
    stepUp.store(distance / (rate * 1.5f));
    target.store(v);
}

void Takeover::riseToFull() {
    // No order between the two is relied on: a cycle that sees the new target with the old step
    // merely rises at the slow slope for that cycle.
    stepUp.store(step.load());
    target.store(1.0f);
}

void Takeover::settleAtFull() { cur.store(1.0f); }

void Takeover::restartMeters() {
    peakIn.store(0.0f);
    peakOut.store(0.0f);
    lowest.store(cur.load());
}

#include "takeover/Takeover.h"

#include <algorithm>
#include <cmath>

Takeover::Takeover()
    : queue(std::make_unique<DispatchQueue>("mullwick.io", QualityOfService::userInteractive)) {}

void Takeover::fade(float level) {
    float v = std::isnan(level) ? 1.0f : std::min(level, 1.0f);
    // <= also turns -0 into 0, which the status line would print as "-0.00".
    if (v <= 0.0f) v = 0.0f;
    if (v < 1.0f) lastLevel = v;
    const float distance = std::max(1.0f - lastLevel.load(), 0.05f);
    const float rate = sampleRate;
    stepDown = distance / rate;
    stepUp = distance / (rate * 1.5f);
    target = v;
}

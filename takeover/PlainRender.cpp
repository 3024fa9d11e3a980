#include "takeover/PlainRender.h"

namespace rendering {

void mixPlain(const Tap& tap, float* out, uint32_t channels, uint32_t from, uint32_t to,
              const Ramp& ramp, Peaks& meters) {
    // A copy, so the peaks stay in registers where the output stores could otherwise alias them.
    Peaks peaks = meters;
    for (uint32_t o = from; o < to; ++o) {
        const float g = ramp.at(o);
        for (uint32_t j = 0; j < channels; ++j) {
            const float s = tap.sample(o, j);
            out[size_t(o) * channels + j] = s * g;
            peaks.take(s, g);
        }
    }
    meters = peaks;
}

void renderPlain(Takeover& t, const AudioBufferList* input, AudioBufferList* output) {
    renderCycle(t, input, output,
                [](const Tap& tap, float* out, uint32_t channels, uint32_t frames, const Ramp& ramp,
                   Peaks& peaks) { mixPlain(tap, out, channels, 0, frames, ramp, peaks); });
}

}  // namespace rendering

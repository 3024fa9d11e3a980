#include "control/Guardian.h"

#include "control/Commands.h"
#include "control/Hold.h"
#include "control/State.h"
#include "platform/audio/AudioBackend.h"
#include "platform/foundation/Guardian.h"

namespace {

// How often the control queue looks whether the guardian acted: a hung control queue looks late,
// but answers nothing in the meantime either.
constexpr double LOOK_SECONDS = 0.05;

uint32_t seenGiveBacks = 0;  // on the control queue

}  // namespace

void startGuarding() {
    if (!audioWantsGuardian() || !startGuardian()) return;
    static DispatchTimer timer(*control, LOOK_SECONDS, LOOK_SECONDS, noticeGiveBack);
    timer.resume();
}

void noticeGiveBack() {
    const uint32_t now = guardianGaveBack();
    if (now == seenGiveBacks) return;
    seenGiveBacks = now;
    // An ending or a stop under way gives back by itself; what the guardian wrote already is
    // simply not found again.
    if (quitting || suspended) return;
    const float level = take->target.load();
    // The streams were put back by the guardian: a stopping takeover finds none of its entries
    // and writes nothing.
    letGo();
    if (!wanted) return;
    take->cur = 1.0f;
    take->fade(level);
    bring("hold");
}

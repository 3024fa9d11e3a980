#include "control/Guardian.h"

#include "platform/audio/AudioBackend.h"
#include "platform/foundation/Guardian.h"

namespace {

// How often the control queue tells the guardian it runs and looks whether the guardian acted: a
// hung control queue looks late, but answers nothing in the meantime either.
constexpr double LOOK_SECONDS = 0.05;

}  // namespace

void startGuarding(HoldController& controller, DispatchQueue& control) {
    if (!audioWantsGuardian() || !startGuardian()) return;
    static DispatchTimer timer(control, LOOK_SECONDS, LOOK_SECONDS, [&controller] {
        guardianControlBeat();
        controller.noticeGiveBack();
    });
    timer.resume();
}

void HoldController::noticeGiveBack() {
    const uint32_t now = guardianGaveBack();
    if (now == seenGiveBacks_) return;
    seenGiveBacks_ = now;
    // An ending or a stop under way gives back by itself; what the guardian wrote already is
    // simply not found again.
    if (quitting || suspended) return;
    const float level = take->target.load();
    // The streams were put back by the guardian: a stopping takeover finds none of its entries
    // and writes nothing.
    letGo();
    if (!wanted) return;
    take->settleAtFull();
    take->fade(level);
    bring(Reason::hold);
}

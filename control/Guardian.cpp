#include "control/Guardian.h"

#include "platform/audio/AudioBackend.h"
#include "platform/foundation/Guardian.h"
#include "platform/foundation/Log.h"

void startGuarding(HoldController& controller, DispatchQueue& control) {
    if (!audioWantsGuardian()) return;
    // The answer comes from the control queue itself: a hung queue answers nothing.
    const bool started = startGuardian([&controller, &control] {
        control.async([&controller] {
            guardianControlBeat();
            controller.noticeGiveBack();
        });
    });
    if (!started)
        logLine(
            "no guardian could start: nothing gives the programs back if mullwick is "
            "stopped or killed");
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
    // The give-back may have ended our connection to the audio system: a build on what we knew
    // before it would fail, and the back-off would keep the programs unheld for seconds.
    audioCatchUp();
    bring(Reason::hold);
}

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

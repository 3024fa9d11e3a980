// Ending the process in order, and stepping aside while it is stopped. Everything here runs on
// the control queue, after the commands handed to it before, so it never overlaps a start or stop
// of the takeover.
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "control/HoldController.h"
#include "platform/foundation/Process.h"

namespace {

// The release delay: the fast ramp to full gain has ended by then.
constexpr double RELEASE_DELAY = 0.08;
// How long the programs need, once given back, to play directly again. Until then the audio
// system may still carry them through what the takeover leaves behind (on PipeWire, our streams
// pass them through while the session manager relinks them), so ending the process sooner would
// cut them off for a moment.
constexpr double HANDBACK_SECONDS = 0.35;

}  // namespace

// Ramps a running takeover to full gain, stops it after the release delay (saying "released" when
// `announce`), then runs `then` once the programs play directly. With nothing running, `then` runs
// at once. A release follow-up may stop the takeover first; the programs get their time all the
// same.
void HoldController::handBack(bool announce, std::function<void()> then) {
    if (!take->active()) {
        held.clear();
        then();
        return;
    }
    take->riseToFull();
    control->after(RELEASE_DELAY, [this, announce, then = std::move(then)] {
        if (take->active()) {
            take->stop();
            held.clear();
            if (announce) say("released");
        }
        control->after(HANDBACK_SECONDS, then);
    });
}

void HoldController::quit() {
    if (quitting) return;
    quitting = true;
    wanted = false;
    handBack(false, [] { exitProcess(0); });
}

void HoldController::suspend() {
    if (quitting || suspended) return;
    suspended = true;
    resumeLevel = take->target.load();
    handBack(true, [this] {
        if (quitting) return;
        stopped = true;
        // The whole process stops here; SIGCONT lets it go on, and its notice comes after this.
        kill(getpid(), SIGSTOP);
    });
}

void HoldController::resumeAfterStop() {
    if (!stopped || quitting) return;
    stopped = false;
    suspended = false;
    take->settleAtFull();
    take->fade(resumeLevel);
    if (wanted && !take->active()) bring(Reason::hold);
}

void HoldController::onSignal(int signal) {
    switch (signal) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
            control->async([this] { quit(); });
            break;
        case SIGTSTP:
            control->async([this] { suspend(); });
            break;
        case SIGCONT:
            control->async([this] { resumeAfterStop(); });
            break;
        default:
            break;
    }
}

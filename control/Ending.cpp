#include "control/Ending.h"

#include <signal.h>
#include <unistd.h>

#include <functional>

#include "control/Commands.h"
#include "control/Hold.h"
#include "control/State.h"
#include "platform/foundation/Process.h"

namespace {

// The release delay: the fast ramp to full gain has ended by then.
constexpr double RELEASE_DELAY = 0.08;
// How long the programs need, once given back, to play directly again. Until then the audio
// system may still carry them through what the takeover leaves behind (on PipeWire, our streams
// pass them through while the session manager relinks them), so ending the process sooner would
// cut them off for a moment.
constexpr double HANDBACK_SECONDS = 0.35;

// Ramps a running takeover to full gain, stops it after the release delay (saying "released" when
// `announce`), then runs `then` once the programs play directly. With nothing running, `then` runs
// at once. A release follow-up may stop the takeover first; the programs get their time all the
// same.
void handBack(bool announce, std::function<void()> then) {
    if (!take->active()) {
        held.clear();
        then();
        return;
    }
    take->riseToFull();
    control->after(RELEASE_DELAY, [announce, then = std::move(then)] {
        if (take->active()) {
            take->stop();
            held.clear();
            if (announce) say("released");
        }
        control->after(HANDBACK_SECONDS, then);
    });
}

}  // namespace

void quit() {
    if (quitting) return;
    quitting = true;
    wanted = false;
    handBack(false, [] { exitProcess(0); });
}

void suspend() {
    if (quitting || suspended) return;
    suspended = true;
    resumeLevel = take->target.load();
    handBack(true, [] {
        if (quitting) return;
        stopped = true;
        // The whole process stops here; SIGCONT lets it go on, and its notice comes after this.
        kill(getpid(), SIGSTOP);
    });
}

void resumeAfterStop() {
    if (!stopped || quitting) return;
    stopped = false;
    suspended = false;
    take->settleAtFull();
    take->fade(resumeLevel);
    if (wanted && !take->active()) bring("hold");
}

void onSignal(int signal) {
    switch (signal) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
            control->async(quit);
            break;
        case SIGTSTP:
            control->async(suspend);
            break;
        case SIGCONT:
            control->async(resumeAfterStop);
            break;
        default:
            break;
    }
}

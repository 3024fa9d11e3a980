// The hold controller (HoldController.h): from the client's commands, the wish to hold and the
// meeting programs running now to the state of the takeover; ending the process in order, and
// stepping aside while it is stopped. Everything here runs on the control queue, after the work
// handed to it before, so it never overlaps a start or stop of the takeover.
#include "control/HoldController.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "coreaudio/Properties.h"
#include "platform/audio/AudioBackend.h"
#include "platform/foundation/Guardian.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"

namespace {

// The release delay: the fast ramp to full gain has ended by then.
constexpr double RELEASE_DELAY = 0.08;
// How long the programs need, once given back, to play directly again. Until then the audio
// system may still carry them through what the takeover leaves behind (on PipeWire, our streams
// pass them through while the session manager relinks them), so ending the process sooner would
// cut them off for a moment.
constexpr double HANDBACK_SECONDS = 0.35;
// How long a burst of default-output notices has to settle before the output is looked at.
constexpr double OUTPUT_SETTLE_SECONDS = 0.4;
// The longest wait between tries of a build that keeps failing.
constexpr double LONGEST_BACK_OFF = 60.0;

// What the status code at the end of a "cannot" reason says, for the line on standard error.
struct CodeMeaning {
    const char* code;
    const char* meaning;
};
constexpr CodeMeaning MEANINGS[] = {
    {"'stop'",
     "the audio system is not ready: no session manager (WirePlumber) runs, or mullwick's "
     "streams did not appear within 2 s"},
    {"'what'", "the audio system could not make mullwick's streams"},
    {"'!dev'", "the output device went away during the build"},
    {"'!obj'", "a part of the takeover went away during the build"},
    {"'nope'", "the audio system refused a step out of order"},
};

std::string meaningOf(const std::string& reason) {
    for (const CodeMeaning& m : MEANINGS) {
        const std::string code = m.code;
        if (reason.size() >= code.size() &&
            reason.compare(reason.size() - code.size(), code.size(), code) == 0)
            return std::string(" (") + m.meaning + ")";
    }
    return {};
}

std::string identities(const std::vector<Proc>& procs) {
    std::string text;
    for (const Proc& p : procs) text += (text.empty() ? "" : "; ") + programIdentity(p);
    return text;
}

// 2, 4, 8 ... seconds after the nth failure in a row, a minute at most.
double backOff(int64_t failures) { return std::min(std::exp2(double(failures)), LONGEST_BACK_OFF); }

}  // namespace

HoldController::HoldController(HoldContext context)
    : take(context.take),
      control(context.control),
      filter_(std::move(context.filter)),
      replies_(std::move(context.replies)),
      clock_(std::move(context.clock)),
      end_(std::move(context.end)) {}

// --- Replies ---

void HoldController::say(const std::string& line) {
    const std::string safe = oneLine(line);
    // Exactly as large as the line: a backlog of replies takes the memory its bound says.
    std::string text;
    text.reserve(safe.size() + 1);
    text += safe;
    text += '\n';
    replies_(std::move(text));
}

std::string HoldController::outputName() const {
    const AudioObjectID device =
        getValue<AudioObjectID>(sys, kAudioHardwarePropertyDefaultOutputDevice, 0).value_or(0);
    return getString(device, kAudioObjectPropertyName).value_or("?");
}

std::string HoldController::statusLine() {
    std::string state;
    if (take.active())
        state = "holding " + std::to_string(held_.size());
    else if (wanted_)
        state = "waiting";
    else
        state = "idle";
    const std::string device = outputName();
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  ", gain %.2f (wanted %.2f), lowest %.2f, peak in %.4f, peak out %.4f, output ",
                  double(take.cur.load()), double(take.target.load()), double(take.lowest.load()),
                  double(take.peakIn.load()), double(take.peakOut.load()));
    take.restartMeters();
    return "status " + state + numbers + device;
}

// --- Commands ---

bool HoldController::takesCommand() {
    if (quitting_) return false;
    noticeGiveBack();
    return true;
}

void HoldController::hold() {
    if (!takesCommand()) return;
    wanted_ = true;
    saidWaiting_ = false;
    if (!take.active()) bring(Reason::hold);
}

void HoldController::release() {
    if (!takesCommand()) return;
    wanted_ = false;
    take.riseToFull();
    control.after(RELEASE_DELAY, [this] { releaseFollowUp(); });
}

void HoldController::duck(float level) {
    if (!takesCommand()) return;
    take.fade(level);
    // While the programs are given back for a stop, this is the level to come back to.
    if (suspended_) resumeLevel_ = take.target.load();
}

void HoldController::restore() {
    if (!takesCommand()) return;
    take.fade(1.0f);
    if (suspended_) resumeLevel_ = 1.0f;
}

void HoldController::status() {
    if (takesCommand()) say(statusLine());
}

void HoldController::quit() {
    if (takesCommand()) endInOrder();
}

void HoldController::unknown(const std::string& word) {
    if (takesCommand()) say("unknown " + word);
}

void HoldController::releaseFollowUp() {
    if (wanted_) return;
    letGo();
    take.settleAtFull();
}

// --- Events ---

void HoldController::outputChanged() {
    const int64_t seq = ++changeSeq_;
    logDebug("the default output changed");
    control.after(OUTPUT_SETTLE_SECONDS, [this, seq] { settleCheck(seq); });
}

void HoldController::settleCheck(int64_t seq) {
    if (changeSeq_ != seq) return;
    say("output " + outputName());
    if (take.active()) bring(Reason::output);
}

void HoldController::lookTick() {
    if (wanted_) bring(Reason::look);
}

// --- Holding ---

void HoldController::letGo() {
    if (take.active()) {
        take.stop();
        say("released");
    }
    held_.clear();
}

void HoldController::bring(Reason reason) {
    if (!wanted_ || quitting_ || suspended_) return;
    const std::vector<Proc> procs = meetingPrograms(filter_);
    std::vector<AudioObjectID> ids;
    for (const Proc& p : procs) ids.push_back(p.obj);
    std::sort(ids.begin(), ids.end());

    if (procs.empty()) {
        letGo();
        if (!saidWaiting_) {
            logDebug("no meeting program plays (mullwick --list shows what a hold takes)");
            saidWaiting_ = true;
            say("waiting");
        }
        return;
    }
    if (reason == Reason::look) {
        if (take.active() && ids == held_) return;
        if (clock_() < nextTry_) return;
    }

    logDebug("building a takeover of " + identities(procs));
    take.stop();
    built(procs, ids, take.start(procs));
}

// Takes in the outcome of a build of procs (whose sorted objects are ids).
void HoldController::built(const std::vector<Proc>& procs, const std::vector<AudioObjectID>& ids,
                           const Takeover::Outcome& outcome) {
    switch (outcome.kind) {
        case Takeover::Outcome::Kind::ok: {
            held_ = ids;
            saidWaiting_ = false;
            failures_ = 0;
            nextTry_ = distantPast();
            std::string names;
            for (const Proc& p : procs) {
                if (!names.empty()) names += ", ";
                names += p.name.empty() ? p.bundle : p.name;
            }
            say("holding " + names);
            break;
        }
        case Takeover::Outcome::Kind::notAllowed:
            wanted_ = false;
            held_.clear();
            logLine(
                "a takeover could not be built: the audio system refused to let mullwick "
                "capture the programs; no new try until the next hold");
            say("cannot not-allowed");
            break;
        case Takeover::Outcome::Kind::failed: {
            held_.clear();
            failures_ += 1;
            const double pause = backOff(failures_);
            nextTry_ = addingSeconds(clock_(), pause);
            logLine("a takeover could not be built: " + outcome.message +
                    meaningOf(outcome.message) + "; next try in " + std::to_string(int(pause)) +
                    " s");
            say("cannot " + outcome.message);
            break;
        }
    }
}

void HoldController::flowTick() {
    if (!take.active() || !wanted_ || quitting_ || suspended_) {
        silentTicks_ = 0;
        silenceRebuilt_ = false;
        return;
    }
    if (take.flowing()) {
        silentTicks_ = 0;
        silenceRebuilt_ = false;
        silentGiveBacks_ = 0;
        return;
    }
    // One silent look may be a takeover built a moment ago whose first cycle is still to come.
    if (++silentTicks_ < 2) return;
    const WallTime now = clock_();
    if (!silenceRebuilt_) {
        silenceRebuilt_ = true;
        rebuiltForSilence_ = now;
        silentTicks_ = 0;
        bring(Reason::output);
        return;
    }
    if (now < addingSeconds(rebuiltForSilence_, FLOW_GIVE_UP)) return;
    // Rebuilt, and still nothing moves: the programs are better heard directly.
    silenceRebuilt_ = false;
    silentTicks_ = 0;
    letGo();
    // A build that succeeds clears the failures, so silence keeps a back-off of its own: a sink
    // that stays silent is tried ever more rarely.
    silentGiveBacks_ += 1;
    nextTry_ = addingSeconds(now, backOff(silentGiveBacks_));
}

void HoldController::noticeGiveBack() {
    const uint32_t now = guardianGaveBack();
    if (now == seenGiveBacks_) return;
    seenGiveBacks_ = now;
    // An ending or a stop under way gives back by itself; what the guardian wrote already is
    // simply not found again.
    if (quitting_ || suspended_) return;
    logLine(std::string("the guardian gave the programs back, as mullwick stopped or did not "
                        "answer in time") +
            (wanted_ ? "; taking them again" : ""));
    const float level = take.target.load();
    // The streams were put back by the guardian: a stopping takeover finds none of its entries
    // and writes nothing.
    letGo();
    if (!wanted_) return;
    take.settleAtFull();
    take.fade(level);
    // The give-back may have ended our connection to the audio system: a build on what we knew
    // before it would fail, and the back-off would keep the programs unheld for seconds.
    audioCatchUp();
    bring(Reason::hold);
}

// --- Ending and stopping ---

// Ramps a running takeover to full gain, stops it after the release delay (saying "released" when
// `announce`), then runs `then` once the programs play directly. With nothing running, `then` runs
// at once. A release follow-up may stop the takeover first; the programs get their time all the
// same.
void HoldController::handBack(bool announce, std::function<void()> then) {
    if (!take.active()) {
        held_.clear();
        then();
        return;
    }
    take.riseToFull();
    control.after(RELEASE_DELAY, [this, announce, then = std::move(then)] {
        if (take.active()) {
            take.stop();
            held_.clear();
            if (announce) say("released");
        }
        control.after(HANDBACK_SECONDS, then);
    });
}

void HoldController::endInOrder() {
    if (quitting_) return;
    quitting_ = true;
    wanted_ = false;
    handBack(false, [this] { end_(); });
}

void HoldController::suspend() {
    if (quitting_ || suspended_) return;
    suspended_ = true;
    resumeLevel_ = take.target.load();
    handBack(true, [this] {
        if (quitting_) return;
        stopped_ = true;
        // The whole process stops here; SIGCONT lets it go on, and its notice comes after this.
        kill(getpid(), SIGSTOP);
    });
}

void HoldController::resumeAfterStop() {
    if (!stopped_ || quitting_) return;
    stopped_ = false;
    suspended_ = false;
    take.settleAtFull();
    take.fade(resumeLevel_);
    if (wanted_ && !take.active()) bring(Reason::hold);
}

void HoldController::onSignal(int signal) {
    switch (signal) {
        case SIGTERM:
        case SIGINT:
        case SIGHUP:
            control.async([this] { endInOrder(); });
            break;
        case SIGTSTP:
            control.async([this] { suspend(); });
            break;
        case SIGCONT:
            control.async([this] { resumeAfterStop(); });
            break;
        default:
            break;
    }
}

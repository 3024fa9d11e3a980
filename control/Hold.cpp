// The hold controller proper: from the wish to hold and the meeting programs running now to the
// state of the takeover.
#include <algorithm>
#include <cmath>

#include "control/HoldController.h"
#include "platform/foundation/Log.h"

namespace {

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

}  // namespace

void HoldController::letGo() {
    if (take->active()) {
        take->stop();
        say("released");
    }
    held.clear();
}

void HoldController::bring(Reason reason) {
    if (!wanted || quitting || suspended) return;
    const std::vector<Proc> procs = meetingPrograms(filter_);
    std::vector<AudioObjectID> ids;
    for (const Proc& p : procs) ids.push_back(p.obj);
    std::sort(ids.begin(), ids.end());

    if (procs.empty()) {
        letGo();
        if (!saidWaiting) {
            logDebug("no meeting program plays (mullwick --list shows what a hold takes)");
            saidWaiting = true;
            say("waiting");
        }
        return;
    }
    if (reason == Reason::look) {
        if (take->active() && ids == held) return;
        if (wallNow() < nextTry) return;
    }

    logDebug("building a takeover of " + identities(procs));
    take->stop();
    const Takeover::Outcome outcome = take->start(procs);
    switch (outcome.kind) {
        case Takeover::Outcome::Kind::ok: {
            held = ids;
            saidWaiting = false;
            failures = 0;
            nextTry = distantPast();
            std::string names;
            for (const Proc& p : procs) {
                if (!names.empty()) names += ", ";
                names += p.name.empty() ? p.bundle : p.name;
            }
            say("holding " + names);
            break;
        }
        case Takeover::Outcome::Kind::notAllowed:
            wanted = false;
            held.clear();
            logLine(
                "a takeover could not be built: the audio system refused to let mullwick "
                "capture the programs; no new try until the next hold");
            say("cannot not-allowed");
            break;
        case Takeover::Outcome::Kind::failed: {
            held.clear();
            failures += 1;
            const double pause = std::min(std::exp2(double(failures)), 60.0);
            nextTry = addingSeconds(wallNow(), pause);
            logLine("a takeover could not be built: " + outcome.message +
                    meaningOf(outcome.message) + "; next try in " + std::to_string(int(pause)) +
                    " s");
            say("cannot " + outcome.message);
            break;
        }
    }
}

void HoldController::flowTick() {
    if (!take->active() || !wanted || quitting || suspended) {
        silentTicks_ = 0;
        silenceRebuilt_ = false;
        return;
    }
    if (take->flowing()) {
        silentTicks_ = 0;
        silenceRebuilt_ = false;
        silentGiveBacks_ = 0;
        return;
    }
    // One silent look may be a takeover built a moment ago whose first cycle is still to come.
    if (++silentTicks_ < 2) return;
    const WallTime now = wallNow();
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
    nextTry = addingSeconds(now, std::min(std::exp2(double(silentGiveBacks_)), 60.0));
}

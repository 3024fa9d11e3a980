// The hold controller proper: from the wish to hold and the meeting programs running now to the
// state of the takeover.
#include <algorithm>
#include <cmath>

#include "control/HoldController.h"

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
            saidWaiting = true;
            say("waiting");
        }
        return;
    }
    if (reason == Reason::look) {
        if (take->active() && ids == held) return;
        if (wallNow() < nextTry) return;
    }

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
            say("cannot not-allowed");
            break;
        case Takeover::Outcome::Kind::failed:
            held.clear();
            failures += 1;
            nextTry = addingSeconds(wallNow(), std::min(std::exp2(double(failures)), 60.0));
            say("cannot " + outcome.message);
            break;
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

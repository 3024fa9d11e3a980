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

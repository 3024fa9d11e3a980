// The hold controller: the client's commands, the wish to hold and the meeting programs running
// now, turned into the state of the takeover, each result reported as one line. All of the
// process's changing state lives here, and every method runs on the control queue (tests that
// own no queue call them on their own thread, one at a time), so none of it needs a lock.
//
// Start-up builds one from the takeover, the control queue, the program filter and the reply
// channel; tests and fuzzers build their own with a channel that collects what it says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/Replies.h"
#include "discovery/MeetingPrograms.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/WallClock.h"
#include "takeover/Takeover.h"

// Why the takeover is (re)built. A look rebuilds only on a change and never during a back-off;
// the others build at once.
enum class Reason { hold, look, output };

class HoldController {
  public:
    HoldController(Takeover& takeover, DispatchQueue& queue, ProgramFilter filter,
                   ReplyChannel replies);
    HoldController(const HoldController&) = delete;
    HoldController& operator=(const HoldController&) = delete;

    // Writes one reply or notice line. Text from outside (device and program names, echoed
    // words) cannot break it into two lines.
    void say(const std::string& line);

    // Interprets one trimmed, non-empty command line.
    void handle(const std::string& line);

    // The status line; also restarts the meter window.
    std::string statusLine();

    // The default output device's name, or "?".
    std::string outputName() const;

    // Builds, rebuilds or tears down the takeover as the reason and the programs require.
    // Nothing is built while the process ends or is about to stop.
    void bring(Reason reason);

    // Stops a running takeover with "released"; held becomes empty either way.
    void letGo();

    // Runs 0.08 s after a "release".
    void releaseFollowUp();

    // The default-output listener, and the check that runs once a burst of notices has settled.
    void outputChanged();
    void settleCheck(int64_t seq);

    // The tick of the repeating look timer.
    void lookTick();

    // The tick of the flow timer, every FLOW_TICK seconds: a takeover through which no sound
    // moves (its sink stopped running it, its streams stopped) holds nothing. Two silent ticks in
    // a row rebuild it, saying "holding ..." again; if no sound moves FLOW_GIVE_UP seconds after
    // that, the programs are given back with "released", heard directly, and taken over again
    // by a look after the back-off.
    void flowTick();
    static constexpr double FLOW_TICK = 0.5;
    static constexpr double FLOW_GIVE_UP = 2.0;

    // Gives the programs back as "release" does (the gain rises to full in 30 ms, the takeover
    // stops 0.08 s later), waits for the audio system to play them directly, and ends the
    // process with status 0. From the first call on, commands and later calls change nothing.
    // Writes nothing.
    void quit();

    // A stop asked for (Ctrl-Z): gives the programs back as quit does, with "released", then
    // stops the process. A hold still wanted stays wanted.
    void suspend();

    // The process runs again after a stop: takes the programs over again when a hold is still
    // wanted, at the level the client last asked for.
    void resumeAfterStop();

    // Whether the guardian gave the programs back since the last look (we were stopped or hung);
    // if so, the takeover holds nothing any more: it is stopped without writing anything
    // ("released"), and taken up again ("holding ...") at the level last asked for when a hold
    // is still wanted. Runs before every command too, so that no answer claims a hold we lost.
    void noticeGiveBack();

    // What a signal means, handed to the control queue: SIGTERM, SIGINT and SIGHUP quit,
    // SIGTSTP suspends, SIGCONT resumes. Called on the thread that watches signals.
    void onSignal(int signal);

    // The hold state.
    bool wanted = false;               // the client wants the programs held
    std::vector<AudioObjectID> held;   // the processes the running takeover holds, sorted
    bool saidWaiting = false;          // "waiting" was said since the last hold or takeover
    int64_t failures = 0;              // failed builds in a row
    WallTime nextTry = distantPast();  // no look builds before this

    // Ending and stopping.
    bool quitting = false;     // the process is ending: commands change nothing, nothing is built
    bool suspended = false;    // a stop was asked for: nothing is built until the process runs
    bool stopped = false;      // the process stopped itself and waits to run again
    float resumeLevel = 1.0f;  // the gain target to go back to then; duck and restore set it

    int64_t changeSeq = 0;  // default-output change notices received so far

  private:
    void handBack(bool announce, std::function<void()> then);

    Takeover* const take;          // the process's one takeover; never null
    DispatchQueue* const control;  // where every method runs; never null
    const ProgramFilter filter_;
    const ReplyChannel replies_;
    uint32_t seenGiveBacks_ = 0;  // the guardian's count of give-backs at the last look
    int silentTicks_ = 0;         // flow ticks in a row that found no sound moving
    WallTime rebuiltForSilence_ = distantPast();  // when silence last rebuilt the takeover
    bool silenceRebuilt_ = false;
    int64_t silentGiveBacks_ = 0;  // give-backs for silence since sound last moved
};

// A level word for "duck": true and the value when the whole word is a number.
bool parseLevel(const std::string& word, float& level);

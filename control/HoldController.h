// The hold controller: the client's commands, the wish to hold and the meeting programs running
// now, turned into the state of the takeover, each result reported as one line. All of the
// process's changing state lives here, private, and every method runs on the control queue
// (tests that own no queue call them on their own thread, one at a time), so none of it needs a
// lock.
//
// Start-up builds one from a context with the takeover, the control queue, the program filter,
// the reply channel and the ending of the process; tests and fuzzers build their own with a
// channel that collects what it says and, where time matters, a clock they move by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "control/Replies.h"
#include "discovery/MeetingPrograms.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/WallClock.h"
#include "takeover/Takeover.h"

// Why the takeover is (re)built. A look rebuilds only on a change and never during a back-off;
// the others build at once.
enum class Reason { hold, look, output };

// What the controller needs of the process around it.
struct HoldContext {
    Takeover& take;                             // the process's one takeover
    DispatchQueue& control;                     // where every method runs
    ProgramFilter filter;                       // which programs a hold takes
    ReplyChannel replies;                       // where replies and notices go
    std::function<WallTime()> clock = wallNow;  // the wall clock the back-offs are read against
    // Ends the process with status 0 once the programs are given back; never returns.
    std::function<void()> end = [] { exitProcess(0); };
};

class HoldController {
  public:
    explicit HoldController(HoldContext context);
    HoldController(const HoldController&) = delete;
    HoldController& operator=(const HoldController&) = delete;

    // The client's commands (control/Commands.cpp reads them from its lines). Each first looks
    // whether the guardian gave the programs back (noticeGiveBack), and none changes anything once
    // the process ends.
    void hold();
    // Ramps to full gain; 0.08 s later the takeover stops with "released", unless a "hold" came.
    void release();
    void duck(float level);
    void restore();
    void status();
    void quit();
    void unknown(const std::string& word);

    // Writes one reply or notice line. Text from outside (device and program names, echoed
    // words) cannot break it into two lines.
    void say(const std::string& line);

    // Builds, rebuilds or tears down the takeover as the reason and the programs require.
    // Nothing is built while the process ends or is about to stop.
    void bring(Reason reason);

    // Stops a running takeover with "released"; held becomes empty either way.
    void letGo();

    // The default-output listener; the check that runs once a burst of notices has settled
    // follows 0.4 s after the last.
    void outputChanged();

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
    // process. From the first call on, commands and later calls change nothing. Writes nothing.
    // The end of input and the ending signals come here; the "quit" command too, after its look
    // for a give-back.
    void endInOrder();

    // Whether the guardian gave the programs back since the last look (we were stopped or hung);
    // if so, the takeover holds nothing any more: it is stopped without writing anything
    // ("released"), and taken up again ("holding ...") at the level last asked for when a hold
    // is still wanted. Runs before every command too, so that no answer claims a hold we lost.
    void noticeGiveBack();

    // What a signal means, handed to the control queue: SIGTERM, SIGINT and SIGHUP end the
    // process in order, SIGTSTP suspends, SIGCONT resumes. Called on the thread that watches
    // signals.
    void onSignal(int signal);

    // The hold state, for whoever watches it.
    bool wanted() const { return wanted_; }                           // a hold is wanted
    const std::vector<AudioObjectID>& held() const { return held_; }  // held processes, sorted
    int64_t failures() const { return failures_; }                    // failed builds in a row
    WallTime nextTry() const { return nextTry_; }                     // no look builds before this

  private:
    bool takesCommand();
    std::string statusLine();
    std::string outputName() const;
    void releaseFollowUp();
    void settleCheck(int64_t seq);
    void built(const std::vector<Proc>& procs, const std::vector<AudioObjectID>& ids,
               const Takeover::Outcome& outcome);
    void handBack(bool announce, std::function<void()> then);
    void suspend();
    void resumeAfterStop();

    Takeover& take;          // the process's one takeover
    DispatchQueue& control;  // where every method runs
    const ProgramFilter filter_;
    const ReplyChannel replies_;
    const std::function<WallTime()> clock_;
    const std::function<void()> end_;

    // The hold state.
    bool wanted_ = false;               // the client wants the programs held
    std::vector<AudioObjectID> held_;   // the processes the running takeover holds, sorted
    bool saidWaiting_ = false;          // "waiting" was said since the last hold or takeover
    int64_t failures_ = 0;              // failed builds in a row
    WallTime nextTry_ = distantPast();  // no look builds before this

    // Ending and stopping.
    bool quitting_ = false;     // the process is ending: commands change nothing, nothing is built
    bool suspended_ = false;    // a stop was asked for: nothing is built until the process runs
    bool stopped_ = false;      // the process stopped itself and waits to run again
    float resumeLevel_ = 1.0f;  // the gain target to go back to then; duck and restore set it

    int64_t changeSeq_ = 0;       // default-output change notices received so far
    uint32_t seenGiveBacks_ = 0;  // the guardian's count of give-backs at the last look

    // Silence.
    int silentTicks_ = 0;                         // flow ticks in a row that found no sound moving
    WallTime rebuiltForSilence_ = distantPast();  // when silence last rebuilt the takeover
    bool silenceRebuilt_ = false;
    int64_t silentGiveBacks_ = 0;  // give-backs for silence since sound last moved
};

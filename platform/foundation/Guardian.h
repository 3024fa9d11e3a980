// The guardian: a small process of our own that gives the programs back when we cease to process
// audio without ending in order (stopped by SIGSTOP, hung, killed). A process cannot act once it
// is frozen or dead, so the safeguard lives outside it. It shares one page with us: a heartbeat the
// render path bumps once per cycle, whether programs are moved into our nodes now (armed), and a
// count of the times it gave them back. A pipe whose write end only we hold tells it when we arm
// or disarm and, by its end of file, when we are gone; another, the other way, is how it asks
// whether we still run (only while our heartbeat rests, so that a mullwick whose audio flows is
// never woken for it) and tells us it gave the programs back. Nothing wakes either process while
// nothing is armed. What giving back means belongs to the audio system in use; the guardian only
// decides when.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Relaxed.h"

struct GuardianShared {
    Relaxed<uint64_t> heartbeat{0};  // moved by the render path once per cycle
    // When the cycle of the last beat began, in nanoseconds of the monotonic clock; 0: unknown.
    // A look that finds the heartbeat moved since the one before also learns how long it has
    // rested since, so a stop right after a cycle is found at the next look, not the one after.
    Relaxed<int64_t> heartbeatAt{0};
    // 0 while no program is moved into our nodes; else a number that changes with every new move.
    // The render path runs only while programs' streams are linked into ours, so after a move the
    // heartbeat may rest until the session manager has linked them: a stall counts only once it
    // has beaten since. Each change is also told through the pipe, which wakes the guardian.
    // Sequentially consistent, both sides: one total order of arming, disarming and looking.
    std::atomic<uint32_t> armed{0};
    // Bumped by the guardian each time it gave them back, with a release store that we read with
    // acquire: what it did before is done by the time we see the count.
    std::atomic<uint32_t> gaveBack{0};
    // Bumped by the control queue each time the guardian asks. The render path rests whenever no
    // program sound reaches our capture (a paused or corked stream): a still heartbeat alone is no
    // stall while the control queue still answers.
    Relaxed<uint64_t> controlBeat{0};
    // The audio system's numbers for our own nodes now (0 in the slots left over): a guardian
    // that starts after they appeared (one that follows a killed guardian) gives back streams
    // moved into them as well as one that saw them come.
    static constexpr size_t OWN_NODE_SLOTS = 16;
    Relaxed<uint64_t> ownNodes[OWN_NODE_SLOTS];
    // Where each stream we moved played before (see writePlacesBefore): two tables, the one of
    // the even or odd generation in force, so that a mullwick that ends while it writes one leaves
    // the other whole. Written before the server hears of a move, these outlive a death between
    // the two entries of a move, where the metadata alone says nothing of the stream's place.
    // Release stores and acquire loads, as readPlacesBefore relies on.
    struct StreamPlace {
        std::atomic<uint64_t> stream{0};  // the stream's serial; 0: a free slot
        std::atomic<uint64_t> device{0};  // its device's serial; 0: it followed the default
    };
    static constexpr size_t PLACE_SLOTS = 64;
    std::atomic<uint64_t> placesGeneration{0};
    StreamPlace places[2][PLACE_SLOTS];
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// --- In mullwick ---

// Starts the guardian: our own binary with the hidden argument below, in a session of its own so
// that a terminal's Ctrl-C and Ctrl-Z do not reach it. `asked` runs on a thread of its own each
// time the guardian asks whether we still run or tells us it gave the programs back: it has the
// queue whose life is in question call guardianControlBeat. A guardian that ends while we run
// (killed) is followed at once by a new one on the same page, and stderr says so. False when the
// guardian could not be started; then nothing guards us and the calls below do nothing.
bool startGuardian(std::function<void()> asked);
// The page shared with the guardian, or null when none runs.
GuardianShared* guardianShared();
// Real-time: the render path's count of its cycles, which the page mirrors (any change is a
// beat), and when the cycle began (monotonic nanoseconds, as the audio system's clock gives it;
// 0: unknown). One acquire load and two relaxed stores, no system call.
void guardianHeartbeat(uint64_t cycles, int64_t cycleBeganAt);
// Our own nodes are these now (the first OWN_NODE_SLOTS of them); see GuardianShared::ownNodes.
void guardianOwnNodes(const std::vector<uint64_t>& nodes);
// The moved streams' places before the move (stream serial to device serial, 0: the default), the
// first PLACE_SLOTS of them; see GuardianShared::places.
void guardianPlacesBefore(const std::map<uint64_t, uint64_t>& places);
// The same on a given page, and what a reader finds there: nothing while the writer keeps
// changing the table under it.
void writePlacesBefore(GuardianShared& page, const std::map<uint64_t, uint64_t>& places);
std::optional<std::map<uint64_t, uint64_t>> readPlacesBefore(const GuardianShared& page);
// The control queue runs: the answer to the guardian's ask (see GuardianShared::controlBeat).
void guardianControlBeat();
// Programs are moved into our nodes now (a new move each call), or none is any more: only while
// some are has the guardian anything to give back.
void guardianArm(bool armed);
// How many times the guardian gave the programs back so far.
uint32_t guardianGaveBack();

// --- In the guardian ---

// The hidden argument that makes our binary a guardian: argv[1], followed by the pid to watch, the
// shared page's fd, the read end of the pipe of our notices and the write end of the one we are
// asked through.
inline constexpr const char* GUARDIAN_ARGUMENT = "--guardian-for";

struct GuardianWatch {
    GuardianShared* shared = nullptr;
    // Has a byte to read after each change of `armed`, and end of file once the watched process
    // is gone.
    int noticeFd = -1;
    std::function<bool()> isStopped;  // whether the watched process is stopped now
    std::function<void()> giveBack;   // puts the programs back where they were
    // Asks the watched process to answer with a control beat; also how it learns of a give-back.
    std::function<void()> ask;
    std::chrono::milliseconds stallAfter{200};  // a heartbeat this still, while armed, is a stall
    // ... once an ask has waited this long for its answer too. Long: the control queue may wait
    // on the audio system a while (a build), and a queue taken for hung loses the programs' hold.
    std::chrono::milliseconds controlStallAfter{1000};
    // How still the heartbeat is before we ask, and before a look reads whether it is stopped.
    std::chrono::milliseconds askAfter{50};
    std::chrono::milliseconds askEvery{100};  // how often we ask again while it stays still
    // How often to look while armed and the heartbeat moves (while it rests, every `askEvery` at
    // most). A stop is found at the first look at least `askAfter` after the last cycle, so the
    // programs go unheard for at most this and `askAfter` before they are given back. Each look
    // wakes a thread, which is most of what the guardian costs.
    std::chrono::milliseconds every{200};
    std::function<void()> looked;  // called after each look (tests wait for it)
};
// Watches until the watched process is gone, giving the programs back once per stall or stop
// and once at its death, each only while armed. Returns once the process is gone.
void guardianWatch(const GuardianWatch& watch);

// In the guardian: the nodes the watched mullwick last said are its own, or none before
// runGuardian has the page.
std::vector<uint64_t> watchedOwnNodes();
// In the guardian: the watched mullwick's moved streams and their places before (empty without a
// page or a readable table).
std::map<uint64_t, uint64_t> watchedPlacesBefore();

// Whether the process is stopped (or stopped for tracing) now, by /proc/PID/stat.
bool processStopped(pid_t pid);

// The guardian's main, for argv from the hidden argument on. makeGiveBack makes the audio system's
// give-back for the watched pid, or null when it needs none (then the guardian just ends). Returns
// the exit status.
int runGuardian(const std::vector<std::string>& argv,
                const std::function<std::function<void()>(pid_t)>& makeGiveBack);

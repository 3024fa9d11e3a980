// The process's global state. Set up once at start-up; the hold state and changeSeq change later,
// and only on the control queue.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "coreaudio/Properties.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/foundation/LineWriter.h"
#include "platform/foundation/WallClock.h"
#include "takeover/Takeover.h"

extern std::vector<std::string> args;
extern std::vector<std::string> only;      // --only entries, lower-cased and trimmed
extern std::vector<std::string> terms;     // only, or the built-in list when only is empty
extern std::vector<std::string> excluded;  // --exclude entries: bundle-identifier prefixes

extern DispatchQueue* control;  // every change of the global state runs here
extern Takeover* take;          // the one takeover of the process

// The hold state (see Hold.h).
extern bool wanted;
extern std::vector<AudioObjectID> held;
extern bool saidWaiting;
extern int64_t failures;
extern WallTime nextTry;

// Ending and stopping (see Ending.h), on the control queue.
extern bool quitting;      // the process is ending: commands change nothing, nothing is built
extern bool suspended;     // a stop was asked for: nothing is built until the process runs again
extern bool stopped;       // the process stopped itself and waits to run again
extern float resumeLevel;  // the gain target to go back to when it does; duck and restore set it

// Where replies and notices go once the process runs; null: straight to standard output.
extern LineWriter* replies;

extern int64_t changeSeq;  // default-output change notices received so far
extern AudioObjectPropertyAddress outAddr;
extern DispatchTimer* look;
extern std::thread* reader;

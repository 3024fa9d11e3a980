// The hold controller: turns the client's wish to hold and the meeting programs running now into
// the state of the takeover, and reports each result as one line.
#pragma once

#include <string>

// Builds, rebuilds or tears down the takeover as the reason and the programs require. "look" (the
// timer) rebuilds only on a change and never during a back-off; any other reason builds at once.
// Nothing is built while the process ends or is about to stop (see Ending.h).
void bring(const std::string& reason);

// Stops a running takeover with "released"; held becomes empty either way.
void letGo();

// Which processes of meeting programs are in the audio system's process list right now.
#pragma once

#include <string>
#include <vector>

#include "discovery/Proc.h"

// Fragments of the bundle identifiers of conferencing applications and web browsers, lower case,
// matched anywhere in a lower-cased bundle identifier.
extern const std::vector<std::string> MEETING_PROGRAMS;

// The running meeting-program processes in the order of the process list; never fails, whatever
// cannot be read counts as absent. Never returns our own process.
std::vector<Proc> meetingPrograms();

// The process name, or empty text.
std::string procName(int32_t pid);

// Which processes of meeting programs are in the audio system's process list right now.
#pragma once

#include <string>
#include <vector>

#include "discovery/Proc.h"

// Fragments of the bundle identifiers of conferencing applications and web browsers, lower case,
// matched anywhere in a lower-cased bundle identifier.
extern const std::vector<std::string> MEETING_PROGRAMS;

// How the Linux builds of the same programs name themselves, matched whole (never as a fragment)
// beside the terms above when no --only list replaces them.
struct LinuxIdentity {
    enum class Kind {
        executable,  // the executable's file name, compared with the process name
        appId,       // a Flatpak app id (or application.id), compared with the bundle identifier
        snap,        // a Snap's name, compared with the bundle identifier
    };
    Kind kind;
    const char* id;       // lower case
    const char* program;  // the program it stands for
};
extern const std::vector<LinuxIdentity> LINUX_MEETING_PROGRAMS;

// Whether a lower-cased bundle identifier or lower-cased process name is, whole, one of the Linux
// identities.
bool isLinuxMeetingProgram(const std::string& bundle, const std::string& lowerName);

// Which processes count as meeting programs, from the options: all lower case.
struct ProgramFilter {
    std::vector<std::string> only;      // --only words; empty: the built-in terms and Linux names
    std::vector<std::string> terms;     // only, or MEETING_PROGRAMS when only is empty
    std::vector<std::string> excluded;  // --exclude words: bundle-identifier prefixes
};

// The filter for these --only and --exclude words.
ProgramFilter programFilter(std::vector<std::string> only, std::vector<std::string> excluded);

// Every process in the audio system's process list but our own, in its order; whatever cannot be
// read counts as absent.
std::vector<Proc> audioPrograms();

// Whether the filter takes this process.
bool isMeetingProgram(const Proc& program, const ProgramFilter& filter);

// The running meeting-program processes in the order of the process list; never fails, whatever
// cannot be read counts as absent. Never returns our own process.
std::vector<Proc> meetingPrograms(const ProgramFilter& filter);

// The process name, or empty text.
std::string procName(int32_t pid);

// One line that says which process this is: "pid PID, bundle BUNDLE, name NAME" ("-" for a
// bundle identifier the process reports none of), the name last since it may hold any text.
std::string programIdentity(const Proc& program);

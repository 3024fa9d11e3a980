#include "control/Usage.h"

#ifndef MULLWICK_VERSION
#error "the build defines MULLWICK_VERSION (CMake's project version)"
#endif

// Long, and one piece: the help text as the user reads it.
std::string usageText() {
    return R"(Usage: mullwick [--only a,b] [--exclude p,q]
       mullwick --list [--only a,b] [--exclude p,q]
       mullwick --help | --version

Takes over the sound of meeting programs (conferencing apps and web browsers) so that a
controlling application can lower ("duck") it smoothly and bring it back. The controlling
application writes one command per line to mullwick's standard input and reads one line per
reply or notice from its standard output. mullwick says "ready" once it has started.

Commands:
  hold            take over the meeting programs and keep following them
  release         ramp back to full gain in 30 ms, then give the programs back
  duck [LEVEL]    fall to LEVEL (a linear gain, default 0.25) in one second
  restore         rise back to full gain in 1.5 seconds
  status          report one status line, then restart the meter window
  quit            give the programs back and exit with status 0

Replies and notices (notices come at any time, between answers):
  holding NAME, NAME   a takeover of these programs runs now
  waiting              a hold is wanted but no meeting program runs
  released             the takeover ended; the programs play directly again
  cannot REASON        a takeover could not be built; retried after 2, 4, 8, 16, 32,
                       then every 60 s
  cannot not-allowed   the system refused audio capture; no retry until the next hold
  output DEVICE        the default output device changed
  unknown WORD         the line's first word is no command
  status STATE, gain G (wanted T), lowest L, peak in PI, peak out PO, output DEVICE

Reasons after "cannot" (CODE: the audio system's status, four characters in quotes):
  tap CODE             the programs' streams could not be taken over
  joined device CODE   mullwick's streams to the output device could not be made
  callback CODE        the render callback could not be attached to them
  start CODE           they could not be started
  no output device     there is no default output device
  the tap's sound is not 32 bit float
                       the programs' sound comes in a format mullwick does not take
  not-allowed          the audio system refused what a takeover needs
Standard error says what each code means.

Options:
  --only a,b      take over only processes whose bundle identifier or process name
                  contains one of these words (case-insensitive), in place of the
                  built-in list of meeting programs
  --exclude p,q   never take over processes whose bundle identifier begins with one
                  of these
  --list          print the programs a hold would take over now, one per line
                  (pid, bundle identifier, name), and exit
  --help          print this help and exit
  --version       print the version and exit
--only=a,b is --only a,b; a repeated --exclude adds its words, and only the first
--only counts (a second is named on standard error). Without a word, --only or
--exclude is an error: one line on standard error, exit status 2,
nothing started. Any other argument gets a one-line warning on standard error, and
mullwick runs as without it.

Environment:
  MULLWICK_AUDIO       the audio system: pipewire (the default) or sim (the simulator)
  MULLWICK_SIM_WORLD   the simulator's world file (absent: the built-in demo world)
  MULLWICK_SIM_WAV     write what a listener hears at the default output device to
                       this WAV file
  MULLWICK_SIM_TRACE   write one line per audio-layer call to this file
  MULLWICK_LOG         debug: more diagnostics on standard error (each takeover it
                       builds, and the programs --list leaves out)

The whole protocol: man mullwick.
)";
}

std::string versionText() { return std::string("mullwick ") + MULLWICK_VERSION + "\n"; }

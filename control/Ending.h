// Ending the process in order, and stepping aside while it is stopped. Everything here runs on
// the control queue, after the commands handed to it before, so it never overlaps a start or stop
// of the takeover.
#pragma once

// Gives the programs back as "release" does (the gain rises to full in 30 ms, the takeover stops
// 0.08 s later), waits for the audio system to play them directly, and ends the process with
// status 0. From the first call on, commands and later calls change nothing. Writes nothing.
void quit();

// A stop asked for (Ctrl-Z): gives the programs back as quit does, with "released", then stops
// the process. A hold still wanted stays wanted.
void suspend();

// The process runs again after a stop: takes the programs over again when a hold is still wanted,
// at the level the client last asked for.
void resumeAfterStop();

// What a signal means, handed to the control queue: SIGTERM, SIGINT and SIGHUP quit, SIGTSTP
// suspends, SIGCONT resumes. Called on the thread that watches signals.
void onSignal(int signal);

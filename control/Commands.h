// The command interpreter and the event sources that feed the control queue.
#pragma once

#include <string>
#include <vector>

// Writes one reply or notice line. Text from outside (device and program names, echoed words)
// cannot break it into two lines.
void say(const std::string& line);

// The option's cleaned-up values: lower-cased, split at ",", trimmed, empty pieces dropped.
std::vector<std::string> arg(const std::string& key);

// The default output device's name, or "?".
std::string outputName();

// Interprets one trimmed, non-empty command line. Runs on the control queue.
void handle(const std::string& line);

// A level word for "duck": true and the value when the whole word is a number.
bool parseLevel(const std::string& word, float& level);

// The status line; also restarts the meter window.
std::string statusLine();

// Runs on the control queue 0.08 s after a "release".
void releaseFollowUp();

// The default-output listener and the check that runs once a burst of notices has settled.
void outputChanged();
void settleCheck(int64_t seq);

// The look tick of the repeating timer.
void lookTick();

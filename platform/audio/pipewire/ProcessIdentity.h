// Which process a playback stream belongs to and what to call it. PipeWire says so in different
// places for different kinds of client: a PulseAudio client's streams all come through the
// PulseAudio server's own connection, so only the stream's node knows the real process, while a
// native client's node usually says nothing and its client object carries the process.
#pragma once

#include <cstdint>
#include <string>

#include "platform/audio/pipewire/Props.h"

// The pid of the process that plays through the stream node, or 0 when none is known. client is
// the node's client object, null when unknown.
int32_t streamProcessId(const Props& node, const Props* client);

// The app's identifier when PipeWire has one (application.id, a Flatpak app id, a Snap's name),
// else the executable's name; empty when none is known.
std::string streamBundleId(const Props& node, const Props* client);

// The executable's name as the client gave it; empty when it gave none.
std::string streamBinaryName(const Props& node, const Props* client);

// When the process started, in clock ticks since boot, from /proc; 0 when it cannot be read (the
// process is gone or not visible from here). With the pid it names one process for good.
uint64_t processStartTime(int32_t pid);

// The start time field of a /proc/PID/stat line; 0 when the line is malformed.
uint64_t startTimeFromStat(const std::string& statLine);

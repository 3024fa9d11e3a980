// The simulated audio system: devices, processes that play tones, process taps and aggregate
// devices, with a real-time IO thread, failure injection, a WAV of what a listener hears and a
// trace of every call. Configured from the environment:
//   MULLWICK_SIM_WORLD  world file (absent: the built-in demo world, see simDemoWorld())
//   MULLWICK_SIM_WAV    where to write what the default output device plays
//   MULLWICK_SIM_TRACE  where to write one line per audio-layer call
//
// World file: one statement a line; '#' at the start of a word begins a comment (inside a word,
// as in prs#, or inside quotes it is an ordinary character). Names are in double quotes.
//   device UID "Name" [rate=48000] [channels=2] [noninterleaved] [default]
//   process PID|self BUNDLE|- "Name" [tone=440] [level=0.5]
//   tap-format float|int16 [noninterleaved] [channels=2]
//   fail OPERATION[:SELECTOR] STATUS [times=N]   (a later rule for the same call replaces an
//                                                 earlier one; STATUS 0 lifts it)
//   null-ioproc | never-alive | deny-capture | allow-capture
//   at SECONDS STATEMENT   (also: exit PID, default UID, unplug UID)
// A fail rule for AudioObjectGetPropertyData also fails the size query of the same selector.
// Listeners on the system object hear of changes to 'dOut' (default device changed, unplugged or
// plugged in while there was none) and 'prs#' (a process started or exited), on their queue.
//
// WAV: 44-byte header, format 3 (IEEE float), 2 channels of 32-bit little-endian samples at the
// default device's rate at start (48000 when it has none or an unusable one). The sizes in the
// header are rewritten after every cycle, so the file is valid at every moment.
//
// Trace: one line per call, written at once, "OPERATION ARGS -> STATUS" with the status in
// decimal and selectors as 'abcd':
//   AudioObjectGetPropertyDataSize object=N selector='prs#' -> 0
//   AudioObjectGetPropertyData object=N selector='dOut' -> 0
//   AudioObjectSetPropertyData object=N selector='tdsc' -> 0
//   AudioObjectAddPropertyListenerBlock object=N selector='dOut' -> 0
//   AudioHardwareCreateProcessTap processes=3,4 uuid=U id=N -> 0        (id 0 on failure)
//   AudioHardwareDestroyProcessTap id=N -> 0
//   AudioHardwareCreateAggregateDevice uid=U main=DEVUID tap=TAPUUID id=N -> 0
//   AudioHardwareDestroyAggregateDevice id=N -> 0
//   AudioDeviceCreateIOProcIDWithBlock device=N proc=P -> 0            (P: 1, 2, ...; 0 for null)
//   AudioDeviceStart device=N proc=P -> 0
//   AudioDeviceStop device=N proc=P -> 0
//   AudioDeviceDestroyIOProcID device=N proc=P -> 0
// World statements that take effect later are traced as "event STATEMENT", with
// " (ignored: reason)" appended when they name something that is not there, e.g.
//   event default sim-headphones
//   event exit 4102
#pragma once

#include <memory>
#include <string>

#include "platform/audio/AudioBackend.h"

// Builds the simulator from the environment and starts its IO thread. On a world file that cannot
// be read or parsed returns null and sets error to "FILE:LINE: fault" (or "FILE: cannot be read:
// reason").
std::unique_ptr<AudioBackend> makeSimBackend(std::string& error);

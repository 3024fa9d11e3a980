// Fake meeting programs: players of long tones with the properties of the program they pose as.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Processes.h"

// The level of the tone the fake programs play, as RMS of a sine of amplitude 0.5.
inline constexpr double TONE_RMS = 0.35355;

// A WAV file of two minutes of 48 kHz stereo that sox makes from the given effects ("synth 120
// sine 440 vol 0.5"), made once for each name.
std::string soundFile(const std::string& name, const std::string& effects);
// A WAV file of a long stereo tone of the given frequency at half of full scale, made once.
std::string toneFile(int hz);

// A fake meeting program: pw-play of the file with the given application properties, once the
// session manager has linked it; its stream's node is named after the binary.
// target: a sink to send it to through its own properties, or empty.
// extra: more properties in PipeWire's notation.
std::unique_ptr<Child> playFile(const std::string& binary, const std::string& appId,
                                const std::string& file, const std::string& target = "",
                                const std::string& extra = "");
// A fake meeting program playing a long tone, as playFile; tones of different frequencies (`hz`)
// add up in power whatever their phase.
std::unique_ptr<Child> playTone(const std::string& binary, const std::string& appId,
                                const std::string& target = "", const std::string& extra = "",
                                int hz = 440);
// A fake meeting program as playTone, whose tone is on the left channel alone (the right one
// carries silence).
std::unique_ptr<Child> playLeftTone(const std::string& binary, const std::string& appId);

// paplay (a PulseAudio client; its executable is pacat) playing a long tone of the given frequency,
// with more arguments before the file. Does not wait for it to be linked.
std::unique_ptr<Child> playPulseTone(int hz, const std::vector<std::string>& more = {});

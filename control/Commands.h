// The protocol's commands: one line of text in, one call of the hold controller out.
#pragma once

#include <string>

#include "control/HoldController.h"

// Interprets one trimmed, non-empty command line.
void handleCommand(HoldController& controller, const std::string& line);

// A level word for "duck": true and the value when the whole word is a number.
bool parseLevel(const std::string& word, float& level);

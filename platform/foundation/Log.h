// Diagnostics for the person at the terminal: one line each on standard error, which the client's
// protocol never uses. Never from the render path.
#pragma once

#include <string_view>

// Writes "mullwick: TEXT" and a line feed in one write; outside text cannot split it.
void logLine(std::string_view text);

// Whether MULLWICK_LOG=debug asks for more: each takeover built, what --list leaves out.
bool logDebugWanted();

// logLine, when debug lines are wanted.
void logDebug(std::string_view text);

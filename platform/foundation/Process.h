// The process: its name by pid, and ending it.
#pragma once

#include <cstdint>
#include <string>

// The operating system's name of a process (its command name), or empty.
std::string osProcessName(int32_t pid);

// Flushes standard output and ends the process at once, without running static destructors while
// other threads still work. What has to be finished first (files, the client's last replies) is
// finished by whoever ends the process, before the call.
[[noreturn]] void exitProcess(int status);

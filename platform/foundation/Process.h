// The process: its name by pid, sleeping, and ending it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The operating system's name of a process (its command name), or empty.
std::string osProcessName(int32_t pid);

// Runs before the process ends through exitProcess.
void atProcessExit(std::function<void()> hook);

// Flushes standard output, runs the exit hooks and ends the process at once, without running
// static destructors while other threads still work.
[[noreturn]] void exitProcess(int status);

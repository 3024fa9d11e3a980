// The process: its name by pid, sleeping, and ending it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Copies the name of process pid into buffer (at most size bytes, zero-terminated) and returns its
// length, or 0 when no name can be had. The audio system in use answers first: a simulated one
// knows its own processes.
int proc_name(int32_t pid, void* buffer, uint32_t size);

// The operating system's name of a process (its command name), or empty.
std::string osProcessName(int32_t pid);

// Runs before the process ends through exitProcess.
void atProcessExit(std::function<void()> hook);

// Flushes standard output, runs the exit hooks and ends the process at once, without running
// static destructors while other threads still work.
[[noreturn]] void exitProcess(int status);

// Signals turned into ordinary calls: every thread holds them back, and a thread of its own takes
// them one at a time with sigwait and calls on from there, where anything may be done. No handler
// ever interrupts another thread, the real-time one least of all.
#pragma once

#include <functional>
#include <vector>

// Holds the signals back from the calling thread and from every thread it starts from now on; they
// wait, pending, until watchSignals takes them. Call it before any thread is started.
void holdSignals(const std::vector<int>& signals);

// Takes the held signals from now on and calls `handler` with each one, in the order they came, on
// the watching thread. Once per process. False when the thread cannot be had.
bool watchSignals(const std::vector<int>& signals, std::function<void(int)> handler);

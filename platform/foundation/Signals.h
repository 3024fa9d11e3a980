// Signals turned into ordinary calls: the handler only writes the signal's number to a pipe, and a
// thread of its own reads it and calls on from there, where anything may be done.
#pragma once

#include <functional>
#include <initializer_list>

// Catches the signals from now on and calls `handler` with each one, in the order they came, on
// the watching thread. Once per process. False when the pipe or the thread cannot be had.
bool watchSignals(std::initializer_list<int> signals, std::function<void(int)> handler);

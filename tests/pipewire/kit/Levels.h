// What reaches a sink, as a recorder linked to it alone hears it: its level over a moment, and
// recordings of a stretch, cut into short windows, to find gaps and doubled sound in.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Processes.h"
#include "harness/Mullwick.h"

// The start of every recording, left out of what it measures: the recorder starting.
inline constexpr double RECORDER_START_SECONDS = 0.15;
// The same in the 10 ms windows that recordings are cut into.
inline constexpr size_t RECORDER_START_WINDOWS = 15;

// The RMS level that reaches the sink over about `seconds`, both channels; negative when the
// recording failed.
double sinkLevel(const std::string& sink, double seconds = 0.6);
// The RMS level of each of `channels` channels that reaches the sink over about `seconds`, as a
// recorder of that many channels hears it; empty when the recording failed.
std::vector<double> sinkLevels(const std::string& sink, unsigned channels, double seconds = 0.6);
// Each channel's level in most of a recording: the median of its 50 ms windows' levels. A cycle
// that the recorder misses on a loaded machine lowers a window or two, not this; sound that is
// missing in most windows does.
std::vector<double> typicalLevels(const std::string& sink, unsigned channels, double seconds = 1.0);
// The RMS level of each channel (left, right) that reaches the sink over about `seconds`.
std::pair<double, double> sinkChannelLevels(const std::string& sink, double seconds = 0.6);
// Measures the sink's level until it is within `tolerance` of `expected` (a ramp has ended, a
// link has moved) or the deadline passes; the last level measured.
double settledLevel(const std::string& sink, double expected, double tolerance,
                    double seconds = EVENT_SECONDS);

// Records what reaches a sink from now until stop.
class SinkRecording {
  public:
    explicit SinkRecording(const std::string& sink);
    ~SinkRecording();
    SinkRecording(const SinkRecording&) = delete;
    SinkRecording& operator=(const SinkRecording&) = delete;
    // Waits until the recording holds at least `seconds` of sound: the recorder can take a while
    // to start on a busy machine. False when it did not within the deadline.
    bool waitFor(double seconds);
    // Ends the recording; the RMS level of each `window` seconds of it, both channels.
    std::vector<double> stop(double window = 0.01);
    // How much the recorder has written so far: marks a moment in the recording's own time.
    off_t mark() const;
    // Once stopped, the place in the recording of a mark, in seconds: the recorder writes each
    // cycle as it comes, so a mark trails the moment it was taken by a cycle or so at most.
    double secondsAt(off_t mark) const;

  private:
    std::string file_;
    std::unique_ptr<Child> recorder_;
    off_t header_ = 0;  // the bytes before the samples, known once stopped
};

// The longest run of levels below `floor`, leaving out the first `skip` (the recorder starting).
size_t longestBelow(const std::vector<double>& levels, double floor, size_t skip);
// A recording in 10 ms windows of one tone handed from one path to another (a move, an ending):
// at least `windows` of it after the recorder's start, in which the level is below half of
// `steady` for two quanta at most, or longer only by as much as in the `calm` windows before the
// hand-over (what the machine drops anyway), and never above 1.3 times it (both paths at once).
::testing::AssertionResult heardThroughout(const std::vector<double>& levels, double steady,
                                           size_t windows, size_t calm = 0);
// The 10 ms windows recorded before the mark, past the recorder's start.
size_t windowsBefore(const SinkRecording& recording, off_t mark);

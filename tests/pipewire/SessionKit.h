// What the tests against a private PipeWire session share: whether one runs, fake meeting
// programs, what reaches a sink, and where a stream is linked. The session is the one
// scripts/pipewire-session.sh starts; these tests never touch any other.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness/Mullwick.h"

// Skips the test when no private session runs.
#define REQUIRE_PIPEWIRE_SESSION()                                                              \
    do {                                                                                        \
        if (!haveSession())                                                                     \
            GTEST_SKIP() << "no private PipeWire session (scripts/test.sh starts one; so does " \
                            "scripts/pipewire-session.sh start)";                               \
    } while (0)

inline constexpr const char* SINK_A = "mullwick-sink-a";
inline constexpr const char* SINK_B = "mullwick-sink-b";
// The level of the tone the fake programs play, as RMS of a sine of amplitude 0.5.
inline constexpr double TONE_RMS = 0.35355;

// Whether a private session runs for this test. The first call also settles which one: the one
// CTest handed this test, when scripts/test.sh runs several side by side, or else the one the
// environment names; the test then holds it alone until it ends.
bool haveSession();

// The environment scripts/pipewire-session.sh prints for a session (`start` or `env`): each name
// with its value, or none to unset it. Empty, with `error` set, when a line cannot be taken.
using SessionEnvironment = std::vector<std::pair<std::string, std::optional<std::string>>>;
SessionEnvironment sessionEnvironment(const std::string& printed, std::string& error);
// The path of scripts/pipewire-session.sh.
std::string sessionScript();

// A private session of the test's own, started by scripts/pipewire-session.sh with more options
// ("--sinks-from-wireplumber"). While it lives the environment, and so every helper here and every
// child started, points at it; it is stopped and the environment put back when it goes.
class OwnSession {
  public:
    explicit OwnSession(const std::string& options);
    ~OwnSession();
    OwnSession(const OwnSession&) = delete;
    OwnSession& operator=(const OwnSession&) = delete;
    bool started() const { return !dir_.empty(); }
    // Runs a command of scripts/pipewire-session.sh on this session; true when it succeeded.
    bool run(const std::string& command) const;

  private:
    std::string dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // name, old value
    void set(const std::string& name, const std::optional<std::string>& value);
};

// A null sink as pipewire-pulse makes one, "mullwick-sink-<kind>": on a driver of its own, at the
// given rate, with the given channels (PulseAudio's names, comma-separated). Unloaded when it
// goes, or before, as a headset unplugged.
class NullSink {
  public:
    NullSink(const std::string& kind, int rate, const std::string& channelMap, unsigned channels);
    ~NullSink() { unload(); }
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;
    // Whether the sink was made and its node is there.
    bool made() const;
    void unload();
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    std::string module_;
};

// A process the test started, stopped when it goes.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Waits for it to end; false when it did not within the time.
    bool waitExit(double seconds);

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A WAV file of a long stereo tone of the given frequency at half of full scale, made once.
std::string toneFile(int hz);

// A fake meeting program: pw-play of a long tone with the given application properties; its
// stream's node is named after the binary.
// target: a sink to send it to through its own properties, or empty.
// extra: more properties in PipeWire's notation; hz: the tone's frequency (tones of different
// frequencies add up in power whatever their phase).
std::unique_ptr<Child> playTone(const std::string& binary, const std::string& appId,
                                const std::string& target = "", const std::string& extra = "",
                                int hz = 440);

// paplay (a PulseAudio client; its executable is pacat) playing a long tone of the given frequency,
// with more arguments before the file. Does not wait for it to be linked.
std::unique_ptr<Child> playPulseTone(int hz, const std::vector<std::string>& more = {});

// The RMS level that reaches the sink over about `seconds`, both channels.
double sinkLevel(const std::string& sink, double seconds = 0.6);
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

// The nodes the named node's output ports link to, without port names; empty when unlinked.
std::vector<std::string> linkedTo(const std::string& nodeName);
// The nodes the playback streams of mullwick's takeovers link to.
std::vector<std::string> mullwickPlaysTo();
// The id of the node with the given name, or 0.
unsigned streamNodeId(const std::string& nodeName);

// Whether the program's stream is linked into a takeover of mullwick's, and nothing else.
bool tapped(const std::string& program);
// Whether the program's stream is linked to that sink and nothing else.
bool direct(const std::string& program, const std::string& sink);
// The longest run of levels below `floor`, leaving out the first `skip` (the recorder starting).
size_t longestBelow(const std::vector<double>& levels, double floor, size_t skip);
// A recording in 10 ms windows of one tone handed from one path to another (a move, an ending):
// at least `windows` of it after the recorder's first 150 ms, in which the level is below half
// of `steady` for two quanta at most, or longer only by as much as in the `calm` windows before
// the hand-over (what the machine drops anyway), and never above 1.3 times it (both paths at
// once).
::testing::AssertionResult heardThroughout(const std::vector<double>& levels, double steady,
                                           size_t windows, size_t calm = 0);
// The 10 ms windows recorded before the mark, past the recorder's first 150 ms.
size_t windowsBefore(const SinkRecording& recording, off_t mark);
// Sleeps; only where a test must let time pass, never to wait for an event.
void pause(double seconds);

// Polls until the condition holds, at most `seconds`.
bool eventually(const std::function<bool()>& condition, double seconds);

// Makes the sink the default and waits until the session manager says so.
bool setDefaultSink(const std::string& name);
// What WirePlumber's restore-stream has saved on disk, empty when nothing.
std::string savedStreamState();
// Whether a saved stream target names a node of mullwick's, or is one for mullwick's own streams.
bool savedStateNamesMullwick();
// The "default" metadata's entry for a subject and key, as pw-metadata prints its value, or empty.
std::string metadataEntry(unsigned subject, const std::string& key);

// Entries of the "default" metadata (the session's own settings left out) whose subject, or whose
// target as a node's id, serial or name, is no node of the graph now: what a process that died
// holding streams would leave.
std::vector<std::string> entriesNamingNoNode();
// Target entries naming a node of a takeover of mullwick's (its capture or playback stream).
std::vector<std::string> entriesNamingMullwick();

// Sends a stream back to the default sink as a user would, so that restore-stream forgets the
// sink a test chose for it (it hands a saved choice to every later stream with the same
// media.role), and waits until it has saved that.
void sendToDefault(unsigned stream);

// mullwick on PipeWire with these arguments, once it has said "ready".
std::unique_ptr<Mullwick> startMullwick(std::vector<std::string> arguments = {});
// Sends "duck 0.25", lets the fall run its second, then measures the sink until it hears a
// quarter of `full` (within 5 % of full) or the deadline passes; the last level measured.
double duckAndSettle(Mullwick& mullwick, double full = TONE_RMS, const char* sink = SINK_A);

// Runs a command and returns its standard output.
std::string capture(const std::string& command);

// A fake meeting program as playTone, whose tone is on the left channel alone (the right one
// carries silence).
std::unique_ptr<Child> playLeftTone(const std::string& binary, const std::string& appId);
// The RMS level of each of `channels` channels that reaches the sink over about `seconds`, as a
// recorder of that many channels hears it (its own, linked to this sink alone); empty when the
// recording failed.
std::vector<double> sinkLevels(const std::string& sink, unsigned channels, double seconds = 0.6);
// The RMS level of each channel (left, right) that reaches the sink over about `seconds`.
std::pair<double, double> sinkChannelLevels(const std::string& sink, double seconds = 0.6);

// Sends "hold", waits for "holding <names>", then for `program` (the first name, when not given)
// to be linked into mullwick's capture alone.
::testing::AssertionResult holds(Mullwick& mullwick, const std::string& names,
                                 const std::string& program = "");

// The tests against the private session: skipped without one, and sink A is the default again
// after each, as the next test expects.
class PipeWireTest : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_PIPEWIRE_SESSION(); }
    void TearDown() override {
        if (haveSession()) setDefaultSink(SINK_A);
    }
};
template <typename Param>
class PipeWireTestWithParam : public PipeWireTest, public ::testing::WithParamInterface<Param> {};

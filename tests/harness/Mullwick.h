// Runs the real mullwick binary as a controlling application does: lines to its standard input,
// replies read from its standard output with generous deadlines.
//
// The deadlines are for events that must come: they only run out when a test is failing, so they
// are long enough for a sanitizer build on a busy machine. A wait that expects nothing (a quiet
// period, no line) is short, as it is what the test is about.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How long a test waits for an event that must come, here and in every harness.
inline constexpr double EVENT_SECONDS = 60.0;

class Mullwick {
  public:
    struct Options {
        std::string world;                       // world file text for the simulator
        std::vector<std::string> arguments;      // command-line arguments
        std::map<std::string, std::string> env;  // further environment
        bool wav = false;                        // ask the simulator for a WAV file
    };

    explicit Mullwick(Options options);
    ~Mullwick();
    Mullwick(const Mullwick&) = delete;
    Mullwick& operator=(const Mullwick&) = delete;

    void send(const std::string& line);  // writes line + "\n"
    void sendRaw(const std::string& bytes);
    void closeInput();
    // Closes our end of its standard output: what it writes from then on finds no reader.
    void closeOutput();

    // The next line, or nothing when none came within the deadline or the output ended.
    std::optional<std::string> line(double seconds = EVENT_SECONDS);
    // Reads lines until one equals `expected` or starts with it when it ends in a space; returns
    // the lines read before it. Fails the test when it does not come.
    std::vector<std::string> waitFor(const std::string& expected, double seconds = EVENT_SECONDS);
    // True when no line arrives within the given time.
    bool quietFor(double seconds);

    // Waits for the process to end; its exit status, or -1 when it did not end in time or ended
    // by a signal.
    int waitExit(double seconds = EVENT_SECONDS);
    void kill(int signal);

    pid_t pid() const { return pid_; }
    // The most memory the process has had resident so far (VmHWM), in KiB; -1 once it has ended.
    long peakMemoryKiB() const;
    const std::string& tracePath() const { return tracePath_; }
    const std::string& wavPath() const { return wavPath_; }
    std::vector<std::string> trace() const;  // the trace's lines, events included
    std::string stderrText() const;

  private:
    std::string dir_;
    std::string tracePath_;
    std::string wavPath_;
    std::string stderrPath_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    bool ended_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

// The program's replies that may come at any time besides answers.
bool isNotice(const std::string& line);

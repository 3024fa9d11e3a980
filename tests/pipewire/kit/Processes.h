// What a test starts and waits on: the session's tools run to their end for their output, fake
// programs and recorders left running in the background, and polling until a condition holds.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// A process the test started, its output thrown away; stopped when it goes.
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

// Runs a shell command and returns its standard output.
std::string capture(const std::string& command);

// A folder of the test process's own for the files its children write (tones, recordings),
// removed with everything in it when the process ends.
std::string testFolder();

// Polls until the condition holds, at most `seconds`.
bool eventually(const std::function<bool()>& condition, double seconds);
// Sleeps; only where a test must let time pass, never to wait for an event.
void pause(double seconds);

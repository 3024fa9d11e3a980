// The private PipeWire session a test runs against: the one scripts/pipewire-session.sh starts,
// never any other. A test learns here whether one runs, and may start one of its own.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Skips the test when no private session runs.
#define REQUIRE_PIPEWIRE_SESSION()                                                              \
    do {                                                                                        \
        if (!haveSession())                                                                     \
            GTEST_SKIP() << "no private PipeWire session (scripts/test.sh starts one; so does " \
                            "scripts/pipewire-session.sh start)";                               \
    } while (0)

// Whether a private session runs for this test. The first call also settles which one: the one
// CTest handed this test, when scripts/test.sh runs several side by side, or else the one the
// environment names; the test then holds it alone until it ends.
bool haveSession();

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

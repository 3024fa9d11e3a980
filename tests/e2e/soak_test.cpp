// The real binary on the simulated audio system for a while, in a generated world where meeting
// programs start and exit, the default device changes and is unplugged, and failures and capture
// refusals come and go, while a controlling side sends random commands. Throughout, every reply is
// a protocol line, every status agrees with what was announced and comes within a deadline; at
// the end every tap and aggregate device made is gone and the process exits with status 0.
//
// MULLWICK_SOAK_SECONDS sets the length (20 s), MULLWICK_SOAK_SEED the seed (printed on failure).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/Mullwick.h"
#include "harness/Protocol.h"
#include "harness/Trace.h"

namespace {

double soakSeconds() {
    const char* text = std::getenv("MULLWICK_SOAK_SECONDS");
    return text ? std::max(1.0, std::atof(text)) : 20.0;
}

uint64_t soakSeed() {
    const char* text = std::getenv("MULLWICK_SOAK_SEED");
    return text ? std::strtoull(text, nullptr, 10) : 20261216;
}

struct Program {
    const char* bundle;
    const char* name;
};

const Program MEETING[] = {{"us.zoom.xos", "zoom.us"},
                           {"com.google.Chrome", "Google Chrome"},
                           {"org.mozilla.firefox", "Firefox"},
                           {"com.microsoft.teams2", "Microsoft Teams"}};
const Program OTHER[] = {{"com.apple.Music", "Music"}, {"com.spotify.client", "Spotify"}};

// Failures that come and go: each fails a few calls, then the call works again. Destroying is
// left out: a tap the system refuses to destroy stays, whatever the program does.
const char* const FAILURES[] = {
    "AudioHardwareCreateProcessTap -1",
    "AudioHardwareCreateProcessTap '!hog'",
    "AudioHardwareCreateAggregateDevice -50",
    "AudioDeviceCreateIOProcIDWithBlock -1",
    "AudioDeviceStart -1",
    "AudioDeviceStart '!hog'",
    "AudioObjectGetPropertyData:dOut -1",
    "AudioObjectGetPropertyData:prs# -1",
    "AudioObjectGetPropertyData:nsrt -1",
    "AudioObjectSetPropertyData:tdsc '!hog'",
};

// A world and how many timed statements of each kind it holds.
struct SoakWorld {
    std::string text;
    std::map<std::string, int> events;
};

SoakWorld generateWorld(std::mt19937_64& random, double seconds) {
    auto uniform = [&](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    auto pick = [&](size_t count) { return size_t(random() % count); };

    SoakWorld world;
    std::string& w = world.text;
    w += "device spk \"Speakers\" default\ndevice hp \"Headphones\" channels=1\n"
         "device usb \"USB Audio\" rate=44100 channels=4 noninterleaved\n";
    const std::vector<std::string> uids = {"spk", "hp", "usb"};
    const std::map<std::string, std::string> names = {
        {"spk", "Speakers"}, {"hp", "Headphones"}, {"usb", "USB Audio"}};
    std::set<std::string> plugged(uids.begin(), uids.end());
    std::vector<int> running;
    int nextPid = 1000;
    auto process = [&](const Program& p) {
        running.push_back(nextPid);
        return "process " + std::to_string(nextPid++) + " " + p.bundle + " \"" + p.name + "\"";
    };
    w += process(MEETING[0]) + "\n" + process(MEETING[1]) + "\n" + process(OTHER[0]) + "\n";

    // Statements by time; the world file keeps file order among equal times.
    std::multimap<double, std::string> timed;
    auto at = [&](double t, const std::string& kind, const std::string& statement) {
        timed.emplace(t, statement);
        world.events[kind] += 1;
    };
    double capturedUntil = 0;
    for (double t = uniform(0.3, 1.0); t < seconds; t += uniform(0.2, 1.2)) {
        const size_t kind = pick(10);
        if (kind < 3 || (kind < 5 && running.empty())) {
            const bool meeting = pick(4) != 0;
            at(t, "process starts", process(meeting ? MEETING[pick(4)] : OTHER[pick(2)]));
        } else if (kind < 5) {
            const size_t i = pick(running.size());
            at(t, "process exits", "exit " + std::to_string(running[i]));
            running.erase(running.begin() + long(i));
        } else if (kind < 7) {
            at(t, "default changes", "default " + uids[pick(uids.size())]);
        } else if (kind == 7) {
            // Unplugged, and plugged in again a little later (while unplugged, "default" to it
            // is ignored, and with no device left there is no output at all).
            const std::string uid = uids[pick(uids.size())];
            if (!plugged.count(uid)) continue;
            const double back = t + uniform(0.5, 3.0);
            at(t, "device unplugged", "unplug " + uid);
            at(back, "device plugged in", "device " + uid + " \"" + names.at(uid) + "\"");
            plugged.erase(uid);
            // The generator does not follow the timeline exactly; a second unplug before the
            // device is back is ignored by the world and costs nothing.
            if (back < seconds) plugged.insert(uid);
        } else if (kind == 8) {
            at(t, "failure",
               std::string("fail ") + FAILURES[pick(std::size(FAILURES))] +
                   " times=" + std::to_string(1 + pick(3)));
        } else if (t > capturedUntil) {
            capturedUntil = t + uniform(0.5, 4.0);
            at(t, "capture refused", "deny-capture");
            at(capturedUntil, "capture allowed", "allow-capture");
        }
    }
    char time[32];
    for (const auto& [t, statement] : timed) {
        std::snprintf(time, sizeof time, "%.3f", t);
        w += std::string("at ") + time + " " + statement + "\n";
    }
    return world;
}

// A line no command word begins: it must come back as "unknown WORD" (first word only).
std::string junk(std::mt19937_64& random) {
    static const char* const starts[] = {"Hold", "stat", "#", "zz", "\xff", "\xc3\xa9", "\x01"};
    static const std::string pieces[] = {"a",        " ",    "\t",   "0.5",     "\xe2\x80\xa8",
                                         "\xc0\xaf", "\x7f", "quit", {"\0", 1}, "\xf0\x9f\x8e\xa7"};
    std::string line = starts[random() % std::size(starts)];
    const size_t count = random() % 6;
    for (size_t i = 0; i < count; ++i) line += pieces[random() % std::size(pieces)];
    return line;
}

// The controlling side: sends commands, reads every line, keeps what the lines announced and
// checks each status against it.
class Controller {
  public:
    Controller(Mullwick& m, uint64_t seed) : m_(m), random_(seed) {}

    // One random command, then (mostly) a status, whose answer is awaited.
    void step() {
        const size_t kind = random_() % 20;
        if (kind < 5) {
            send("hold");
            wantHold_ = true;
            refusedSinceHold_ = false;
        } else if (kind < 8) {
            send("release");
            wantHold_ = false;
            wanted_ = "1.00";
        } else if (kind < 12) {
            const int level = int(random_() % 120) - 10;  // -0.10 ... 1.09, clamped to 0 ... 1
            char word[16];
            std::snprintf(word, sizeof word, "%.2f", level / 100.0);
            const bool bare = random_() % 4 == 0;
            send(bare ? "duck" : std::string("duck ") + word);
            const int clamped = bare ? 25 : std::clamp(level, 0, 100);
            std::snprintf(word, sizeof word, "%.2f", clamped / 100.0);
            wanted_ = word;
        } else if (kind < 14) {
            send("restore");
            wanted_ = "1.00";
        } else if (kind < 17) {
            send(junk(random_));
            ++unknownsSent_;
        }
        if (kind >= 17 || random_() % 3 != 0) awaitStatus();
        readFor(double(random_() % 300) / 1000.0);
    }

    // Reads what comes for a while without sending anything.
    void readFor(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const double left =
                std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return;
            const auto line = m_.line(left);
            if (!line) return;
            take(*line);
        }
    }

    void send(const std::string& line) {
        m_.send(line);
        ++commands_;
    }

    std::map<std::string, int> seen;  // lines by their first word
    int commands() const { return commands_; }

  private:
    // Sends status and reads up to its answer, which must come within a generous deadline even
    // while a takeover is being built on a device that never comes alive.
    void awaitStatus() {
        send("status");
        for (;;) {
            const auto line = m_.line();
            ASSERT_TRUE(line) << "no answer to status within " << EVENT_SECONDS << " s";
            take(*line);
            if (line->rfind("status ", 0) == 0) break;
        }
        EXPECT_EQ(seen["unknown"], unknownsSent_) << "each junk line is answered by one unknown";
    }

    void take(const std::string& line) {
        EXPECT_TRUE(isProtocolLine(line)) << "not a protocol line: " << line;
        seen[line.substr(0, line.find(' '))] += 1;
        if (line.rfind("holding ", 0) == 0) {
            announcedHolding_ = holdingCount(line);
        } else if (line == "released" || line == "waiting" || line.rfind("cannot ", 0) == 0) {
            announcedHolding_ = 0;
            if (line == "cannot not-allowed") refusedSinceHold_ = true;
        } else if (const auto s = statusState(line)) {
            check(*s, line);
        }
    }

    void check(const StatusState& s, const std::string& line) {
        EXPECT_EQ(s.holding, announcedHolding_)
            << "the status disagrees with the last holding/released/waiting/cannot: " << line;
        if (!wantHold_) {
            EXPECT_NE(s.state, "waiting") << "after release nothing waits: " << line;
        }
        if (wantHold_ && !refusedSinceHold_) {
            EXPECT_NE(s.state, "idle") << "a hold is wanted and was never refused: " << line;
        }
        EXPECT_NE(line.find("(wanted " + wanted_ + ")"), std::string::npos)
            << "the last duck, restore or release said " << wanted_ << ": " << line;
    }

    Mullwick& m_;
    std::mt19937_64 random_;
    int commands_ = 0;
    int unknownsSent_ = 0;
    int announcedHolding_ = 0;
    bool wantHold_ = false;
    bool refusedSinceHold_ = false;
    std::string wanted_ = "1.00";
};

TEST(Soak, RandomCommandsInAChangingWorld) {
    const double seconds = soakSeconds();
    const uint64_t seed = soakSeed();
    SCOPED_TRACE("MULLWICK_SOAK_SEED=" + std::to_string(seed) +
                 " MULLWICK_SOAK_SECONDS=" + std::to_string(seconds));
    std::mt19937_64 random(seed);
    const SoakWorld world = generateWorld(random, seconds);

    Mullwick::Options options;
    options.world = world.text;
    Mullwick m(options);
    ASSERT_EQ(m.line(), "ready");
    Controller controller(m, random());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end && !testing::Test::HasFatalFailure())
        controller.step();
    controller.send("quit");
    EXPECT_EQ(m.waitExit(), 0) << "quit ends with status 0";
    controller.readFor(1.0);

    const Trace trace(m.trace());
    EXPECT_TRUE(trace.allDestroyed()) << "a tap or aggregate device was left behind";
    // Standard error carries only the diagnostics of the failures the world injects.
    std::istringstream errors(m.stderrText());
    for (std::string line; std::getline(errors, line);)
        EXPECT_EQ(line.rfind("mullwick: a takeover could not be built: ", 0), 0u) << line;
    EXPECT_GT(controller.seen["holding"], 0) << "the world never let a takeover be built";
    EXPECT_GT(controller.seen["status"], 0);

    std::string summary = "soak: " + std::to_string(seconds) + " s, seed " + std::to_string(seed) +
                          ", " + std::to_string(controller.commands()) + " commands, " +
                          std::to_string(trace.count("AudioHardwareCreateProcessTap")) +
                          " taps made;";
    for (const auto& [kind, count] : world.events)
        summary += " " + std::to_string(count) + " " + kind + ",";
    summary += " lines:";
    for (const auto& [word, count] : controller.seen)
        summary += " " + word + " " + std::to_string(count);
    std::printf("%s\n", summary.c_str());
}

}  // namespace

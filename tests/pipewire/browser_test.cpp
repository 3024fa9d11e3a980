// A real browser on the private PipeWire session: Debian's Chromium (and Firefox ESR where it is
// installed), headless, plays a page with an audio element through pipewire-pulse. With no
// options a plain hold catches it by what it reports, and the sink hears the duck and the return.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "harness/Mullwick.h"
#include "kit/Graph.h"
#include "kit/Levels.h"
#include "kit/MullwickOnPipeWire.h"
#include "kit/PipeWireTest.h"
#include "kit/Players.h"
#include "kit/Processes.h"
#include "kit/Sinks.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double decibels(double ratio) { return 20.0 * std::log10(ratio); }

bool installed(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A folder of its own for one browser run: the page, its sound, the profile and HOME.
class Scratch {
  public:
    Scratch() {
        char pattern[] = "/tmp/mullwick-browser-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) throw std::runtime_error("mkdtemp failed");
        dir_ = made;
    }
    ~Scratch() {
        std::error_code ignored;
        if (!std::getenv("MULLWICK_KEEP_TEST_FILES")) fs::remove_all(dir_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

// A page that plays a 440 Hz sine of amplitude 0.5 from a file beside it (no network), long
// enough that the test never hears the loop come round.
std::string writePage(const std::string& dir) {
    const std::string tone = dir + "/tone.wav";
    const std::string command =
        "sox -n -r 48000 -c 2 -b 16 " + tone + " synth 180 sine 440 vol 0.5 2>/dev/null";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "sox could not make " << tone;
    const std::string page = dir + "/meeting.html";
    std::ofstream(page) << "<!doctype html><html><body>\n"
                           "<audio id=\"sound\" src=\"tone.wav\" loop autoplay></audio>\n"
                           "<script>document.getElementById('sound').play();</script>\n"
                           "</body></html>\n";
    return "file://" + page;
}

// A browser and every process it starts, in a process group of their own, all ended with it.
class Browser {
  public:
    Browser(const std::vector<std::string>& argv, const std::string& home) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("HOME=", 0) != 0) envText.emplace_back(*e);
        envText.push_back("HOME=" + home);
        std::vector<char*> env;
        for (std::string& e : envText) env.push_back(e.data());
        env.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const std::string log = home + "/browser.log";
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        if (posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), env.data()) != 0)
            pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) ADD_FAILURE() << "cannot start " << argv[0];
    }

    ~Browser() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        if (!reaped(10.0)) {
            ::kill(-pid_, SIGKILL);
            reaped(10.0);
        }
        // Helpers that outlive the first process are in the group too.
        ::kill(-pid_, SIGKILL);
    }

    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

  private:
    bool reaped(double seconds) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return true;
            pause(0.05);
        }
        return false;
    }

    pid_t pid_ = -1;
};

struct BrowserCase {
    const char* name;
    const char* program;  // the command that starts it
    const char* node;     // its playback stream's node.name
    const char* shown;    // the name mullwick gives it: its executable
    std::function<std::vector<std::string>(const std::string& dir, const std::string& url)> argv;
};

void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> chromiumArgv(const std::string& dir, const std::string& url) {
    return {"chromium",
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--autoplay-policy=no-user-gesture-required",
            "--user-data-dir=" + dir + "/profile",
            url};
}

// Autoplay allowed; nothing that reaches out to the network on its own; in mono when asked, as
// Firefox plays for a user who turned on mono audio.
std::vector<std::string> firefoxArgv(const std::string& dir, const std::string& url, bool mono) {
    const std::string profile = dir + "/profile";
    fs::create_directories(profile);
    std::ofstream(profile + "/user.js")
        << "user_pref(\"media.autoplay.default\", 0);\n"
           "user_pref(\"media.autoplay.blocking_policy\", 0);\n"
           "user_pref(\"accessibility.monoaudio.enable\", "
        << (mono ? "true" : "false")
        << ");\n"
           "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
           "user_pref(\"app.update.enabled\", false);\n"
           "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
           "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
           "user_pref(\"browser.safebrowsing.update.enabled\", false);\n"
           "user_pref(\"network.captive-portal-service.enabled\", false);\n"
           "user_pref(\"network.connectivity-service.enabled\", false);\n"
           "user_pref(\"extensions.update.enabled\", false);\n";
    return {"firefox-esr", "--headless", "--no-remote", "--profile", profile, url};
}

std::vector<std::string> firefoxStereoArgv(const std::string& dir, const std::string& url) {
    return firefoxArgv(dir, url, false);
}

std::vector<std::string> firefoxMonoArgv(const std::string& dir, const std::string& url) {
    return firefoxArgv(dir, url, true);
}

// The test page playing in the case's browser, heard on sink A at a steady level (`direct`): what
// a hold must keep, and what levels are measured against. `direct` stays 0 when it never got
// there, and the test has failed.
struct PlayingBrowser {
    explicit PlayingBrowser(const BrowserCase& c);
    Scratch scratch;
    Browser browser;
    double direct = 0;
};

PlayingBrowser::PlayingBrowser(const BrowserCase& c)
    : browser(c.argv(scratch.dir(), writePage(scratch.dir())), scratch.dir()) {
    // A browser takes its time to start, the more so under a sanitizer on a loaded machine.
    if (!eventually([&] { return linkedTo(c.node) == std::vector<std::string>{SINK_A}; },
                    2 * EVENT_SECONDS)) {
        ADD_FAILURE() << c.program << " never played to " << SINK_A << "; its output is in "
                      << scratch.dir() << "/browser.log (MULLWICK_KEEP_TEST_FILES=1 keeps it)";
        return;
    }
    // A browser may take a moment to reach its level, so it counts once two readings in a row
    // agree.
    double level = 0;
    double previous = -1;
    if (!eventually(
            [&] {
                previous = std::exchange(level, sinkLevel(SINK_A, 1.0));
                return level > 0.5 * TONE_RMS && std::abs(level - previous) < 0.02 * level;
            },
            EVENT_SECONDS)) {
        ADD_FAILURE() << "the page never played at a steady level; last RMS " << level;
        return;
    }
    direct = level;
    if (std::abs(decibels(direct / TONE_RMS)) > 0.5) {
        std::cout << "[ " << c.name << " ] plays at " << decibels(direct / TONE_RMS)
                  << " dB of the page's tone without mullwick; its streams:" << std::endl;
        (void)std::system("pactl list sink-inputs | grep -E 'Sample|Channel Map|Volume|app.*name'");
    }
}

class RealBrowser : public PipeWireTestWithParam<BrowserCase> {
  protected:
    void SetUp() override {
        PipeWireTest::SetUp();
        if (IsSkipped()) return;
        if (!installed(GetParam().program))
            GTEST_SKIP() << GetParam().program
                         << " is not installed (scripts/setup.sh --tests installs it)";
        if (!std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "no pipewire-pulse in the private session (PULSE_SERVER unset)";
    }
};

TEST_P(RealBrowser, PlainHoldCatchesItAndTheSinkHearsTheDuck) {
    const BrowserCase& c = GetParam();
    PlayingBrowser page(c);
    ASSERT_GT(page.direct, 0.0);
    const double direct = page.direct;

    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, c.shown, c.node));

    // What the sink hears once a command has taken effect. A loaded machine may drop a cycle
    // during one measurement; a level that is wrong stays wrong for the whole deadline.
    std::string heard;
    const auto settlesAt = [&](const char* when, double wantDb) {
        heard += std::string(heard.empty() ? "" : "; ") + when + ":";
        return eventually(
            [&] {
                const double db = decibels(sinkLevel(SINK_A, 1.0) / direct);
                heard += " " + std::to_string(db);
                return std::abs(db - wantDb) <= 0.5;
            },
            15.0);
    };
    pause(0.5);
    EXPECT_TRUE(settlesAt("held", 0.0)) << heard;

    mullwick->send("duck 0.25");
    pause(1.5);
    EXPECT_TRUE(settlesAt("ducked", -12.04)) << heard;

    mullwick->send("restore");
    pause(2.0);
    EXPECT_TRUE(settlesAt("restored", 0.0)) << heard;

    mullwick->send("release");
    mullwick->waitFor("released");
    EXPECT_TRUE(eventually([&] { return linkedTo(c.node) == std::vector<std::string>{SINK_A}; },
                           EVENT_SECONDS));
    pause(1.5);
    EXPECT_TRUE(settlesAt("released", 0.0)) << heard;
    std::cout << "[ " << c.name << " ] dB: direct " << decibels(direct / TONE_RMS) << "; " << heard
              << "\n";

    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

// Held and ducked, the default output moves to a sink at another rate on a driver of its own, as
// a headset's: the browser is heard there ducked as it was heard directly, and the status says
// it holds.
TEST_P(RealBrowser, HeldItFollowsTheDefaultToASinkOnADriverOfItsOwn) {
    const BrowserCase& c = GetParam();
    NullSink headset("own44k", 44100, "front-left,front-right", 2);
    ASSERT_TRUE(headset.made()) << "pactl could not make " << headset.name();
    PlayingBrowser page(c);
    ASSERT_GT(page.direct, 0.0);
    const double direct = page.direct;

    auto mullwick = startMullwick();
    ASSERT_TRUE(holds(*mullwick, c.shown, c.node));
    mullwick->send("duck 0.25");
    std::string heard;
    const auto settlesAt = [&](const std::string& sink, double wantDb) {
        heard += (heard.empty() ? "" : "; ") + sink + ":";
        return eventually(
            [&] {
                const double db = decibels(sinkLevel(sink, 1.0) / direct);
                heard += " " + std::to_string(db);
                return std::abs(db - wantDb) <= 0.5;
            },
            30.0);
    };
    EXPECT_TRUE(settlesAt(SINK_A, -12.04)) << heard;

    ASSERT_TRUE(setDefaultSink(headset.name()));
    mullwick->waitFor("output ");
    mullwick->waitFor(std::string("holding ") + c.shown);
    EXPECT_TRUE(settlesAt(headset.name(), -12.04)) << heard;
    const std::string status = statusOf(*mullwick);
    EXPECT_EQ(status.rfind("status holding ", 0), 0u) << status;

    mullwick->send("quit");
    EXPECT_EQ(mullwick->waitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Debian, RealBrowser,
                         testing::Values(BrowserCase{"Chromium", "chromium", "Chromium", "chromium",
                                                     chromiumArgv},
                                         BrowserCase{"FirefoxEsr", "firefox-esr", "Firefox",
                                                     "firefox-esr", firefoxStereoArgv},
                                         BrowserCase{"FirefoxEsrMono", "firefox-esr", "Firefox",
                                                     "firefox-esr", firefoxMonoArgv}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

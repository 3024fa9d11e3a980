#include "control/Startup.h"

#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "control/Commands.h"
#include "control/Guardian.h"
#include "control/HoldController.h"
#include "control/Options.h"
#include "control/Usage.h"
#include "coreaudio/Properties.h"
#include "discovery/MeetingPrograms.h"
#include "platform/audio/AudioBackend.h"
#include "platform/foundation/Guardian.h"
#include "platform/foundation/LineWriter.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Signals.h"
#include "platform/foundation/Text.h"

namespace {

// A line longer than this is no command; it is dropped unread so that memory stays bounded.
constexpr size_t MAX_LINE = 1 << 20;

// Reads one line without its ending (LF or CRLF). A last line that the end of input cuts short
// counts too, but a CR ends no line: at the end of input it stays part of the line. False at the
// end of input.
bool readLine(std::string& line) {
    line.clear();
    bool overlong = false;
    bool any = false;
    for (;;) {
        const int c = getc_unlocked(stdin);
        if (c == EOF) {
            if (!any || overlong) return false;
            return true;
        }
        any = true;
        if (c == '\n') {
            if (overlong) {
                overlong = false;
                line.clear();
                any = false;
                continue;
            }
            break;
        }
        if (overlong) continue;
        if (line.size() >= MAX_LINE) {
            overlong = true;
            line.clear();
            continue;
        }
        line.push_back(char(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Commands read but not yet handled. The reader waits while this many are pending, so a client
// that writes faster than we answer, or reads none of our answers while we wait to write them,
// fills its pipe and waits instead of growing our memory without bound.
constexpr int MAX_PENDING = 256;

class Backlog {
  public:
    Backlog(DispatchQueue& control, HoldController& controller)
        : control_(control), controller_(controller) {}

    // Waits for room, then hands the line to the control queue.
    void handOver(std::string line) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            room_.wait(lock, [this] { return pending_ < MAX_PENDING; });
            ++pending_;
        }
        control_.async([this, line = std::move(line)] {
            handleCommand(controller_, line);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --pending_;
            }
            room_.notify_one();
        });
    }

  private:
    DispatchQueue& control_;
    HoldController& controller_;
    std::mutex mutex_;
    std::condition_variable room_;
    int pending_ = 0;
};

// "quit" and the end of input end the process on the control queue, after the commands already
// handed to it: a client that writes its commands and closes its end still gets their replies, and
// the ending can never overlap a start or stop in progress there. Nothing more is read.
void readerLoop(DispatchQueue& control, HoldController& controller) {
    // Lives as long as the process: handed-over commands refer to it until it ends.
    Backlog* const backlog = new Backlog(control, controller);
    std::string raw;
    while (readLine(raw)) {
        std::string line = trimmed(raw);
        if (line == "quit") break;
        if (line.empty()) continue;
        backlog->handOver(std::move(line));
    }
    control.async([&controller] { controller.endInOrder(); });
    for (;;) pause();  // the process ends on the control queue
}

// Replies wait here while the client does not read them; once this much waits, further replies
// are dropped whole, so command handling never waits for the client and memory stays bounded.
// It holds the longest reply: an echoed word of 1 MiB, each byte of it perhaps made a U+FFFD.
constexpr size_t REPLY_BACKLOG = 4 << 20;
// How long the end of the process waits for the client to take the replies still waiting.
constexpr double LAST_REPLIES_SECONDS = 0.2;

// The signals that end the process in order (SIGTERM, SIGINT, SIGHUP), stop it (SIGTSTP) and tell
// it that it runs again (SIGCONT).
const std::vector<int> WATCHED_SIGNALS = {SIGTERM, SIGINT, SIGHUP, SIGTSTP, SIGCONT};

// Ends the process with status 0: the audio system shuts down, and the client gets a last moment
// to take the replies that still wait (none before there is a writer).
[[noreturn]] void endProcess(LineWriter* replies) {
    std::fflush(stdout);
    if (AudioBackend* backend = audioBackend()) backend->shutdown();
    if (replies) replies->flush(LAST_REPLIES_SECONDS);
    exitProcess(0);
}

// --list: the meeting programs a hold would take now, one line each; then the process ends.
[[noreturn]] void listPrograms(const ProgramFilter& filter) {
    // What is not taken goes to the diagnostics, for an author who wonders why.
    for (const Proc& program : audioPrograms()) {
        if (!isMeetingProgram(program, filter)) {
            logDebug("not taken: " + programIdentity(program));
            continue;
        }
        const std::string line = programIdentity(program) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    endProcess(nullptr);
}

struct Running {
    DispatchQueue& control;
    HoldController& controller;
};

// The controller and the event sources that feed its queue: the default-output listener, the look
// and flow timers, the guardian and the signals. What this sets up lives as long as the process:
// queued work and other threads refer to it until the process ends.
Running startController(const ProgramFilter& filter) {
    // Before any thread that may write a reply.
    LineWriter* const replies = new LineWriter(STDOUT_FILENO, REPLY_BACKLOG);
    DispatchQueue* const control = new DispatchQueue("mullwick.control");
    Takeover* const take = new Takeover();
    HoldController* const controller = new HoldController(
        {.take = *take,
         .control = *control,
         .filter = filter,
         .replies = [replies](std::string line) { replies->put(std::move(line)); },
         .end = [replies] { endProcess(replies); }});

    static const AudioObjectPropertyAddress outAddr =
        addr(kAudioHardwarePropertyDefaultOutputDevice);
    AudioObjectAddPropertyListenerBlock(
        sys, &outAddr, control,
        [controller](uint32_t, const AudioObjectPropertyAddress*) { controller->outputChanged(); });

    DispatchTimer* const look =
        new DispatchTimer(*control, 2.0, 2.0, [controller] { controller->lookTick(); });
    look->resume();
    DispatchTimer* const flow =
        new DispatchTimer(*control, HoldController::FLOW_TICK, HoldController::FLOW_TICK,
                          [controller] { controller->flowTick(); });
    flow->resume();
    startGuarding(*controller, *control);

    watchSignals(WATCHED_SIGNALS, [controller](int signal) { controller->onSignal(signal); });
    return {*control, *controller};
}

}  // namespace

int runMullwick(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == GUARDIAN_ARGUMENT)
        return runGuardian(std::vector<std::string>(argv + 1, argv + argc), audioGiveBackFor);
    const CommandLine options = parseCommandLine(std::vector<std::string>(argv, argv + argc));
    for (const std::string& ignored : options.ignored)
        logLine("ignoring \"" + ignored + "\": " +
                (ignored.starts_with("--only ") ? "only the first --only counts"
                                                : "no option of this version") +
                " (see mullwick --help)");
    if (options.help || options.version) {
        const std::string text = options.help ? usageText() : versionText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (!options.error.empty()) {
        logLine(options.error + " (see mullwick --help)");
        return 2;
    }
    // Taken by one thread of their own once the control queue is there to hand them to.
    holdSignals(WATCHED_SIGNALS);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A client that closes its end of our output must not kill us; lines written then are lost.
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    if (!audioSelectBackend(error)) {
        logLine(error);
        return 2;
    }
    const ProgramFilter filter = programFilter(options.only, options.exclude);
    if (options.list) listPrograms(filter);
    const Running running = startController(filter);
    running.controller.say("ready");

    // Blocks in a read of standard input for the life of the process; nothing joins it, the
    // process ends on the control queue.
    std::thread reader([running] { readerLoop(running.control, running.controller); });
    reader.detach();
    dispatchMain();
}

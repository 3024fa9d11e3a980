// The command interpreter fed arbitrary lines, with the takeover and the simulated audio system
// behind it. The first byte picks one of a few worlds; the rest are command lines. Each line is
// handled on the control queue as the reader thread would hand it over, then the simulator plays
// one IO cycle, so render runs between commands. Every reply must be a protocol line, a takeover
// must be running exactly when processes are held, and at the end of each input everything built
// is taken down again (read from the simulator's trace).
//
// Lines whose first word is "quit" are skipped: quit ends the process, which would end the fuzzer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "control/Commands.h"
#include "control/Hold.h"
#include "control/State.h"
#include "discovery/MeetingPrograms.h"
#include "harness/Protocol.h"
#include "harness/Trace.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "platform/foundation/Text.h"

// The simulator's devices are ready at once; the start-up wait for them only slows the fuzzer.
extern "C" int usleep(useconds_t) { return 0; }

namespace {

const char* const WORLDS[] = {
    // Two meeting programs and one other, as in the demo.
    "device spk \"Speakers\" default\ndevice hp \"Headphones\" channels=1\n"
    "process 4101 us.zoom.xos \"zoom.us\" tone=440\n"
    "process 4102 com.google.Chrome \"Google Chrome\" tone=660\n"
    "process 4103 com.apple.Music \"Music\"\n",
    // Capture refused.
    "device spk \"Speakers\" default\nprocess 4101 us.zoom.xos \"zoom.us\"\ndeny-capture\n",
    // Building fails at different steps, for a while.
    "device spk \"Speakers\" default\nprocess 4101 us.zoom.xos \"zoom.us\"\n"
    "fail AudioHardwareCreateAggregateDevice -1 times=2\nfail AudioDeviceStart '!hog' times=1\n",
    // A tap in 16-bit samples, and a non-interleaved tap on a non-interleaved device.
    "device spk \"Speakers\" default\nprocess 4101 us.zoom.xos \"zoom.us\"\ntap-format int16\n",
    "device spk \"Speakers\" channels=4 noninterleaved default\n"
    "process 4101 us.zoom.xos \"zoom.us\"\ntap-format float noninterleaved channels=2\n",
    // No device at all; no meeting program.
    "process 4101 us.zoom.xos \"zoom.us\"\n",
    "device spk \"Speakers\" default\nprocess 4103 com.apple.Music \"Music\"\n",
    // A device that never comes alive, and a null IO block.
    "device spk \"Speakers\" default\nprocess 4101 us.zoom.xos \"zoom.us\"\nnever-alive\n",
    "device spk \"Speakers\" default\nprocess 4101 us.zoom.xos \"zoom.us\"\nnull-ioproc\n",
};
constexpr size_t WORLD_COUNT = sizeof WORLDS / sizeof WORLDS[0];

int outputFd = -1;  // standard output, redirected into memory
int traceFd = -1;   // the simulator's trace, in memory
std::string tracePath;

void setUp() {
    // Replies go to standard output; collect them in memory to check them.
    outputFd = memfd_create("mullwick-fuzz-output", 0);
    traceFd = memfd_create("mullwick-fuzz-trace", 0);
    if (outputFd < 0 || traceFd < 0 || dup2(outputFd, STDOUT_FILENO) < 0) std::abort();
    tracePath = "/proc/self/fd/" + std::to_string(traceFd);

    args = {"mullwick"};
    only.clear();
    terms = MEETING_PROGRAMS;
    excluded.clear();
    control = new DispatchQueue("mullwick.control");
    take = new Takeover();
    outAddr = addr(kAudioHardwarePropertyDefaultOutputDevice);
}

std::string readAll(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n <= 0) break;
        text.append(chunk, size_t(n));
        at += n;
    }
    return text;
}

void checkReplies() {
    std::fflush(stdout);
    const std::string text = readAll(STDOUT_FILENO);
    if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) std::abort();
    if (!text.empty() && text.back() != '\n') {
        std::fprintf(stderr, "a reply without its line ending: %s\n", text.c_str());
        std::abort();
    }
    size_t begin = 0;
    while (begin < text.size()) {
        const size_t end = text.find('\n', begin);
        const std::string line = text.substr(begin, end - begin);
        if (!isProtocolLine(line)) {
            std::fprintf(stderr, "not a protocol line: %s\n", line.c_str());
            std::abort();
        }
        begin = end + 1;
    }
}

// What "release" and its follow-up do, at once, and the gain state of a fresh start.
void reset() {
    wanted = false;
    releaseFollowUp();
    take->stop();
    held.clear();
    saidWaiting = false;
    failures = 0;
    nextTry = distantPast();
    take->target.store(1.0f);
    take->cur.store(1.0f);
    take->lastLevel.store(0.25f);
    take->fade(1.0f);
}

bool isQuit(const std::string& line) { return line.substr(0, line.find(' ')) == "quit"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (setUp(), true);
    (void)ready;
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    control->sync([&] {
        SimOptions options;
        options.tracePath = tracePath;
        SimAudioSystem& sim = useSimWorld(WORLDS[data[0] % WORLD_COUNT], options);
        size_t begin = 0;
        while (begin < input.size()) {
            size_t end = input.find('\n', begin);
            if (end == std::string_view::npos) end = input.size();
            std::string_view raw = input.substr(begin, end - begin);
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            begin = end + 1;
            const std::string line = trimmed(raw);
            if (line.empty() || isQuit(line)) continue;
            handle(line);
            if (take->active() == held.empty()) {
                std::fprintf(stderr, "a takeover runs %s processes are held\n",
                             take->active() ? "while no" : "but");
                std::abort();
            }
            sim.runCycles(1);
            lookTick();
        }
        reset();
        const Trace trace([] {
            std::vector<std::string> lines;
            std::ifstream in(tracePath);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            return lines;
        }());
        if (!trace.allDestroyed()) {
            std::fprintf(stderr, "left behind:\n%s", trace.text().c_str());
            std::abort();
        }
        checkReplies();
    });
    return 0;
}

// The command interpreter fed arbitrary lines, with the takeover and the simulated audio system
// behind it. The first byte picks one of a few worlds; the rest are command lines. Each line is
// handled on the control queue as the reader thread would hand it over, then the simulator plays
// one IO cycle, so render runs between commands. Every reply must be a protocol line, a takeover
// must be running exactly when processes are held, and at the end of each input everything built
// is taken down again (read from the simulator's trace, kept in memory).
//
// Lines whose first word is "quit" are skipped: quit ends the process, which would end the fuzzer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/Commands.h"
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

// Every line the controller says is checked as it is said.
void checkReply(const std::string& text) {
    if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
        std::fprintf(stderr, "not one line: [%s]\n", text.c_str());
        std::abort();
    }
    const std::string line = text.substr(0, text.size() - 1);
    if (!isProtocolLine(line)) {
        std::fprintf(stderr, "not a protocol line: %s\n", line.c_str());
        std::abort();
    }
}

// A fresh start's gain state. The takeover, with its own queue, lives across inputs; each input
// gets a controller and a control queue of its own.
void resetGain(Takeover& take) {
    take.target.store(1.0f);
    take.cur.store(1.0f);
    take.lastLevel.store(0.25f);
    take.fade(1.0f);
}

bool isQuit(const std::string& line) { return line.substr(0, line.find(' ')) == "quit"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Takeover& take = *new Takeover;
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::string> traced;
    auto control = std::make_unique<DispatchQueue>("mullwick.control");
    HoldController controller({.take = take,
                               .control = *control,
                               .filter = programFilter({}, {}),
                               .replies = [](std::string line) { checkReply(line); }});
    control->sync([&] {
        SimOptions options;
        options.traceSink = [&traced](const std::string& line) { traced.push_back(line); };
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
            handleCommand(controller, line);
            if (take.active() == controller.held().empty()) {
                std::fprintf(stderr, "a takeover runs %s processes are held\n",
                             take.active() ? "while no" : "but");
                std::abort();
            }
            sim.runCycles(1);
            controller.lookTick();
        }
        // What "release" and its follow-up do, at once.
        controller.letGo();
        take.stop();
        resetGain(take);
        audioUseBackend(nullptr);
    });
    // Closed before the controller goes: work a release left waiting never runs.
    control.reset();
    const Trace trace(std::move(traced));
    if (!trace.allDestroyed()) {
        std::fprintf(stderr, "left behind:\n%s", trace.text().c_str());
        std::abort();
    }
    return 0;
}

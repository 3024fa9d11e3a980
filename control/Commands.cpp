// The command interpreter and the event sources that feed the control queue.
#include <locale.h>

#include <cstdio>
#include <cstdlib>

#include "control/HoldController.h"
#include "coreaudio/Properties.h"
#include "platform/foundation/Text.h"

HoldController::HoldController(Takeover& takeover, DispatchQueue& queue, ProgramFilter filter,
                               ReplyChannel replies)
    : take(&takeover), control(&queue), filter_(std::move(filter)), replies_(std::move(replies)) {}

void HoldController::say(const std::string& line) {
    const std::string safe = oneLine(line);
    // Exactly as large as the line: a backlog of replies takes the memory its bound says.
    std::string text;
    text.reserve(safe.size() + 1);
    text += safe;
    text += '\n';
    replies_(std::move(text));
}

std::string HoldController::outputName() const {
    const AudioObjectID device =
        getValue<AudioObjectID>(sys, kAudioHardwarePropertyDefaultOutputDevice, 0).value_or(0);
    return getString(device, kAudioObjectPropertyName).value_or("?");
}

bool parseLevel(const std::string& word, float& level) {
    if (word.empty()) return false;
    const char first = word[0];
    if (first == ' ' || first == '\t' || first == '\n' || first == '\v' || first == '\f' ||
        first == '\r')
        return false;
    static const locale_t posix = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char* end = nullptr;
    // A value beyond the float range still counts: it reads as infinity or zero, and fade clamps
    // it like any other level outside 0 ... 1.
    const float value = strtof_l(word.c_str(), &end, posix);
    if (end != word.c_str() + word.size()) return false;
    level = value;
    return true;
}

std::string HoldController::statusLine() {
    std::string state;
    if (take->active())
        state = "holding " + std::to_string(held.size());
    else if (wanted)
        state = "waiting";
    else
        state = "idle";
    const std::string device = outputName();
    char numbers[256];
    std::snprintf(numbers, sizeof numbers,
                  ", gain %.2f (wanted %.2f), lowest %.2f, peak in %.4f, peak out %.4f, output ",
                  double(take->cur.load()), double(take->target.load()),
                  double(take->lowest.load()), double(take->peakIn.load()),
                  double(take->peakOut.load()));
    take->restartMeters();
    return "status " + state + numbers + device;
}

namespace {

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t begin = 0;
    while (begin < line.size()) {
        size_t end = line.find(' ', begin);
        if (end == std::string::npos) end = line.size();
        if (end > begin) out.push_back(line.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

}  // namespace

void HoldController::handle(const std::string& line) {
    if (quitting) return;
    noticeGiveBack();
    const std::vector<std::string> w = words(line);
    if (w.empty()) return;
    const std::string& command = w[0];
    if (command == "hold") {
        wanted = true;
        saidWaiting = false;
        if (!take->active()) bring(Reason::hold);
    } else if (command == "release") {
        wanted = false;
        take->riseToFull();
        control->after(0.08, [this] { releaseFollowUp(); });
    } else if (command == "duck") {
        float level = 0.25f;
        if (!(w.size() > 1 && parseLevel(w[1], level))) level = 0.25f;
        take->fade(level);
        // While the programs are given back for a stop, this is the level to come back to.
        if (suspended) resumeLevel = take->target.load();
    } else if (command == "restore") {
        take->fade(1.0f);
        if (suspended) resumeLevel = 1.0f;
    } else if (command == "status") {
        say(statusLine());
    } else if (command == "quit") {
        quit();
    } else {
        say("unknown " + command);
    }
}

void HoldController::releaseFollowUp() {
    if (wanted) return;
    letGo();
    take->settleAtFull();
}

void HoldController::outputChanged() {
    const int64_t seq = ++changeSeq;
    control->after(0.4, [this, seq] { settleCheck(seq); });
}

void HoldController::settleCheck(int64_t seq) {
    if (changeSeq != seq) return;
    say("output " + outputName());
    if (take->active()) bring(Reason::output);
}

void HoldController::lookTick() {
    if (wanted) bring(Reason::look);
}

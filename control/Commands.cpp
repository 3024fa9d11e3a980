#include "control/Commands.h"

#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "control/Ending.h"
#include "control/Guardian.h"
#include "control/Hold.h"
#include "control/State.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"

void say(const std::string& line) {
    const std::string safe = oneLine(line);
    // Exactly as large as the line: a backlog of replies takes the memory its bound says.
    std::string text;
    text.reserve(safe.size() + 1);
    text += safe;
    text += '\n';
    if (replies) {
        replies->put(std::move(text));
        return;
    }
    // One call per line: stdio locks the stream for it, so lines from different threads never mix.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::vector<std::string> arg(const std::string& key) {
    size_t i = 0;
    while (i < args.size() && args[i] != key) ++i;
    if (i + 1 >= args.size()) return {};
    const std::string value = lowercased(args[i + 1]);
    std::vector<std::string> pieces;
    size_t begin = 0;
    while (begin <= value.size()) {
        size_t end = value.find(',', begin);
        if (end == std::string::npos) end = value.size();
        const std::string piece = trimmed(std::string_view(value).substr(begin, end - begin));
        if (!piece.empty()) pieces.push_back(piece);
        begin = end + 1;
    }
    return pieces;
}

std::string outputName() {
    AudioObjectID device = getValue<AudioObjectID>(sys, outAddr.mSelector, 0).value_or(0);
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

std::string statusLine() {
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
    take->peakIn = 0.0f;
    take->peakOut = 0.0f;
    take->lowest = take->cur.load();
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

void handle(const std::string& line) {
    if (quitting) return;
    noticeGiveBack();
    const std::vector<std::string> w = words(line);
    if (w.empty()) return;
    const std::string& command = w[0];
    if (command == "hold") {
        wanted = true;
        saidWaiting = false;
        if (!take->active()) bring("hold");
    } else if (command == "release") {
        wanted = false;
        take->stepUp = take->step.load();
        take->target = 1.0f;
        control->after(0.08, releaseFollowUp);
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

void releaseFollowUp() {
    if (wanted) return;
    letGo();
    take->cur = 1.0f;
}

void outputChanged() {
    const int64_t seq = ++changeSeq;
    control->after(0.4, [seq] { settleCheck(seq); });
}

void settleCheck(int64_t seq) {
    if (changeSeq != seq) return;
    say("output " + outputName());
    if (take->active()) bring("output");
}

void lookTick() {
    if (wanted) bring("look");
}

// The command interpreter: each line's first word names a command of the hold controller, and
// "duck" takes a level from the second.
#include "control/Commands.h"

#include <locale.h>

#include <cstdlib>
#include <vector>

namespace {

// The level "duck" takes when it is given none, or one that is no number.
constexpr float DEFAULT_DUCK_LEVEL = 0.25f;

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

void handleCommand(HoldController& controller, const std::string& line) {
    const std::vector<std::string> w = words(line);
    if (w.empty()) return;
    const std::string& command = w[0];
    if (command == "hold") {
        controller.hold();
    } else if (command == "release") {
        controller.release();
    } else if (command == "duck") {
        float level = DEFAULT_DUCK_LEVEL;
        if (!(w.size() > 1 && parseLevel(w[1], level))) level = DEFAULT_DUCK_LEVEL;
        controller.duck(level);
    } else if (command == "restore") {
        controller.restore();
    } else if (command == "status") {
        controller.status();
    } else if (command == "quit") {
        controller.quit();
    } else {
        controller.unknown(command);
    }
}

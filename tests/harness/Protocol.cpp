#include "harness/Protocol.h"

#include <regex>

#include "platform/foundation/Text.h"

namespace {

// A status of the audio layer as `cannot` writes it: '!hog' for four printable characters, else
// signed decimal.
const char* const CODE = "('[ -~]{4}'|-?[0-9]+)";

const std::regex& protocolPattern() {
    static const std::regex pattern(
        std::string("ready|waiting|released|unknown [^ ]+|holding .+|output .*|"
                    "status (idle|waiting|holding [1-9][0-9]*), gain [0-9]+\\.[0-9]{2} "
                    "\\(wanted [0-9]+\\.[0-9]{2}\\), lowest [0-9]+\\.[0-9]{2}, "
                    "peak in [0-9]+\\.[0-9]{4}, peak out [0-9]+\\.[0-9]{4}, output .*|"
                    "cannot (not-allowed|no output device|the tap's sound is not 32 bit float|"
                    "(tap|joined device|callback|start) ") +
        CODE + ")");
    return pattern;
}

}  // namespace

bool isProtocolLine(const std::string& line) {
    return oneLine(line) == line && std::regex_match(line, protocolPattern());
}

std::optional<StatusState> statusState(const std::string& line) {
    static const std::regex pattern("status (idle|waiting|holding ([0-9]+)), .*");
    std::smatch match;
    if (!std::regex_match(line, match, pattern)) return std::nullopt;
    StatusState s;
    s.state = match[2].matched ? "holding" : match[1].str();
    if (match[2].matched) s.holding = std::stoi(match[2].str());
    return s;
}

bool matchesWhole(const std::string& text, const std::string& pattern,
                  std::vector<std::string>* groups) {
    std::smatch match;
    if (!std::regex_match(text, match, std::regex(pattern))) return false;
    if (groups) groups->assign(match.begin(), match.end());
    return true;
}

int holdingCount(const std::string& line) {
    if (line.rfind("holding ", 0) != 0) return 0;
    int names = 1;
    for (size_t at = line.find(", "); at != std::string::npos; at = line.find(", ", at + 2))
        ++names;
    return names;
}

#include "harness/Trace.h"

#include <climits>
#include <set>

namespace {

std::string operationOf(const std::string& line) { return line.substr(0, line.find(' ')); }

}  // namespace

std::vector<std::string> Trace::lines(const std::string& operation) const {
    std::vector<std::string> out;
    for (const auto& l : lines_)
        if (operationOf(l) == operation) out.push_back(l);
    return out;
}

std::vector<std::string> Trace::lifecycle() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
        const std::string op = operationOf(l);
        if (op.rfind("AudioHardware", 0) == 0 || op.rfind("AudioDevice", 0) == 0) out.push_back(op);
    }
    return out;
}

bool Trace::allDestroyed() const {
    std::set<std::string> taps, aggregates;
    for (const auto& l : lines_) {
        const std::string op = operationOf(l);
        if (status(l) != 0) continue;
        if (op == "AudioHardwareCreateProcessTap") taps.insert(value(l, "id"));
        if (op == "AudioHardwareDestroyProcessTap") taps.erase(value(l, "id"));
        if (op == "AudioHardwareCreateAggregateDevice") aggregates.insert(value(l, "id"));
        if (op == "AudioHardwareDestroyAggregateDevice") aggregates.erase(value(l, "id"));
    }
    return taps.empty() && aggregates.empty();
}

std::string Trace::text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

std::string Trace::value(const std::string& line, const std::string& key) {
    const std::string needle = " " + key + "=";
    const size_t at = line.find(needle);
    if (at == std::string::npos) return {};
    const size_t begin = at + needle.size();
    return line.substr(begin, line.find(' ', begin) - begin);
}

long Trace::status(const std::string& line) {
    const size_t arrow = line.rfind(" -> ");
    if (arrow == std::string::npos) return LONG_MIN;
    return std::stol(line.substr(arrow + 4));
}

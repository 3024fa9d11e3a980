#include "platform/audio/pipewire/ProcessIdentity.h"

#include <charconv>
#include <fstream>
#include <limits>

namespace {

constexpr int64_t MAX_PID = std::numeric_limits<int32_t>::max();

std::optional<int64_t> pidIn(const Props* props, std::string_view key) {
    if (!props) return std::nullopt;
    return propNumber(*props, key, 1, MAX_PID);
}

std::string firstText(std::initializer_list<std::pair<const Props*, std::string_view>> places) {
    for (const auto& [props, key] : places) {
        if (!props) continue;
        if (const std::string* text = propText(*props, key)) return *text;
    }
    return {};
}

}  // namespace

int32_t streamProcessId(const Props& node, const Props* client) {
    // The node's own word first: for PulseAudio clients the client object is the PulseAudio
    // server's connection. Then the kernel's word on the peer of the client's socket, which holds
    // across a sandbox's pid namespace, and last what the client said of itself.
    for (const auto& [props, key] :
         {std::pair<const Props*, std::string_view>{&node, "application.process.id"},
          {client, "pipewire.sec.pid"},
          {client, "application.process.id"}}) {
        if (const auto pid = pidIn(props, key)) return int32_t(*pid);
    }
    return 0;
}

std::string streamBundleId(const Props& node, const Props* client) {
    const std::string id = firstText({{&node, "application.id"},
                                      {client, "application.id"},
                                      {&node, "pipewire.access.portal.app_id"},
                                      {client, "pipewire.access.portal.app_id"},
                                      // pipewire-pulse built with Snap support names the Snap.
                                      {&node, "pipewire.snap.id"},
                                      {client, "pipewire.snap.id"}});
    if (!id.empty()) return id;
    return streamBinaryName(node, client);
}

std::string streamBinaryName(const Props& node, const Props* client) {
    return firstText(
        {{&node, "application.process.binary"}, {client, "application.process.binary"}});
}

uint64_t startTimeFromStat(const std::string& line) {
    // The command name in parentheses may itself hold spaces and parentheses: fields are counted
    // from the last ')'. The start time is field 22; field 3 (the state) follows ") ".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    size_t at = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (at < line.size() && line[at] == ' ') ++at;
        const size_t end = std::min(line.find(' ', at), line.size());
        if (at >= end) return 0;
        if (field == 22) {
            uint64_t value = 0;
            const auto [next, error] = std::from_chars(line.data() + at, line.data() + end, value);
            return (error == std::errc() && next == line.data() + end) ? value : 0;
        }
        at = end;
    }
    return 0;
}

uint64_t processStartTime(int32_t pid) {
    if (pid <= 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    return startTimeFromStat(line);
}

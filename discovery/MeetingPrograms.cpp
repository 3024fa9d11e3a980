#include "discovery/MeetingPrograms.h"

#include <unistd.h>

#include <array>

#include "control/State.h"
#include "coreaudio/Properties.h"
#include "platform/foundation/Process.h"
#include "platform/foundation/Text.h"

const std::vector<std::string> MEETING_PROGRAMS = {
    "us.zoom.",
    "com.microsoft.teams",
    "cisco-systems.spark",
    "com.webex.",
    "com.cisco.webex",
    "com.google.chrome",
    "com.microsoft.edgemac",
    "org.mozilla.",
    "com.apple.webkit.gpu",
    "com.apple.safari",
    "com.brave.browser",
    "company.thebrowser.browser",
    "com.operasoftware.",
    "com.vivaldi.",
};

std::string procName(int32_t pid) {
    std::array<char, 1024> buffer{};
    if (proc_name(pid, buffer.data(), uint32_t(buffer.size())) <= 0) return {};
    return std::string(buffer.data());
}

namespace {

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

std::vector<Proc> meetingPrograms() {
    const int32_t self = int32_t(getpid());
    std::vector<Proc> found;
    for (AudioObjectID object : getArray(sys, kAudioHardwarePropertyProcessObjectList)) {
        const int32_t pid = getValue<int32_t>(object, kAudioProcessPropertyPID, 0).value_or(0);
        if (pid == 0 || pid == self) continue;
        const std::string bundle =
            lowercased(getString(object, kAudioProcessPropertyBundleID).value_or(""));

        bool isExcluded = false;
        for (const std::string& prefix : excluded) {
            if (!bundle.empty() && startsWith(bundle, prefix)) {
                isExcluded = true;
                break;
            }
        }
        if (isExcluded) continue;

        const std::string name = procName(pid);
        const std::string lowerName = lowercased(name);
        bool matches = false;
        for (const std::string& term : terms) {
            if (contains(bundle, term) || (!only.empty() && contains(lowerName, term))) {
                matches = true;
                break;
            }
        }
        if (matches) found.push_back(Proc{object, pid, bundle, name});
    }
    return found;
}

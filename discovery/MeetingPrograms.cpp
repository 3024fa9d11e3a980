#include "discovery/MeetingPrograms.h"

#include <unistd.h>

#include <array>

#include "coreaudio/Properties.h"
#include "platform/audio/AudioHardware.h"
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

// What each program reports on Linux, as its own packages install it. An executable is the file
// the package runs (PipeWire's application.process.binary), not the launcher script in /usr/bin.
// Flatpak ids that a built-in term already covers (us.zoom.Zoom, com.google.Chrome,
// org.mozilla.firefox, com.brave.Browser, com.vivaldi.Vivaldi, com.microsoft.Teams) are not
// repeated. README.md lists where each of these comes from.
const std::vector<LinuxIdentity> LINUX_MEETING_PROGRAMS = {
    {LinuxIdentity::Kind::executable, "zoom", "Zoom"},  // /opt/zoom/zoom
    {LinuxIdentity::Kind::snap, "zoom-client", "Zoom"},
    {LinuxIdentity::Kind::executable, "teams", "Microsoft Teams"},  // /usr/share/teams/teams
    {LinuxIdentity::Kind::executable, "teams-for-linux", "Teams for Linux"},
    {LinuxIdentity::Kind::appId, "com.github.ismaelmartinez.teams_for_linux", "Teams for Linux"},
    {LinuxIdentity::Kind::snap, "teams-for-linux", "Teams for Linux"},
    {LinuxIdentity::Kind::executable, "ciscocollabhost", "Webex"},           // /opt/Webex/bin/
    {LinuxIdentity::Kind::executable, "chrome", "Google Chrome, Chromium"},  // /opt/google/chrome/
    {LinuxIdentity::Kind::executable, "chromium", "Chromium"},  // Debian: /usr/lib/chromium/
    {LinuxIdentity::Kind::appId, "org.chromium.chromium", "Chromium"},
    {LinuxIdentity::Kind::snap, "chromium", "Chromium"},
    {LinuxIdentity::Kind::executable, "msedge", "Microsoft Edge"},  // /opt/microsoft/msedge/
    {LinuxIdentity::Kind::appId, "com.microsoft.edge", "Microsoft Edge"},
    {LinuxIdentity::Kind::executable, "firefox", "Firefox"},
    {LinuxIdentity::Kind::executable, "firefox-esr", "Firefox ESR"},  // Debian
    {LinuxIdentity::Kind::snap, "firefox", "Firefox"},
    {LinuxIdentity::Kind::executable, "brave", "Brave"},  // /opt/brave.com/brave/
    {LinuxIdentity::Kind::snap, "brave", "Brave"},
    {LinuxIdentity::Kind::executable, "opera", "Opera"},  // /usr/lib/x86_64-linux-gnu/opera/
    {LinuxIdentity::Kind::appId, "com.opera.opera", "Opera"},
    {LinuxIdentity::Kind::snap, "opera", "Opera"},
    {LinuxIdentity::Kind::executable, "vivaldi-bin", "Vivaldi"},  // /opt/vivaldi/
    {LinuxIdentity::Kind::executable, "vivaldi", "Vivaldi"},      // the Flatpak's name for it
    {LinuxIdentity::Kind::snap, "vivaldi", "Vivaldi"},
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

bool isLinuxMeetingProgram(const std::string& bundle, const std::string& lowerName) {
    for (const LinuxIdentity& identity : LINUX_MEETING_PROGRAMS) {
        const std::string& value =
            identity.kind == LinuxIdentity::Kind::executable ? lowerName : bundle;
        if (value == identity.id) return true;
    }
    return false;
}

ProgramFilter programFilter(std::vector<std::string> only, std::vector<std::string> excluded) {
    ProgramFilter filter;
    filter.terms = only.empty() ? MEETING_PROGRAMS : only;
    filter.only = std::move(only);
    filter.excluded = std::move(excluded);
    return filter;
}

std::vector<Proc> audioPrograms() {
    const int32_t self = int32_t(getpid());
    std::vector<Proc> found;
    for (AudioObjectID object : getArray(sys, kAudioHardwarePropertyProcessObjectList)) {
        const int32_t pid = getValue<int32_t>(object, kAudioProcessPropertyPID, 0).value_or(0);
        if (pid == 0 || pid == self) continue;
        const std::string bundle =
            lowercased(getString(object, kAudioProcessPropertyBundleID).value_or(""));
        found.push_back(Proc{object, pid, bundle, procName(pid)});
    }
    return found;
}

bool isMeetingProgram(const Proc& program, const ProgramFilter& filter) {
    const std::string& bundle = program.bundle;
    for (const std::string& prefix : filter.excluded)
        if (!bundle.empty() && startsWith(bundle, prefix)) return false;
    const std::string lowerName = lowercased(program.name);
    // --only replaces the Linux identities too.
    if (filter.only.empty() && isLinuxMeetingProgram(bundle, lowerName)) return true;
    for (const std::string& term : filter.terms)
        if (contains(bundle, term) || (!filter.only.empty() && contains(lowerName, term)))
            return true;
    return false;
}

std::vector<Proc> meetingPrograms(const ProgramFilter& filter) {
    std::vector<Proc> found = audioPrograms();
    std::erase_if(found, [&filter](const Proc& p) { return !isMeetingProgram(p, filter); });
    return found;
}

std::string programIdentity(const Proc& program) {
    return oneLine("pid " + std::to_string(program.pid) + ", bundle " +
                   (program.bundle.empty() ? std::string("-") : program.bundle) + ", name " +
                   program.name);
}

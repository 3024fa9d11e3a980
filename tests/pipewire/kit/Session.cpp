// Which private session a test uses, and that it has it alone.
//
// scripts/test.sh starts several sessions and hands them to CTest as resources, so that tests on
// different sessions run side by side: CTest names the one it gave a test in
// CTEST_RESOURCE_GROUP_0_PWSESSION ("id:s2,slots:1"), and MULLWICK_PW_SESSION_<id> is its folder.
// Without CTest's resources, the session is the one the environment names. Either way the test
// holds an exclusive lock on the session for as long as it runs: tests on one session share its
// sinks and its default, so they take turns.
#include "Session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "Processes.h"

namespace {

// The environment scripts/pipewire-session.sh prints for a session (`start` or `env`): each name
// with its value, or none to unset it.
using SessionEnvironment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The environment of the script's output; empty, with `error` set, when a line cannot be taken.
SessionEnvironment sessionEnvironment(const std::string& printed, std::string& error) {
    // The script prints `export NAME=VALUE` and `unset NAME` lines; its values are folder names
    // under the temporary folder, which need no quoting.
    std::istringstream lines(printed);
    std::string line;
    SessionEnvironment wanted;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string verb, rest;
        words >> verb >> rest;
        if (verb == "unset") {
            wanted.emplace_back(rest, std::nullopt);
            continue;
        }
        const size_t equals = rest.find('=');
        if (verb != "export" || equals == std::string::npos) continue;
        const std::string value = rest.substr(equals + 1);
        if (value.find_first_of("'\\\"$") != std::string::npos) {
            error = "a session value that needs quoting: " + line;
            return {};
        }
        wanted.emplace_back(rest.substr(0, equals), value);
    }
    return wanted;
}

// Sets each variable to its value, or unsets it when it has none.
void apply(const SessionEnvironment& wanted) {
    for (const auto& [name, value] : wanted) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

// The session CTest assigned, or empty; fails the test on an assignment it cannot follow.
std::string assignedSession() {
    const char* group = std::getenv("CTEST_RESOURCE_GROUP_0_PWSESSION");
    if (!group) return {};
    const std::string assignment = group;
    const size_t from = assignment.find("id:");
    const size_t to = assignment.find(',', from);
    if (from == std::string::npos) {
        ADD_FAILURE() << "CTest gave a session as \"" << assignment << "\", with no id";
        return {};
    }
    const std::string id =
        assignment.substr(from + 3, to == std::string::npos ? to : to - from - 3);
    const char* dir = std::getenv(("MULLWICK_PW_SESSION_" + id).c_str());
    if (!dir || !*dir) ADD_FAILURE() << "CTest gave session " << id << ", whose folder is unset";
    return dir ? dir : "";
}

// Points the environment, and so every child the test starts, at the assigned session.
void adopt(const std::string& dir) {
    std::string error;
    const SessionEnvironment wanted =
        sessionEnvironment(capture("'" + sessionScript() + "' env '" + dir + "'"), error);
    if (!error.empty() || wanted.empty()) {
        ADD_FAILURE() << "the environment of session " << dir << " cannot be read: " << error;
        return;
    }
    apply(wanted);
}

// Waits until no other test runs on the session, then keeps it until this process ends (the
// descriptor is closed on exec, so no child keeps it longer).
void takeAlone(const std::string& dir) {
    const std::string path = dir + "/tests.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0)
        ADD_FAILURE() << "cannot take " << path << " for this test alone";
}

std::string settleSession() {
    const std::string assigned = assignedSession();
    if (!assigned.empty()) adopt(assigned);
    const char* dir = std::getenv("MULLWICK_PW_SESSION");
    if (!dir || !*dir) return {};
    struct stat info {};
    if (stat((std::string(dir) + "/runtime/pipewire-0").c_str(), &info) != 0) return {};
    takeAlone(dir);
    return dir;
}

}  // namespace

bool haveSession() {
    static const std::string dir = settleSession();
    return !dir.empty();
}

std::string sessionScript() {
    return std::string(MULLWICK_SOURCE_DIR) + "/scripts/pipewire-session.sh";
}

OwnSession::OwnSession(const std::string& options) {
    std::string error;
    const SessionEnvironment wanted =
        sessionEnvironment(capture("'" + sessionScript() + "' start " + options), error);
    if (!error.empty()) ADD_FAILURE() << error;
    std::string dir;
    for (const auto& [name, value] : wanted)
        if (name == "MULLWICK_PW_SESSION" && value) dir = *value;
    if (dir.empty()) return;
    for (const auto& [name, value] : wanted) set(name, value);
    dir_ = dir;
}

OwnSession::~OwnSession() {
    if (!dir_.empty()) run("stop");
    apply(SessionEnvironment(saved_.rbegin(), saved_.rend()));
}

bool OwnSession::run(const std::string& command) const {
    if (dir_.empty()) return false;
    return std::system(
               ("'" + sessionScript() + "' " + command + " '" + dir_ + "' >/dev/null").c_str()) ==
           0;
}

void OwnSession::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply({{name, value}});
}

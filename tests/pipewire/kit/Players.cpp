#include "Players.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "Graph.h"
#include "harness/Mullwick.h"

std::string soundFile(const std::string& name, const std::string& effects) {
    static std::map<std::string, std::string> made;
    const auto found = made.find(name);
    if (found != made.end()) return found->second;
    const std::string file = testFolder() + "/" + name + ".wav";
    const std::string command =
        "sox -n -r 48000 -c 2 -b 16 " + file + " " + effects + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "sox could not make " << file;
    made[name] = file;
    return file;
}

std::string toneFile(int hz) {
    return soundFile("tone-" + std::to_string(hz),
                     "synth 120 sine " + std::to_string(hz) + " vol 0.5");
}

std::unique_ptr<Child> playFile(const std::string& binary, const std::string& appId,
                                const std::string& file, const std::string& target,
                                const std::string& extra) {
    std::string props = "{ node.name = \"" + binary + "\" application.name = \"" + binary +
                        "\" application.process.binary = \"" + binary + "\"";
    if (!appId.empty()) props += " application.id = \"" + appId + "\"";
    props += " " + extra + " }";
    std::vector<std::string> argv = {"pw-play", "--properties", props};
    if (!target.empty()) argv.insert(argv.end(), {"--target", target});
    argv.push_back(file);
    auto child = std::make_unique<Child>(argv);
    // Until the session manager has linked it, nothing of it reaches a sink.
    eventually([&] { return !linkedTo(binary).empty(); }, EVENT_SECONDS);
    return child;
}

std::unique_ptr<Child> playTone(const std::string& binary, const std::string& appId,
                                const std::string& target, const std::string& extra, int hz) {
    return playFile(binary, appId, toneFile(hz), target, extra);
}

std::unique_ptr<Child> playLeftTone(const std::string& binary, const std::string& appId) {
    return playFile(binary, appId, soundFile("tone-left", "synth 120 sine 440 vol 0.5 remix 1 0"));
}

std::unique_ptr<Child> playPulseTone(int hz, const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"paplay"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(toneFile(hz));
    return std::make_unique<Child>(argv);
}

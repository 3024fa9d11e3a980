#include "Metadata.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "Graph.h"
#include "Processes.h"

namespace {

struct MetadataEntry {
    unsigned subject = 0;
    std::string key;
    std::string value;
    std::string line;
};

std::vector<MetadataEntry> metadataEntries() {
    std::vector<MetadataEntry> found;
    std::istringstream entries(capture("pw-metadata -n default 2>/dev/null"));
    for (std::string line; std::getline(entries, line);) {
        unsigned subject = 0;
        char key[256] = {}, value[256] = {};
        if (std::sscanf(line.c_str(), "update: id:%u key:'%255[^']' value:'%255[^']'", &subject,
                        key, value) != 3)
            continue;
        if (subject == 0) continue;  // the session's own settings
        found.push_back(MetadataEntry{subject, key, value, line});
    }
    return found;
}

// The ids, serials and names of the graph's nodes; with `mullwickOnly`, of the nodes of
// mullwick's takeovers only.
std::set<std::string> nodeNames(bool mullwickOnly) {
    std::set<std::string> names;
    for (const Node& node : nodes()) {
        if (mullwickOnly && !isMullwicks(node)) continue;
        names.insert(std::to_string(node.id));
        if (!node.serial.empty()) names.insert(node.serial);
        if (!node.name.empty()) names.insert(node.name);
    }
    return names;
}

bool isTarget(const std::string& key) { return key == "target.object" || key == "target.node"; }

}  // namespace

std::string metadataEntry(unsigned subject, const std::string& key) {
    // pw-metadata prints: update: id:N key:'K' value:'V' type:'T'
    const std::string out =
        capture("pw-metadata -n default " + std::to_string(subject) + " " + key + " 2>/dev/null");
    const std::string mark = "value:'";
    const size_t at = out.find(mark);
    if (at == std::string::npos) return {};
    const size_t end = out.find('\'', at + mark.size());
    return end == std::string::npos ? std::string{}
                                    : out.substr(at + mark.size(), end - at - mark.size());
}

std::vector<std::string> entriesNamingNoNode() {
    const std::set<std::string> names = nodeNames(false);
    std::vector<std::string> stale;
    for (const MetadataEntry& entry : metadataEntries())
        if (!names.count(std::to_string(entry.subject)) ||
            (isTarget(entry.key) && !names.count(entry.value)))
            stale.push_back(entry.line);
    return stale;
}

std::vector<std::string> entriesNamingMullwick() {
    const std::set<std::string> ours = nodeNames(true);
    std::vector<std::string> found;
    for (const MetadataEntry& entry : metadataEntries())
        if (isTarget(entry.key) && ours.count(entry.value)) found.push_back(entry.line);
    return found;
}

void sendToSink(unsigned stream, const std::string& sink) {
    capture("pw-metadata -n default " + std::to_string(stream) + " target.object " + sink +
            " >/dev/null 2>&1");
}

void sendToDefault(unsigned stream) {
    const std::string entry = "pw-metadata -n default -- " + std::to_string(stream);
    capture(entry + " target.node -1 Spa:Id >/dev/null 2>&1");
    capture(entry + " target.object -1 Spa:Id >/dev/null 2>&1");
    pause(1.5);  // restore-stream writes its file a second after a change
}

std::string wirePlumberState(const std::string& file) {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (!state) return {};
    std::ifstream in(std::string(state) + "/wireplumber/" + file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string savedStreamState() { return wirePlumberState("restore-stream"); }

bool savedStateNamesMullwick() {
    std::istringstream lines(savedStreamState());
    std::string line;
    while (std::getline(lines, line))
        if (line.find(":target=mullwick-tap-") != std::string::npos ||
            line.find(":target=mullwick-play-") != std::string::npos ||
            line.find("application.name:mullwick:target=") != std::string::npos)
            return true;
    return false;
}

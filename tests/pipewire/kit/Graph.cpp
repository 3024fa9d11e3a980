#include "Graph.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include "Processes.h"

namespace {

// The nodes that the ports pw-link names as `isFrom` tells link to.
std::vector<std::string> linkedFrom(const std::function<bool(const std::string&)>& isFrom) {
    // pw-link -l lists each port, then "  |-> node:port" for each of its outgoing links.
    std::istringstream lines(capture("pw-link -l 2>/dev/null"));
    std::set<std::string> peers;
    std::string line;
    bool inPort = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ') {
            inPort = isFrom(line);
            continue;
        }
        const size_t arrow = line.find("|-> ");
        if (!inPort || arrow == std::string::npos) continue;
        const std::string peer = line.substr(arrow + 4);
        peers.insert(peer.substr(0, peer.rfind(':')));
    }
    return {peers.begin(), peers.end()};
}

}  // namespace

std::vector<Node> nodes() {
    // pw-cli ls Node prints "\tid N, type ..." for each node, then its properties, one a line.
    std::vector<Node> found;
    std::istringstream list(capture("pw-cli ls Node 2>/dev/null"));
    for (std::string line; std::getline(list, line);) {
        unsigned id = 0;
        if (std::sscanf(line.c_str(), " id %u,", &id) == 1) found.push_back(Node{id, {}, {}});
        if (found.empty()) continue;
        for (const auto& [key, field] : {std::pair{"object.serial = \"", &Node::serial},
                                         std::pair{"node.name = \"", &Node::name}}) {
            const size_t at = line.find(key);
            if (at == std::string::npos) continue;
            const size_t begin = at + std::strlen(key);
            found.back().*field = line.substr(begin, line.find('"', begin) - begin);
        }
    }
    return found;
}

unsigned nodeId(const std::string& name) {
    for (const Node& node : nodes())
        if (node.name == name) return node.id;
    return 0;
}

bool isMullwicks(const Node& node) {
    return node.name.starts_with("mullwick-tap-") || node.name.starts_with("mullwick-play-");
}

std::vector<std::string> linkedTo(const std::string& nodeName) {
    return linkedFrom(
        [&](const std::string& port) { return port.rfind(nodeName + ":output_", 0) == 0; });
}

std::vector<std::string> mullwickPlaysTo() {
    return linkedFrom([](const std::string& port) {
        return port.rfind("mullwick-play-", 0) == 0 && port.find(":output_") != std::string::npos;
    });
}

bool tapped(const std::string& program) {
    const std::vector<std::string> peers = linkedTo(program);
    return peers.size() == 1 && peers[0].rfind("mullwick-tap-", 0) == 0;
}

bool direct(const std::string& program, const std::string& sink) {
    return linkedTo(program) == std::vector<std::string>{sink};
}

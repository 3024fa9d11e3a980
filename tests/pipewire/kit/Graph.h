// The session's graph as its tools show it: the nodes, and where a stream is linked.
#pragma once

#include <string>
#include <vector>

// A node of the graph as pw-cli lists it.
struct Node {
    unsigned id = 0;
    std::string serial;
    std::string name;
};
// The graph's nodes now.
std::vector<Node> nodes();
// The id of the node with the given name, or 0.
unsigned nodeId(const std::string& name);
// Whether the node is one of the capture or playback streams of mullwick's takeovers.
bool isMullwicks(const Node& node);

// The nodes the named node's output ports link to, without port names; empty when unlinked.
std::vector<std::string> linkedTo(const std::string& nodeName);
// The nodes the playback streams of mullwick's takeovers link to.
std::vector<std::string> mullwickPlaysTo();

// Whether the program's stream is linked into a takeover of mullwick's, and nothing else.
bool tapped(const std::string& program);
// Whether the program's stream is linked to that sink and nothing else.
bool direct(const std::string& program, const std::string& sink);

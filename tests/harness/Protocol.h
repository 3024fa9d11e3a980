// The lines mullwick may write, as a controlling application checks them.
#pragma once

#include <optional>
#include <string>
#include <vector>

// True when the line is one of the protocol's lines: "ready", a status line, "unknown WORD", or a
// notice ("holding ...", "waiting", "released", "cannot REASON", "output NAME"), with no control
// character, line separator or invalid UTF-8 in it.
bool isProtocolLine(const std::string& line);

// What a status line says about the hold.
struct StatusState {
    std::string state;  // "idle", "waiting" or "holding"
    int holding = 0;    // N of "holding N"
};

// The state of a status line; nothing when the line is no status line.
std::optional<StatusState> statusState(const std::string& line);

// Whether the whole of the text matches the (ECMAScript) regular expression; what its groups caught
// goes to groups, the whole match first, when groups are asked for. <regex> is slow to compile, so
// the tests reach it only through here.
bool matchesWhole(const std::string& text, const std::string& pattern,
                  std::vector<std::string>* groups = nullptr);

// The number of names in a "holding NAME, NAME" notice, 0 for any other line. A name that itself
// holds ", " counts twice, so worlds checked with it give their programs plain names.
int holdingCount(const std::string& line);

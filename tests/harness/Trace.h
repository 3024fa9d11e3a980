// Reads the simulator's trace: one line per audio-layer call, "OPERATION key=value ... -> STATUS".
#pragma once

#include <string>
#include <vector>

class Trace {
  public:
    explicit Trace(std::vector<std::string> lines) : lines_(std::move(lines)) {}

    // The call lines of an operation (world events, "event ...", are never calls).
    std::vector<std::string> lines(const std::string& operation) const;
    int count(const std::string& operation) const { return int(lines(operation).size()); }
    // The operation names of all calls, in order, leaving out property reads and writes.
    std::vector<std::string> lifecycle() const;
    // True when every tap and aggregate device created with success was destroyed.
    bool allDestroyed() const;
    std::string text() const;

    // The value of key=VALUE in a line, or empty.
    static std::string value(const std::string& line, const std::string& key);
    // The status after "->", or a value no status has when there is none.
    static long status(const std::string& line);

  private:
    std::vector<std::string> lines_;
};

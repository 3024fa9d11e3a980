// The call trace: one line per audio-layer call, each line handed to the kernel in one write so
// that a reader (or a crash) never sees half a line.
#pragma once

#include <cstdint>
#include <string>

class SimTrace {
  public:
    SimTrace() = default;
    ~SimTrace();
    SimTrace(const SimTrace&) = delete;
    SimTrace& operator=(const SimTrace&) = delete;

    // Starts a new trace at path. On failure returns false and sets error.
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return fd_ >= 0; }
    // Appends text and a line break; does nothing when no trace is open.
    void line(const std::string& text);
    void close();

  private:
    int fd_ = -1;
};

// A selector or status as it appears in the trace and the world file: 'abcd' when all four bytes
// are printable, else decimal.
std::string simFourCC(uint32_t code);

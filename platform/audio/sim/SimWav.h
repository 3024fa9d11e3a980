// What a listener hears, as a WAV file of 32-bit float stereo samples. The header is rewritten
// after every block of samples, so the file is complete at every moment while it grows and needs
// no closing step when the process ends abruptly.
#pragma once

#include <cstdint>
#include <string>

class SimWav {
  public:
    SimWav() = default;
    ~SimWav();
    SimWav(const SimWav&) = delete;
    SimWav& operator=(const SimWav&) = delete;

    // Starts a new file at path with a header for zero samples. On failure returns false and sets
    // error.
    bool open(const std::string& path, uint32_t rate, std::string& error);
    bool isOpen() const { return fd_ >= 0; }
    // Appends frames of interleaved stereo samples and updates the sizes in the header.
    void append(const float* stereo, uint32_t frames);
    void close();

    uint64_t framesWritten() const { return dataBytes_ / BYTES_PER_FRAME; }

  private:
    static constexpr uint32_t BYTES_PER_FRAME = 2 * sizeof(float);
    static constexpr uint32_t HEADER_BYTES = 44;
    void writeSizes();

    int fd_ = -1;
    uint64_t dataBytes_ = 0;
    unsigned char header_[HEADER_BYTES] = {};
};

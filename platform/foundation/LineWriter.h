// Whole lines to a file descriptor, written by a thread of its own, so that whoever writes a line
// never waits for the reader at the other end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class LineWriter {
  public:
    // Lines wait here while the reader does not take them; once `capacity` bytes wait, further
    // lines are dropped whole. A line is always taken when nothing waits, however long it is.
    LineWriter(int fd, size_t capacity);
    // Lives as long as the process: its thread may be blocked in a write that never returns.
    ~LineWriter() = delete;
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Queues one line, its ending included. False when it was dropped. Never blocks on the reader.
    bool put(std::string line);
    // Waits at most `seconds` for every queued line to be written; true when they were.
    bool flush(double seconds);

  private:
    void run();

    const int fd_;
    const size_t capacity_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::string> lines_;
    size_t waiting_ = 0;  // bytes queued or being written
    std::thread thread_;
};

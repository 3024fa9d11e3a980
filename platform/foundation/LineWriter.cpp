#include "platform/foundation/LineWriter.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

LineWriter::LineWriter(int fd, size_t capacity)
    : fd_(fd), capacity_(capacity), thread_([this] { run(); }) {
    thread_.detach();
}

bool LineWriter::put(std::string line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (waiting_ >= capacity_) return false;
        waiting_ += line.size();
        lines_.push_back(std::move(line));
    }
    wake_.notify_one();
    return true;
}

bool LineWriter::flush(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_until(lock, deadline, [this] { return waiting_ == 0; });
}

void LineWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !lines_.empty(); });
        const std::string line = std::move(lines_.front());
        lines_.pop_front();
        lock.unlock();
        // A descriptor its owner made non-blocking (a pipe or socket shared with the client)
        // answers a full buffer with EAGAIN: that is a wait for room like any other. A reader
        // that has gone (EPIPE) or any other failure loses the rest of the line; the next line
        // is tried afresh.
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd room{fd_, POLLOUT, 0};
                // Woken by room, or by an error or hang-up that the next write then reports.
                while (::poll(&room, 1, -1) < 0 && errno == EINTR) {
                }
                continue;
            }
            if (n <= 0) break;
            done += size_t(n);
        }
        lock.lock();
        waiting_ -= line.size();
        if (waiting_ == 0) done_.notify_all();
    }
}

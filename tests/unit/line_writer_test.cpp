// The reply writer: a reader that does not read costs whole lines once the backlog is full, and
// never a wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/LineWriter.h"

namespace {

// Everything the pipe holds now, without waiting for more.
std::string drain(int fd) {
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return text;
        text.append(chunk, size_t(n));
    }
}

TEST(LineWriter, DropsWholeLinesOnceTheBacklogIsFullAndTakesThemAgainWhenRead) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
    // The writer's own end blocks, as standard output does.
    fcntl(ends[1], F_SETFL, 0);
    constexpr size_t CAPACITY = 256 * 1024;
    LineWriter* writer = new LineWriter(ends[1], CAPACITY);  // lives on, as in the program

    // Lines of 1000 bytes: far more than the pipe and the backlog hold together.
    std::vector<bool> kept;
    for (int i = 0; i < 2000; ++i) {
        std::string line = std::to_string(i);
        line += std::string(999 - line.size(), '.') + "\n";
        kept.push_back(writer->put(std::move(line)));
    }
    EXPECT_FALSE(writer->flush(0.2)) << "nobody read, yet everything went out";
    // The writer's thread may empty part of the backlog into the pipe while lines are put, so a
    // later line can be kept after earlier ones were dropped; what is kept stays in order.
    std::vector<int> accepted;
    for (int i = 0; i < int(kept.size()); ++i)
        if (kept[i]) accepted.push_back(i);
    EXPECT_LT(accepted.size() * 1000, CAPACITY + 2 * 65536 + 1000)
        << "the backlog overran its bound";
    EXPECT_GT(accepted.size() * 1000, CAPACITY) << "lines dropped before the backlog was full";
    EXPECT_LT(accepted.size(), kept.size()) << "nothing was dropped";

    // Read as it comes: every line whole, the kept ones in order, nothing of a dropped one.
    std::string text;
    for (int round = 0; round < 200 && text.size() < accepted.size() * 1000; ++round) {
        text += drain(ends[0]);
        writer->flush(0.05);
    }
    ASSERT_EQ(text.size(), accepted.size() * 1000);
    for (size_t n = 0; n < accepted.size(); ++n) {
        const std::string line = text.substr(n * 1000, 1000);
        EXPECT_EQ(line.substr(0, line.find('.')), std::to_string(accepted[n]));
        ASSERT_EQ(line.back(), '\n');
    }

    // Read, the writer takes lines again.
    EXPECT_TRUE(writer->put("again\n"));
    EXPECT_TRUE(writer->flush(10.0));
    EXPECT_EQ(drain(ends[0]), "again\n");
    close(ends[0]);
}

// Reads `size` bytes a little at a time, pausing between reads so that the writer keeps finding
// the descriptor full; stops early after a minute without a byte.
std::string readSlowly(int fd, size_t size) {
    std::string text;
    char chunk[4096];
    while (text.size() < size) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 60000) <= 0) break;
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        text.append(chunk, size_t(n));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return text;
}

// A parent may hand us a pipe or socket that it made non-blocking on both ends; a reader slower
// than the replies then finds every line whole, in order, none lost while the backlog has room.
TEST(LineWriter, EveryLineWholeAndInOrderOnANonBlockingPipeOrSocket) {
    struct Channel {
        const char* name;
        bool socket;
    };
    for (const Channel channel : {Channel{"pipe", false}, Channel{"socket pair", true}}) {
        SCOPED_TRACE(channel.name);
        int ends[2];
        if (channel.socket)
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
        else
            ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
        LineWriter* writer = new LineWriter(ends[1], 4 << 20);  // lives on, as in the program

        // Short replies around one far longer than the pipe or socket buffer.
        std::string expected;
        for (int i = 0; i < 3000; ++i) {
            std::string line = "reply " + std::to_string(i);
            if (i == 1500) line += std::string(100 * 1024, 'x');
            line += "\n";
            expected += line;
            ASSERT_TRUE(writer->put(std::move(line)));
        }
        const std::string text = readSlowly(ends[0], expected.size());
        EXPECT_TRUE(writer->flush(60.0));
        ASSERT_EQ(text.size(), expected.size());
        EXPECT_TRUE(text == expected) << "lines lost, cut or out of order";
        close(ends[0]);
    }
}

}  // namespace

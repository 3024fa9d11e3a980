// Input no controlling application should send, and an output nobody reads: each has a defined
// outcome. No crash, memory that stays bounded, and the protocol's reply or none.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "harness/Mullwick.h"
#include "harness/Protocol.h"
#include "harness/Trace.h"

namespace {

const char* WORLD = R"(
device spk "Speakers" default
process 501 us.zoom.xos "zoom.us"
)";

// U+FFFD, which stands in for every byte or character that could break a reply.
const std::string R = "\xEF\xBF\xBD";

Mullwick::Options world() {
    Mullwick::Options o;
    o.world = WORLD;
    // AddressSanitizer keeps freed memory aside (256 MB by default) to catch use after free; a
    // small quarantine keeps the memory the program itself holds visible in its peak.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=1";
    return o;
}

// What the program holds shows in its resident memory several times over under a sanitizer: in
// the red zones of AddressSanitizer's allocator, in the shadow ThreadSanitizer keeps of every byte.
// GCC names the sanitizer by a macro, clang by __has_feature.
#if defined(__has_feature)
#define SANITIZED_WITH(feature) __has_feature(feature)
#else
#define SANITIZED_WITH(feature) 0
#endif
#if defined(__SANITIZE_THREAD__) || SANITIZED_WITH(thread_sanitizer)
constexpr long SANITIZER_FACTOR = 6;
#elif defined(__SANITIZE_ADDRESS__) || SANITIZED_WITH(address_sanitizer)
constexpr long SANITIZER_FACTOR = 3;
#else
constexpr long SANITIZER_FACTOR = 1;
#endif

bool isStatus(const std::optional<std::string>& line) {
    return line && line->rfind("status idle, ", 0) == 0;
}

TEST(BadInput, AnOverlongLineIsDroppedWholeAndMemoryStaysBounded) {
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    m.send("status");
    ASSERT_TRUE(isStatus(m.line()));
    const long before = m.peakMemoryKiB();

    // 50 MB in one line, with a command word at its start and a newline only at its end.
    const std::string chunk(1 << 20, 'h');
    m.sendRaw("hold ");
    for (int i = 0; i < 50; ++i) m.sendRaw(chunk);
    m.sendRaw("\nstatus\n");
    EXPECT_TRUE(isStatus(m.line())) << "the long line gets no reply and holds nothing";
    const long grown = m.peakMemoryKiB() - before;
    EXPECT_LT(grown, 24 * 1024) << "peak memory grew by " << grown << " KiB for a 50 MB line";

    m.closeInput();
    EXPECT_EQ(m.waitExit(), 0);
    EXPECT_EQ(Trace(m.trace()).count("AudioHardwareCreateProcessTap"), 0);
}

TEST(BadInput, LinesUpToOneMebibyteAreCommandsAndLongerOnesAreNot) {
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    const std::string longest(1 << 20, 'x');
    m.send(longest);
    m.send(longest + "x");
    m.send(longest + "\r");  // the CR counts: the line is read before its ending is removed
    m.send("status");
    EXPECT_EQ(m.line(), "unknown " + longest);
    EXPECT_TRUE(isStatus(m.line()));
    m.sendRaw(longest + "x");  // overlong and unended: the end of input ends it unanswered
    m.closeInput();
    EXPECT_EQ(m.waitExit(), 0);
    EXPECT_EQ(m.line(1.0), std::nullopt);
}

TEST(BadInput, BinaryBytesAndInvalidUtf8AreEchoedSafely) {
    struct Case {
        std::string sent;
        std::string reply;
    };
    const Case cases[] = {
        {"\x01\x02", "unknown " + R + R},
        {"abc\x7F", "unknown abc" + R},
        {"\xC2\x85", "unknown " + R},                      // NEL, a C1 control character
        {"\xE2\x80\xA8x", "unknown " + R + "x"},           // LINE SEPARATOR
        {"\xC0\xAF", "unknown " + R + R},                  // an overlong encoding of '/'
        {"\xED\xA0\x80", "unknown " + R + R + R},          // a surrogate
        {"\xF4\x90\x80\x80", "unknown " + R + R + R + R},  // beyond U+10FFFF
        {"\xE2\x82", "unknown " + R + R},                  // cut short
        {"h\xC3\xA9llo w\xC3\xB6rld", "unknown h\xC3\xA9llo"},
        {"zz\xC2\xA0", "unknown zz"},      // no-break space is trimmed like a space
        {"hold\xFF", "unknown hold" + R},  // not hold
        {"\x1B[2Jstatus", "unknown " + R + "[2Jstatus"},
    };
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    for (const Case& c : cases) {
        m.send(c.sent);
        const auto reply = m.line();
        EXPECT_EQ(reply, c.reply);
        EXPECT_TRUE(reply && isProtocolLine(*reply)) << c.reply;
    }
    m.send("status");
    EXPECT_TRUE(isStatus(m.line())) << "nothing was held";
}

TEST(BadInput, NulBytesNeitherEndALineNorMakeACommand) {
    const std::string nul(1, '\0');
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    m.send(nul);
    m.send("quit" + nul);
    m.send("status" + nul + "status");
    m.send("zz" + nul + " status");
    EXPECT_EQ(m.line(), "unknown " + R);
    EXPECT_EQ(m.line(), "unknown quit" + R);
    EXPECT_EQ(m.line(), "unknown status" + R + "status");
    EXPECT_EQ(m.line(), "unknown zz" + R);
    m.send("status");
    EXPECT_TRUE(isStatus(m.line())) << "quit with a NUL does not end the program";
}

TEST(BadInput, AClosedOutputEndsNothing) {
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    m.closeOutput();
    // Replies to these find no reader: each write fails, the program goes on.
    for (int i = 0; i < 200; ++i) m.send(i % 2 ? "status" : "nonsense");
    m.send("hold");
    m.send("duck 0.5");
    m.send("release");
    m.send("hold");
    m.send("status");
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
    EXPECT_EQ(m.stderrText(), "");
    const Trace trace(m.trace());
    EXPECT_EQ(trace.count("AudioHardwareCreateProcessTap"), 1) << "the hold was still built";
    EXPECT_TRUE(trace.allDestroyed()) << trace.text();
}

TEST(BadInput, AClientThatDoesNotReadCannotMakeTheQueueGrowWithoutBound) {
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    m.send("status");
    ASSERT_TRUE(isStatus(m.line()));
    const long before = m.peakMemoryKiB();

    // Replies of 1 KB, four times what the output pipe and the program's 4 MiB backlog hold
    // together, so the later ones are dropped; then a flood of commands with no reply, far more
    // than the program may keep pending. Were they all kept, they would take about 36 MB; the
    // bounds keep the backlog and a few hundred commands, about 5 MiB.
    const std::string word(1000, 'n');
    constexpr int REPLIES = 16000;
    constexpr int BATCHES = 200;
    constexpr int PER_BATCH = 1000;
    std::atomic<int> batchesSent{0};
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < REPLIES; ++i) batch += word + "\n";
        m.sendRaw(batch);
        batch.clear();
        for (int i = 0; i < PER_BATCH; ++i) batch += "restore\n";
        for (int i = 0; i < BATCHES; ++i) {
            m.sendRaw(batch);
            ++batchesSent;
        }
    });
    // The client reads nothing until the program has taken in the whole flood: by then it has
    // handled all the replies but the few hundred commands it may keep pending, so its backlog
    // has filled. How long that takes depends on the build and the machine, so the wait gives up
    // only when no batch was taken in for a whole deadline.
    auto lastProgress = std::chrono::steady_clock::now();
    int batchesSeen = 0;
    while (batchesSent < BATCHES) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (batchesSent != batchesSeen) {
            batchesSeen = batchesSent;
            lastProgress = std::chrono::steady_clock::now();
        }
        const std::chrono::duration<double> still = std::chrono::steady_clock::now() - lastProgress;
        if (still.count() > EVENT_SECONDS) break;
    }
    const bool allSent = batchesSent == BATCHES;
    if (!allSent) m.kill(SIGKILL);  // lets the writer's last send end
    writer.join();
    ASSERT_TRUE(allSent) << "the program took in " << batchesSent << " of " << BATCHES
                         << " batches";

    // Then it reads again: what the backlog kept, whole and in order, until nothing more comes.
    // Asked now, the program answers again.
    size_t unknowns = 0;
    while (const auto line = m.line(5.0)) {
        ASSERT_EQ(*line, "unknown " + word) << "after " << unknowns << " replies";
        ++unknowns;
    }
    m.send("status");
    const std::vector<std::string> late = m.waitFor("status idle, ");
    for (const std::string& line : late) ASSERT_EQ(line, "unknown " + word);
    unknowns += late.size();

    const long grown = m.peakMemoryKiB() - before;
    EXPECT_GT(unknowns, 4000u) << "the backlog kept less than 4 MiB";
    EXPECT_LT(unknowns, size_t(REPLIES)) << "replies nobody read were all kept";
    EXPECT_LT(grown, 8 * 1024 * SANITIZER_FACTOR) << "peak memory grew by " << grown << " KiB";
    m.send("quit");
    EXPECT_EQ(m.waitExit(), 0);
}

}  // namespace

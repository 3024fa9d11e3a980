// Trimming, lower-casing and keeping outside text on one line.
#include "platform/foundation/Text.h"

#include <gtest/gtest.h>

#include <set>

#include "harness/Protocol.h"
#include "platform/foundation/Uuid.h"

namespace {

TEST(Text, TrimRemovesHorizontalSpaceOnlyAtBothEnds) {
    EXPECT_EQ(trimmed(" \t quit \t "), "quit");
    EXPECT_EQ(trimmed("\u00A0\u2003hold\u3000\u202F"), "hold");
    EXPECT_EQ(trimmed("duck \t 0.3"), "duck \t 0.3");
    EXPECT_EQ(trimmed(" \t "), "");
    EXPECT_EQ(trimmed(""), "");
    // Line breaks are not horizontal space.
    EXPECT_EQ(trimmed("\vquit\f"), "\vquit\f");
    EXPECT_EQ(trimmed(" quit\r"), "quit\r");
    // A broken character at an end is kept, not cut in half.
    EXPECT_EQ(trimmed("\xE2\x80"
                      " hold "
                      "\xE2\x80"),
              "\xE2\x80"
              " hold "
              "\xE2\x80");
}

TEST(Text, LowercasedHandlesAsciiAndOtherLetters) {
    EXPECT_EQ(lowercased("US.Zoom.XOS"), "us.zoom.xos");
    EXPECT_EQ(lowercased("ÉCOLE Ünïcode"), "école ünïcode");
    EXPECT_EQ(lowercased("bad\xFF"
                         "byte"),
              "bad\xFF"
              "byte");
}

TEST(Text, OneLineReplacesEverythingThatCouldBreakALine) {
    const std::string r = "\uFFFD";
    EXPECT_EQ(oneLine("Zoom Meeting"), "Zoom Meeting");
    EXPECT_EQ(oneLine("a\nb"), "a" + r + "b");
    EXPECT_EQ(oneLine("a\r\nholding x"), "a" + r + r + "holding x");
    EXPECT_EQ(oneLine(std::string("a\0b", 3)), "a" + r + "b");
    EXPECT_EQ(oneLine("a\tb\x7F"), "a\tb" + r);
    EXPECT_EQ(oneLine("a\u0085b\u2028c\u2029d"), "a" + r + "b" + r + "c" + r + "d");
    EXPECT_EQ(oneLine("bad\xFF\xC3"), "bad" + r + r);
    EXPECT_EQ(oneLine("Caf\u00E9 \u4F1A\u8B70"), "Caf\u00E9 \u4F1A\u8B70");
}

TEST(Uuid, NewUUIDsAreCanonicalUpperCaseAndFresh) {
    const std::string canonical =
        "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}";
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string u = newUUID();
        EXPECT_TRUE(matchesWhole(u, canonical)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace

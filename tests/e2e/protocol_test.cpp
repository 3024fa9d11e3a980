// The command interpreter as a controlling application sees it.
#include "harness/Protocol.h"

#include <gtest/gtest.h>

#include "harness/Mullwick.h"

namespace {

const char* WORLD = R"(
device spk "Desk Speakers" default
device hp "Headphones"
process 501 com.apple.Music "Music"
)";

Mullwick::Options world(const char* text = WORLD, std::vector<std::string> arguments = {}) {
    Mullwick::Options o;
    o.world = text;
    o.arguments = std::move(arguments);
    return o;
}

TEST(Protocol, ReadyThenExitAtEndOfInput) {
    Mullwick m(world());
    m.closeInput();
    EXPECT_EQ(m.line(), "ready");
    EXPECT_EQ(m.line(2.0), std::nullopt);
    EXPECT_EQ(m.waitExit(), 0);
}

TEST(Protocol, StatusRightAfterStart) {
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    m.send("status");
    EXPECT_EQ(m.line(),
              "status idle, gain 1.00 (wanted 1.00), lowest 1.00, peak in 0.0000, peak out 0.0000, "
              "output Desk Speakers");
}

TEST(Protocol, UnknownWordsAndBlankLines) {
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    m.send("");
    m.send(" \t ");
    m.send("QUIT");
    m.send("frobnicate now please");
    m.send("duck\t0.3");
    m.sendRaw("Status\r\n");
    EXPECT_EQ(m.line(), "unknown QUIT");
    EXPECT_EQ(m.line(), "unknown frobnicate");
    EXPECT_EQ(m.line(), "unknown duck\t0.3");
    EXPECT_EQ(m.line(), "unknown Status");
    EXPECT_TRUE(m.quietFor(0.5));
}

TEST(Protocol, OnlyLfAndCrLfEndALine) {
    struct Case {
        const char* name;
        std::string sent;  // the whole input, then its end
        std::string reply;
    };
    const std::string r = "\uFFFD";
    const std::string idle = "status idle, ";
    const Case cases[] = {
        {"lf", "status\n", idle},
        {"crlf", "status\r\n", idle},
        {"unended", "status", idle},
        {"loneCrAtTheEnd", "status\r", "unknown status" + r},
        {"loneCrInside", "sta\rtus\n", "unknown sta" + r + "tus"},
        {"crCrLf", "status\r\r\n", "unknown status" + r},
        {"quitWithALoneCr", "quit\r", "unknown quit" + r},
    };
    for (const Case& c : cases) {
        Mullwick m(world());
        ASSERT_EQ(m.line(), "ready");
        m.sendRaw(c.sent);
        m.closeInput();
        const auto reply = m.line();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->substr(0, c.reply == idle ? idle.size() : std::string::npos), c.reply)
            << c.name;
        EXPECT_EQ(m.waitExit(), 0) << c.name;
        EXPECT_EQ(m.line(1.0), std::nullopt) << c.name;
    }
}

TEST(Protocol, DuckLevelsAndRestore) {
    struct Case {
        const char* command;
        const char* wanted;
    };
    const Case cases[] = {
        {"duck", "0.25"},      {"duck 0.3", "0.30"},  {"duck   0.6  extra", "0.60"},
        {"duck 3e-1", "0.30"}, {"duck abc", "0.25"},  {"duck 0.3x", "0.25"},
        {"duck 1.7", "1.00"},  {"duck -0.2", "0.00"}, {"duck nan", "1.00"},
        {"duck -0", "0.00"},   {"restore", "1.00"},
    };
    Mullwick m(world());
    ASSERT_EQ(m.line(), "ready");
    const std::string wanted = "status idle, gain [0-9.]+ \\(wanted ([0-9.]+)\\), .*";
    for (const Case& c : cases) {
        m.send("duck 0.9");
        m.send(c.command);
        m.send("status");
        const auto got = m.line();
        ASSERT_TRUE(got) << c.command;
        std::vector<std::string> groups;
        ASSERT_TRUE(matchesWhole(*got, wanted, &groups)) << *got;
        EXPECT_EQ(groups[1], c.wanted) << c.command;
    }
}

TEST(Protocol, QuitEndsQuietlyWithStatusZero) {
    for (const char* quit : {"quit", "  quit\t", "quit now", "\tquit  later "}) {
        Mullwick m(world());
        ASSERT_EQ(m.line(), "ready");
        m.send(quit);
        EXPECT_EQ(m.waitExit(), 0) << quit;
        EXPECT_EQ(m.line(1.0), std::nullopt) << quit;
    }
}

TEST(Protocol, CommandsBeforeEndOfInputAreAnswered) {
    Mullwick m(world());
    m.send("status");
    m.send("nonsense");
    m.closeInput();
    EXPECT_EQ(m.line(), "ready");
    EXPECT_EQ(m.waitFor("unknown nonsense").size(), 1u);
    EXPECT_EQ(m.waitExit(), 0);
}

TEST(Protocol, ABurstOfOutputChangesGivesOneNotice) {
    Mullwick m(world(R"(
device spk "Desk Speakers" default
device hp "Headphones"
at 0.5 default hp
at 0.5 default spk
at 0.5 default hp
)"));
    ASSERT_EQ(m.line(), "ready");
    EXPECT_EQ(m.line(), "output Headphones");
    EXPECT_TRUE(m.quietFor(1.0));
}

TEST(Protocol, OutputUnreadableIsAQuestionMark) {
    Mullwick m(world(R"(
device spk "Desk Speakers" default
at 0.3 unplug spk
)"));
    ASSERT_EQ(m.line(), "ready");
    EXPECT_EQ(m.line(), "output ?");
    m.send("status");
    const auto status = m.line();
    ASSERT_TRUE(status);
    EXPECT_NE(status->find(", output ?"), std::string::npos) << *status;
}

TEST(Protocol, NamesFromOutsideStayOnOneLine) {
    Mullwick m(world(R"(
device spk "Evil\nholding fake" default
process 502 us.zoom.xos "zoom\r\nreleased\x1b\xff\u2028"
)"));
    ASSERT_EQ(m.line(), "ready");
    m.send("status");
    m.send("hold");
    m.send("bad\x0bword");
    const std::string r = "\uFFFD";
    EXPECT_EQ(m.line(),
              "status idle, gain 1.00 (wanted 1.00), lowest 1.00, peak in 0.0000, peak out 0.0000, "
              "output Evil" +
                  r + "holding fake");
    EXPECT_EQ(m.line(), "holding zoom" + r + r + "released" + r + r + "u2028");
    EXPECT_EQ(m.line(), "unknown bad" + r + "word");
}

TEST(Protocol, BadWorldFileEndsWithStatusTwo) {
    Mullwick m(world("device spk \"Speakers\" default\nflibbertigibbet 3\n"));
    EXPECT_EQ(m.waitExit(), 2);
    EXPECT_EQ(m.line(1.0), std::nullopt);
    EXPECT_NE(m.stderrText().find("world.txt:2:"), std::string::npos) << m.stderrText();
}

}  // namespace

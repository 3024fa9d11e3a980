#include "platform/foundation/Guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/foundation/Log.h"

namespace {

// This process's end of the guardian. In mullwick: the page it shares with its guardian and what
// each new guardian is started with. In a guardian: the page of the mullwick it watches (never
// `page`, which would have the guardian's own audio session arm and disarm it).
struct GuardianLink {
    GuardianShared* page = nullptr;
    GuardianShared* watched = nullptr;
    int pageFd = -1;          // the page's memory, handed to each new guardian
    int noticeWriteEnd = -1;  // our end of the pipe of notices, set before the link is published
    std::function<void()> whenAsked;
    uint32_t generation = 0;  // the last move armed; only the thread that moves streams arms
};

// A global, set once and never replaced: the render path's heartbeat and the audio system's
// thread that arms reach it with no context of ours, and it lives as long as the process.
// Published with a release store and read with acquire loads, as its fields were written before.
std::atomic<GuardianLink*> guardianLink{nullptr};

GuardianLink* link() { return guardianLink.load(std::memory_order_acquire); }

const GuardianShared* watchedShared() {
    const GuardianLink* const theirs = link();
    return theirs ? theirs->watched : nullptr;
}

GuardianShared* mapPage(int fd) {
    void* page = mmap(nullptr, sizeof(GuardianShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return page == MAP_FAILED ? nullptr : static_cast<GuardianShared*>(page);
}

bool setCloseOnExec(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC)) == 0;
}

// Either pipe's writer: a byte that would have to wait is never needed, as a full pipe already
// wakes its reader; a closed one is an ending the reader learns of by itself.
void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void nudge(int fd, char byte) { [[maybe_unused]] const ssize_t written = write(fd, &byte, 1); }

template <typename Number>
bool parse(const std::string& text, Number& out) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, out);
    return error == std::errc() && at == end;
}

// Reads the guardian's asks until it is gone, running `asked` once per batch of them.
void answerAsks(int fd, const std::function<void()>& asked) {
    char bytes[64];
    for (;;) {
        const ssize_t got = read(fd, bytes, sizeof bytes);
        if (got > 0)
            asked();
        else if (got == 0 || errno != EINTR)
            break;
    }
    close(fd);
}

// Whether a cycle that began at `at` (monotonic nanoseconds, 0: unknown) began `rest` or longer
// before `now`.
bool restedSince(int64_t at, std::chrono::steady_clock::time_point now,
                 std::chrono::milliseconds rest) {
    if (at <= 0) return false;
    const std::chrono::steady_clock::time_point began{
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(at))};
    return now - began >= rest;
}

}  // namespace

namespace {

// A guardian that dies is followed by a new one on the same page, so that what it counts carries
// over: the page stays for our whole life.
// Starts our own binary as a guardian on the page, with the read end of the notices and the write
// end of the asks; only those three descriptors and a fresh session go to it.
bool spawnOn(int pageFd, int noticeReadEnd, int askWriteEnd, pid_t& child) {
    const std::string pid = std::to_string(getpid());
    const std::string memoryArg = std::to_string(pageFd);
    const std::string noticeArg = std::to_string(noticeReadEnd);
    const std::string askArg = std::to_string(askWriteEnd);
    char* const argv[] = {const_cast<char*>("mullwick-guardian"),
                          const_cast<char*>(GUARDIAN_ARGUMENT),
                          const_cast<char*>(pid.c_str()),
                          const_cast<char*>(memoryArg.c_str()),
                          const_cast<char*>(noticeArg.c_str()),
                          const_cast<char*>(askArg.c_str()),
                          nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of the client's: a guardian that kept our standard output open would hold back the
    // end of file a client waits for.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const bool started =
        setCloseOnExec(pageFd, false) && setCloseOnExec(noticeReadEnd, false) &&
        setCloseOnExec(askWriteEnd, false) &&
        posix_spawn(&child, "/proc/self/exe", &actions, &attributes, argv, environ) == 0;
    setCloseOnExec(pageFd, true);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return started;
}

// Starts a guardian on the page; its pid, or -1. Sets our end of the pipe of notices (in place,
// under the same number, where there is one already, so that no write goes astray) and the end
// its asks are read from.
pid_t spawnGuardian(GuardianLink& link, int& askReadEnd) {
    // Only we hold the write end of `notices`: the guardian reads the end of file once we are
    // gone, however we went. Only the guardian holds the write end of `asks`. All ends are closed
    // on exec; the guardian's ends and the page are made inheritable for the spawn alone (we start
    // no other program).
    int notices[2];
    int asks[2];
    if (pipe2(notices, O_CLOEXEC) != 0) return -1;
    if (pipe2(asks, O_CLOEXEC) != 0) {
        close(notices[0]);
        close(notices[1]);
        return -1;
    }
    pid_t child = -1;
    const bool started = spawnOn(link.pageFd, notices[0], asks[1], child);
    close(notices[0]);
    close(asks[1]);
    if (!started) {
        close(notices[1]);
        close(asks[0]);
        return -1;
    }
    setNonBlocking(notices[1]);
    if (link.noticeWriteEnd < 0) {
        link.noticeWriteEnd = notices[1];
    } else {
        // The arming thread may write at any moment: the number it writes to never names
        // anything else.
        dup3(notices[1], link.noticeWriteEnd, O_CLOEXEC);
        close(notices[1]);
    }
    askReadEnd = asks[0];
    return child;
}

// Reads each guardian's asks until it is gone, then reaps it and starts the next one: a
// mullwick left without one would leave the programs unheard if it stopped. After two that
// each lived under a second, the next waits a second, so that a guardian that cannot run costs
// no busy loop.
void watchGuardians(GuardianLink& link, pid_t child, int askFd) {
    int shortLives = 0;
    for (;;) {
        const auto began = std::chrono::steady_clock::now();
        answerAsks(askFd, link.whenAsked);
        waitpid(child, nullptr, 0);
        const bool brief = std::chrono::steady_clock::now() - began < std::chrono::seconds(1);
        shortLives = brief ? shortLives + 1 : 0;
        if (shortLives >= 2) std::this_thread::sleep_for(std::chrono::seconds(1));
        child = spawnGuardian(link, askFd);
        if (child < 0) {
            logLine(
                "the guardian ended and no new one could start: nothing gives the programs "
                "back if mullwick stops");
            return;
        }
        logLine("the guardian ended; a new one watches now");
        // What it would have been told had it watched all along.
        nudge(link.noticeWriteEnd, 'a');
    }
}

}  // namespace

bool startGuardian(std::function<void()> asked) {
    const int memory = memfd_create("mullwick-guardian", MFD_CLOEXEC);
    if (memory < 0) return false;
    GuardianShared* page = nullptr;
    if (ftruncate(memory, sizeof(GuardianShared)) == 0) page = mapPage(memory);
    if (!page) {
        close(memory);
        return false;
    }
    new (page) GuardianShared();
    // Lives as long as the process once published.
    auto* const ours = new GuardianLink;
    ours->page = page;
    ours->pageFd = memory;
    ours->whenAsked = std::move(asked);
    int askFd = -1;
    const pid_t child = spawnGuardian(*ours, askFd);
    if (child < 0) {
        munmap(page, sizeof(GuardianShared));
        close(memory);
        delete ours;
        return false;
    }
    // Our end of the notices stays open until we end: the guardian is reaped only when it ends
    // before us, and init reaps the last one.
    guardianLink.store(ours, std::memory_order_release);
    std::thread([ours, child, askFd] { watchGuardians(*ours, child, askFd); }).detach();
    return true;
}

GuardianShared* guardianShared() {
    const GuardianLink* const ours = link();
    return ours ? ours->page : nullptr;
}

void guardianHeartbeat(uint64_t cycles, int64_t cycleBeganAt) {
    if (GuardianShared* page = guardianShared()) {
        page->heartbeatAt.store(cycleBeganAt);
        page->heartbeat.store(cycles);
    }
}

void guardianArm(bool armed) {
    GuardianLink* const ours = link();
    if (!ours || !ours->page) return;
    uint32_t& generation = ours->generation;
    if (armed && ++generation == 0) ++generation;
    ours->page->armed.store(armed ? generation : 0, std::memory_order_seq_cst);
    nudge(ours->noticeWriteEnd, armed ? 'a' : 'd');
}

void guardianOwnNodes(const std::vector<uint64_t>& nodes) {
    GuardianShared* page = guardianShared();
    if (!page) return;
    for (size_t slot = 0; slot < GuardianShared::OWN_NODE_SLOTS; ++slot)
        page->ownNodes[slot].store(slot < nodes.size() ? nodes[slot] : 0);
}

std::vector<uint64_t> watchedOwnNodes() {
    std::vector<uint64_t> nodes;
    if (const GuardianShared* page = watchedShared())
        for (const auto& slot : page->ownNodes)
            if (const uint64_t node = slot.load()) nodes.push_back(node);
    return nodes;
}

void writePlacesBefore(GuardianShared& page, const std::map<uint64_t, uint64_t>& places) {
    const uint64_t next = page.placesGeneration.load(std::memory_order_relaxed) + 1;
    GuardianShared::StreamPlace* table = page.places[next % 2];
    // Release stores: a reader that sees one of them also sees the generation this table's old
    // readers read has moved on (it was bumped before, by the call that wrote the other table).
    auto place = places.begin();
    for (size_t slot = 0; slot < GuardianShared::PLACE_SLOTS; ++slot) {
        const bool used = place != places.end();
        table[slot].stream.store(used ? place->first : 0, std::memory_order_release);
        table[slot].device.store(used ? place->second : 0, std::memory_order_release);
        if (used) ++place;
    }
    page.placesGeneration.store(next, std::memory_order_release);
}

std::optional<std::map<uint64_t, uint64_t>> readPlacesBefore(const GuardianShared& page) {
    // A writer that runs meanwhile writes only the table of the next generation; the one we read
    // is whole if the generation has not moved on by the time we are done.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint64_t generation = page.placesGeneration.load(std::memory_order_acquire);
        std::map<uint64_t, uint64_t> places;
        for (const auto& slot : page.places[generation % 2])
            if (const uint64_t stream = slot.stream.load(std::memory_order_acquire))
                places[stream] = slot.device.load(std::memory_order_acquire);
        if (page.placesGeneration.load(std::memory_order_acquire) == generation) return places;
    }
    return std::nullopt;
}

void guardianPlacesBefore(const std::map<uint64_t, uint64_t>& places) {
    if (GuardianShared* page = guardianShared()) writePlacesBefore(*page, places);
}

std::map<uint64_t, uint64_t> watchedPlacesBefore() {
    const GuardianShared* page = watchedShared();
    if (!page) return {};
    return readPlacesBefore(*page).value_or(std::map<uint64_t, uint64_t>{});
}

void guardianControlBeat() {
    if (GuardianShared* page = guardianShared())
        page->controlBeat.store(page->controlBeat.load() + 1);  // only the control queue beats
}

uint32_t guardianGaveBack() {
    GuardianShared* page = guardianShared();
    return page ? page->gaveBack.load(std::memory_order_acquire) : 0;
}

bool processStopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state follows the command name, which is in parentheses and may hold any byte.
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state == 'T' || state == 't';
}

// Long, and one loop: its locals are the watch's whole state from one look to the next, and each
// look reads them all.
void guardianWatch(const GuardianWatch& watch) {
    using Clock = std::chrono::steady_clock;
    GuardianShared& shared = *watch.shared;
    auto ask = [&] {
        if (watch.ask) watch.ask();
    };
    auto giveBackIfArmed = [&] {
        if (shared.armed.load(std::memory_order_seq_cst) == 0) return false;
        watch.giveBack();
        shared.gaveBack.fetch_add(1, std::memory_order_release);
        ask();  // so that it hears of it as soon as it runs
        return true;
    };
    auto stopped = [&] { return watch.isStopped && watch.isStopped(); };

    uint64_t lastBeat = shared.heartbeat.load();
    Clock::time_point lastMove = Clock::now();
    uint64_t lastControlBeat = shared.controlBeat.load();
    Clock::time_point lastAsk{};
    bool unanswered = false;  // whether the last ask still waits for its answer
    bool actedThisStall = false;
    uint32_t arming = 0;           // the last move seen
    bool beatSinceArming = false;  // a stall counts only once the heartbeat moved after a move
    bool resting = false;          // whether the last look found the heartbeat where it was
    for (;; watch.looked ? watch.looked() : void()) {
        // Unarmed, there is nothing to give back: only a notice wakes us.
        pollfd notice{watch.noticeFd, POLLIN, 0};
        // While the heartbeat rests, asks are due as often as they may be sent.
        const auto every = resting ? std::min(watch.every, watch.askEvery) : watch.every;
        const int ready = poll(&notice, 1, arming ? int(every.count()) : -1);
        if (ready > 0) {
            char bytes[64];
            const ssize_t got = read(watch.noticeFd, bytes, sizeof bytes);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                // Gone. Whatever it held is given back, unless it gave it back itself in order
                // (which disarms) or we did already for the stall it died in.
                if (!actedThisStall) giveBackIfArmed();
                return;
            }
        }
        const Clock::time_point now = Clock::now();
        const uint32_t armed = shared.armed.load(std::memory_order_seq_cst);
        if (armed != arming) {
            arming = armed;
            beatSinceArming = false;
            lastMove = now;
        }
        const uint64_t beat = shared.heartbeat.load();
        if (beat != lastBeat) {
            lastBeat = beat;
            lastMove = now;
            beatSinceArming = true;
            actedThisStall = false;
            unanswered = false;  // each rest is asked about afresh
            // It ran since the last look: nothing to ask, and whether it is stopped is read only
            // when it has rested since its last cycle began; then the next look comes sooner.
            resting = restedSince(shared.heartbeatAt.load(), now, watch.askAfter);
            if (armed && resting && stopped()) actedThisStall = giveBackIfArmed();
            continue;
        }
        resting = true;
        if (!armed || actedThisStall) continue;
        if (stopped()) {
            actedThisStall = giveBackIfArmed();
            continue;
        }
        const uint64_t controlBeat = shared.controlBeat.load();
        if (controlBeat != lastControlBeat) {
            lastControlBeat = controlBeat;
            unanswered = false;
        }
        if (!beatSinceArming) continue;
        const auto still = now - lastMove;
        if (still >= watch.askAfter && !unanswered && now - lastAsk >= watch.askEvery) {
            ask();
            lastAsk = now;
            unanswered = true;
        }
        if (still >= watch.stallAfter && unanswered && now - lastAsk >= watch.controlStallAfter)
            actedThisStall = giveBackIfArmed();
    }
}

int runGuardian(const std::vector<std::string>& argv,
                const std::function<std::function<void()>(pid_t)>& makeGiveBack) {
    pid_t pid = 0;
    int memory = -1;
    int noticeFd = -1;
    int askFd = -1;
    if (argv.size() != 5 || argv[0] != GUARDIAN_ARGUMENT || !parse(argv[1], pid) ||
        !parse(argv[2], memory) || !parse(argv[3], noticeFd) || !parse(argv[4], askFd))
        return 2;
    // Only ever for the process that started us: a guardian started by hand acts on nothing.
    if (pid <= 1 || pid != getppid()) return 2;
    struct stat info {};
    if (fstat(memory, &info) != 0 || info.st_size != off_t(sizeof(GuardianShared))) return 2;
    GuardianShared* shared = mapPage(memory);
    close(memory);
    if (!shared) return 2;
    auto* const theirs = new GuardianLink;  // lives as long as the guardian
    theirs->watched = shared;
    guardianLink.store(theirs, std::memory_order_release);
    // Named for what it is in top and ps, where it would show as "exe".
    pthread_setname_np(pthread_self(), "mullwick-guard");
    // Ctrl-C, Ctrl-Z and a closed terminal are meant for mullwick; we end when it ends.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGQUIT})
        std::signal(sig, SIG_IGN);

    std::function<void()> giveBack = makeGiveBack(pid);
    if (!giveBack) return 0;  // the audio system in use needs no guardian
    GuardianWatch watch;
    watch.shared = shared;
    watch.noticeFd = noticeFd;
    watch.isStopped = [pid] { return processStopped(pid); };
    watch.giveBack = giveBack;
    setNonBlocking(askFd);
    watch.ask = [askFd] { nudge(askFd, '?'); };
    guardianWatch(watch);
    return 0;
}

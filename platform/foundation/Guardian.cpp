#include "platform/foundation/Guardian.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>

std::atomic<GuardianShared*> guardianPage{nullptr};

namespace {

GuardianShared* mapPage(int fd) {
    void* page = mmap(nullptr, sizeof(GuardianShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return page == MAP_FAILED ? nullptr : static_cast<GuardianShared*>(page);
}

bool setCloseOnExec(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC)) == 0;
}

template <typename Number>
bool parse(const std::string& text, Number& out) {
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, out);
    return error == std::errc() && at == end;
}

}  // namespace

bool startGuardian() {
    const int memory = memfd_create("mullwick-guardian", MFD_CLOEXEC);
    if (memory < 0) return false;
    GuardianShared* page = nullptr;
    if (ftruncate(memory, sizeof(GuardianShared)) == 0) page = mapPage(memory);
    if (!page) {
        close(memory);
        return false;
    }
    new (page) GuardianShared();

    // Only we hold the write end: the guardian reads the end of file once we are gone, however we
    // went. Both ends are closed on exec; the guardian's copy of the read end and of the page is
    // made inheritable for the spawn alone (we start no other program).
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        munmap(page, sizeof(GuardianShared));
        close(memory);
        return false;
    }
    const std::string pid = std::to_string(getpid());
    const std::string memoryArg = std::to_string(memory);
    const std::string readArg = std::to_string(fds[0]);
    char* const argv[] = {
        const_cast<char*>("mullwick-guardian"), const_cast<char*>(GUARDIAN_ARGUMENT),
        const_cast<char*>(pid.c_str()),         const_cast<char*>(memoryArg.c_str()),
        const_cast<char*>(readArg.c_str()),     nullptr};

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

    pid_t child = -1;
    bool started = setCloseOnExec(memory, false) && setCloseOnExec(fds[0], false) &&
                   posix_spawn(&child, "/proc/self/exe", &actions, &attributes, argv, environ) == 0;
    setCloseOnExec(memory, true);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[0]);
    close(memory);
    if (!started) {
        close(fds[1]);
        munmap(page, sizeof(GuardianShared));
        return false;
    }
    // fds[1] stays open until we end. The guardian is never waited for: it ends after us, and
    // init reaps it.
    guardianPage.store(page, std::memory_order_release);
    return true;
}

GuardianShared* guardianShared() { return guardianPage.load(std::memory_order_acquire); }

void guardianArm(bool armed) {
    static uint32_t generation = 0;  // only the thread that moves streams arms
    GuardianShared* page = guardianShared();
    if (!page) return;
    if (armed && ++generation == 0) ++generation;
    page->armed.store(armed ? generation : 0, std::memory_order_seq_cst);
}

void guardianControlBeat() {
    if (GuardianShared* page = guardianShared())
        page->controlBeat.fetch_add(1, std::memory_order_relaxed);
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

void guardianWatch(const GuardianWatch& watch) {
    using Clock = std::chrono::steady_clock;
    GuardianShared& shared = *watch.shared;
    auto giveBackIfArmed = [&] {
        if (shared.armed.load(std::memory_order_seq_cst) == 0) return false;
        watch.giveBack();
        shared.gaveBack.fetch_add(1, std::memory_order_release);
        return true;
    };

    uint64_t lastBeat = shared.heartbeat.load(std::memory_order_relaxed);
    Clock::time_point lastMove = Clock::now();
    uint64_t lastControlBeat = shared.controlBeat.load(std::memory_order_relaxed);
    Clock::time_point lastControlMove = lastMove;
    bool actedThisStall = false;
    uint32_t arming = 0;           // the last move seen
    bool beatSinceArming = false;  // a stall counts only once the heartbeat moved after a move
    for (;; watch.looked ? watch.looked() : void()) {
        pollfd death{watch.deathFd, POLLIN, 0};
        const int ready = poll(&death, 1, int(watch.every.count()));
        if (ready > 0) {
            char byte;
            const ssize_t got = read(watch.deathFd, &byte, 1);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                // Gone. Whatever it held is given back, unless it gave it back itself in order
                // (which disarms) or we did already for the stall it died in.
                if (!actedThisStall) giveBackIfArmed();
                return;
            }
        }
        const uint64_t beat = shared.heartbeat.load(std::memory_order_relaxed);
        const Clock::time_point now = Clock::now();
        const bool stopped = watch.isStopped && watch.isStopped();
        const uint64_t controlBeat = shared.controlBeat.load(std::memory_order_relaxed);
        if (controlBeat != lastControlBeat && !stopped) {
            lastControlBeat = controlBeat;
            lastControlMove = now;
        }
        const uint32_t armed = shared.armed.load(std::memory_order_seq_cst);
        if (armed != arming) {
            arming = armed;
            beatSinceArming = false;
            lastMove = now;
        }
        if (beat != lastBeat && !stopped) {
            lastBeat = beat;
            lastMove = now;
            beatSinceArming = true;
            actedThisStall = false;
            continue;
        }
        if (actedThisStall) continue;
        const bool hung = beatSinceArming && now - lastMove >= watch.stallAfter &&
                          now - lastControlMove >= watch.controlStallAfter;
        if (stopped || hung) actedThisStall = giveBackIfArmed();
    }
}

int runGuardian(const std::vector<std::string>& argv,
                const std::function<std::function<void()>(pid_t)>& makeGiveBack) {
    pid_t pid = 0;
    int memory = -1;
    int deathFd = -1;
    if (argv.size() != 4 || argv[0] != GUARDIAN_ARGUMENT || !parse(argv[1], pid) ||
        !parse(argv[2], memory) || !parse(argv[3], deathFd))
        return 2;
    // Only ever for the process that started us: a guardian started by hand acts on nothing.
    if (pid <= 1 || pid != getppid()) return 2;
    struct stat info {};
    if (fstat(memory, &info) != 0 || info.st_size != off_t(sizeof(GuardianShared))) return 2;
    GuardianShared* shared = mapPage(memory);
    close(memory);
    if (!shared) return 2;
    // Ctrl-C, Ctrl-Z and a closed terminal are meant for mullwick; we end when it ends.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGQUIT})
        std::signal(sig, SIG_IGN);

    std::function<void()> giveBack = makeGiveBack(pid);
    if (!giveBack) return 0;  // the audio system in use needs no guardian
    GuardianWatch watch;
    watch.shared = shared;
    watch.deathFd = deathFd;
    watch.isStopped = [pid] { return processStopped(pid); };
    watch.giveBack = giveBack;
    guardianWatch(watch);
    return 0;
}

#include "harness/Mullwick.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef MULLWICK_BINARY
#error "MULLWICK_BINARY must name the binary under test"
#endif

namespace {

std::string makeTempDir() {
    char pattern[] = "/tmp/mullwick-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    return dir;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

bool isNotice(const std::string& line) {
    return line.rfind("output ", 0) == 0 || line.rfind("holding ", 0) == 0 || line == "waiting" ||
           line == "released" || line.rfind("cannot ", 0) == 0;
}

Mullwick::Mullwick(Options options) {
    signal(SIGPIPE, SIG_IGN);
    dir_ = makeTempDir();
    tracePath_ = dir_ + "/trace.txt";
    wavPath_ = dir_ + "/out.wav";
    stderrPath_ = dir_ + "/stderr.txt";
    const std::string worldPath = dir_ + "/world.txt";
    std::ofstream(worldPath) << options.world;

    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        const int err = open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], err}) close(fd);
        setenv("MULLWICK_AUDIO", "sim", 1);
        setenv("MULLWICK_SIM_WORLD", worldPath.c_str(), 1);
        setenv("MULLWICK_SIM_TRACE", tracePath_.c_str(), 1);
        if (options.wav)
            setenv("MULLWICK_SIM_WAV", wavPath_.c_str(), 1);
        else
            unsetenv("MULLWICK_SIM_WAV");
        for (const auto& [key, value] : options.env) setenv(key.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(MULLWICK_BINARY));
        for (auto& a : options.arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(MULLWICK_BINARY, argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
}

Mullwick::~Mullwick() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (!getenv("MULLWICK_KEEP_TEST_FILES")) std::system(("rm -rf " + dir_).c_str());
}

void Mullwick::send(const std::string& line) { sendRaw(line + "\n"); }

void Mullwick::sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0) << "mullwick stopped reading its input";
        done += size_t(n);
    }
}

void Mullwick::closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void Mullwick::closeOutput() {
    if (out_ >= 0) close(out_);
    out_ = -1;
    ended_ = true;
}

long Mullwick::peakMemoryKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string l; std::getline(status, l);)
        if (l.rfind("VmHWM:", 0) == 0) return std::stol(l.substr(6));
    return -1;
}

std::optional<std::string> Mullwick::line(double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (ended_) return std::nullopt;
        const double left = seconds - secondsSince(start);
        if (left <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int ready = poll(&p, 1, int(left * 1000) + 1);
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        pending_.append(buffer, size_t(n));
    }
}

std::vector<std::string> Mullwick::waitFor(const std::string& expected, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> before;
    const bool prefix = !expected.empty() && expected.back() == ' ';
    for (;;) {
        const double left = seconds - secondsSince(start);
        std::optional<std::string> got = line(left > 0 ? left : 0);
        if (!got) {
            std::string seen;
            for (const auto& l : before) seen += "\n  " + l;
            ADD_FAILURE() << "no line \"" << expected << "\" within " << seconds
                          << " s; lines seen:" << seen << "\nstderr: " << stderrText();
            return before;
        }
        if (prefix ? got->rfind(expected, 0) == 0 : *got == expected) return before;
        before.push_back(*got);
    }
}

bool Mullwick::quietFor(double seconds) { return !line(seconds).has_value(); }

int Mullwick::waitExit(double seconds) {
    const auto start = std::chrono::steady_clock::now();
    while (!reaped_) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (secondsSince(start) > seconds) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void Mullwick::kill(int signal) { ::kill(pid_, signal); }

std::vector<std::string> Mullwick::trace() const {
    std::ifstream in(tracePath_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::string Mullwick::stderrText() const {
    std::ifstream in(stderrPath_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

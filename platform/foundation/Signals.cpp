#include "platform/foundation/Signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace {

int writeEnd = -1;

void caught(int signal) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe holds many signals unread already: dropping this one loses nothing it says.
    [[maybe_unused]] const ssize_t n = write(writeEnd, &number, 1);
    errno = saved;
}

}  // namespace

bool watchSignals(std::initializer_list<int> signals, std::function<void(int)> handler) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    writeEnd = ends[1];
    const int readEnd = ends[0];
    try {
        std::thread([readEnd, handler = std::move(handler)] {
            for (;;) {
                unsigned char number = 0;
                const ssize_t n = read(readEnd, &number, 1);
                if (n == 1) handler(number);
                if (n < 0 && errno != EINTR) return;
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = caught;
    sigemptyset(&action.sa_mask);
    // Other threads' reads and writes go on where the signal found them.
    action.sa_flags = SA_RESTART;
    for (int signal : signals) sigaction(signal, &action, nullptr);
    return true;
}

#include "platform/foundation/Signals.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

namespace {

sigset_t setOf(const std::vector<int>& signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) sigaddset(&set, signal);
    return set;
}

}  // namespace

void holdSignals(const std::vector<int>& signals) {
    const sigset_t set = setOf(signals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool watchSignals(const std::vector<int>& signals, std::function<void(int)> handler) {
    const sigset_t set = setOf(signals);
    try {
        std::thread([set, handler = std::move(handler)] {
            for (;;) {
                int signal = 0;
                if (sigwait(&set, &signal) == 0) handler(signal);
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

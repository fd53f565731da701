#include "stopSignals.h"

#include <atomic>
#include <csignal>

namespace camtap_tool {
namespace {

// Set by the handler on whichever thread the signal lands; read by the grab's thread.
std::atomic<int> caughtSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");

const int handled[] = {SIGINT, SIGTERM};
struct sigaction previous[2];
struct sigaction previousFileSize;

extern "C" void noteSignal(int signal) {
    caughtSignal.store(signal);
}

} // namespace

stopSignals::stopSignals() {
    caughtSignal.store(0);
    struct sigaction action = {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    // Restarted calls keep the device and file work unaware of the signal; the handler is
    // reset on entry, so a second signal ends the process.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int i = 0; i < 2; ++i) {
        sigaction(handled[i], &action, &previous[i]);
        if (previous[i].sa_handler == SIG_IGN) {
            sigaction(handled[i], &previous[i], nullptr); // ignored by whoever started us
        }
    }
    // A file beyond the process's size limit is then a failed write, reported like any other,
    // instead of an end that leaves the temporary file behind.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previousFileSize);
}

stopSignals::~stopSignals() {
    sigaction(SIGXFSZ, &previousFileSize, nullptr);
    for (int i = 0; i < 2; ++i) {
        sigaction(handled[i], &previous[i], nullptr);
    }
}

int stopSignals::caught() const {
    return caughtSignal.load();
}

int statusForSignal(int signal) {
    return 128 + signal;
}

int signalOfStatus(int status) {
    for (int signal : handled) {
        if (status == statusForSignal(signal)) {
            return signal;
        }
    }
    return 0;
}

const char* signalName(int signal) {
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal";
}

} // namespace camtap_tool

#include "StopWatcher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) {
        sigaddset(&set, signal);
    }
    return set;
}

} // namespace

void StopWatcher::blockStopSignals() {
    const sigset_t set = stopSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

UniqueFd StopWatcher::stopSignals() {
    const sigset_t set = stopSet();
    return UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

StopWatcher::StopWatcher(std::optional<double> deadlineSeconds, bool watchOutput, std::function<void(Cause)> stop)
    : signals(stopSignals()),
      wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      onStop(std::move(stop)),
      watcher([this, deadlineSeconds, watchOutput] { watch(deadlineSeconds, watchOutput); }) {}

StopWatcher::~StopWatcher() {
    const uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
    watcher.join();
}

void StopWatcher::watch(std::optional<double> deadlineSeconds, bool watchOutput) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = deadlineSeconds
                                           ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                                std::chrono::duration<double>(*deadlineSeconds))
                                           : Clock::time_point::max();
    for (;;) {
        // No events asked of standard output: poll still reports POLLERR and
        // POLLHUP, which a pipe's writing end gets when its last reader closes.
        pollfd watched[3] = {{wake.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
        int timeout = -1;
        if (deadlineSeconds) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = left > 0 ? static_cast<int>(std::min<long long>(left + 1, 1 << 30)) : 0;
        }
        const int ready = ::poll(watched, watchOutput ? 3 : 2, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (watched[0].revents != 0) {
            return;
        }
        Cause cause = Cause::kNone;
        if (watched[1].revents != 0) {
            signalfd_siginfo info;
            if (::read(signals.get(), &info, sizeof info) == sizeof info) {
                cause = Cause::kSignal;
            }
        } else if (watchOutput && watched[2].revents != 0) {
            cause = Cause::kOutputClosed;
        } else if (ready == 0 && Clock::now() >= deadline) {
            cause = Cause::kDeadline;
        }
        if (cause == Cause::kNone) {
            continue;
        }
        stoppedBy.store(cause);
        onStop(cause);
        return;
    }
}

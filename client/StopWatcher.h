// What ends a listen from outside its loop: a terminating signal a user can
// send from a terminal (INT, TERM, HUP, QUIT, USR1, USR2, PIPE), the reader of
// standard output going away, or the deadline. The signals are blocked in
// every thread (blockStopSignals, before any thread starts) and read here
// from a signalfd, so that the session always ends before the process does.
// One watcher thread calls onStop once, with the cause; the destructor wakes
// and joins it. Constructed and destroyed by one thread.
#pragma once

#include "UniqueFd.h"

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

class StopWatcher {
public:
    enum class Cause { kNone, kSignal, kOutputClosed, kDeadline };

    /// Blocks the stop signals in the calling thread and the threads it starts.
    static void blockStopSignals();
    /// A non-blocking signalfd that reads the stop signals.
    static UniqueFd stopSignals();

    StopWatcher(std::optional<double> deadlineSeconds, bool watchOutput, std::function<void(Cause)> onStop);
    ~StopWatcher();
    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

    /// What stopped it, kNone while nothing has.
    Cause cause() const { return stoppedBy.load(); }

private:
    void watch(std::optional<double> deadlineSeconds, bool watchOutput);

    UniqueFd signals;
    UniqueFd wake; ///< an eventfd: the destructor's word to end
    std::function<void(Cause)> onStop;
    std::atomic<Cause> stoppedBy{Cause::kNone};
    std::thread watcher; ///< last: starts once the members above exist
};

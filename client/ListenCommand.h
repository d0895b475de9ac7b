// `talvane listen`: one session subscribed to the topics, its messages printed
// until a count, a deadline, a stop signal, a closed output or the host's stop
// ends it; with --reconnect, a new session after the host came back. Runs on
// the main thread with one watcher thread (StopWatcher); throws ClientError.
#pragma once

#include "CommandLine.h"

class ListenCommand {
public:
    /// Runs the command; returns the exit code.
    static int run(const Options& options);
};

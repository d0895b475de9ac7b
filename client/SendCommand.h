// `talvane send`: one process start, one connection, BeginSession, the
// messages (one, --repeat copies, or one a line of standard input as the
// lines come) on one kept-alive connection, EndSession. The payload is read
// and checked before the session opens. Main thread only; throws ClientError.
#pragma once

#include "CommandLine.h"

class SendCommand {
public:
    /// Runs the command; returns the exit code.
    static int run(const Options& options);
};

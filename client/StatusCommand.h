// `talvane status`: the endpoint's /health and /metrics pages, read on one
// connection, shown as a short table or one JSON object; `talvane port` too.
// Main thread only; throws ClientError.
#pragma once

#include "CommandLine.h"

class StatusCommand {
public:
    /// `talvane status`; returns the exit code.
    static int run(const Options& options);
    /// `talvane port`; returns the exit code.
    static int port(const Options& options);
};

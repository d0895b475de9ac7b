// The host process's own figures, read from /proc/self when asked: resident
// memory, threads, open descriptors and the time since the process started.
// Plain functions with no state; safe from any thread.
#pragma once

#include <cstdint>

struct ProcessFigures {
    std::uint64_t residentBytes = 0;
    std::uint64_t threads = 0;
    std::uint64_t openFds = 0;
    double uptimeSeconds = 0;
};

/// What /proc says now; a figure that cannot be read stays 0.
ProcessFigures readProcessFigures();

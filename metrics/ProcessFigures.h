// The host process's own figures, read from /proc/self when asked: memory,
// threads, descriptors and their limit, processor time and when it started.
// Plain functions with no state; safe from any thread.
#pragma once

#include <cstdint>

struct ProcessFigures {
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    std::uint64_t threads = 0;
    std::uint64_t openFds = 0;
    std::uint64_t maxFds = 0;    ///< the soft limit
    double cpuSeconds = 0;       ///< user and system time
    double startTimeSeconds = 0; ///< since the Unix epoch
};

/// What /proc says now; a figure that cannot be read stays 0.
ProcessFigures readProcessFigures();

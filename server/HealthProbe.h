// The health check's probe of the bus: a message on a topic of its own, sent
// and waited for, to tell a bus that delivers from one that is stopped or
// stuck. Safe from any number of threads at once: each probe has its own sink
// and topic.
#pragma once

#include <chrono>
#include <string>

struct ProbeResult {
    bool delivered = false;
    std::chrono::microseconds took{0}; ///< from the send to the delivery
    std::string problem;               ///< why not, when not delivered
};

/// Sends one probe through the process's bus and waits up to `patience` for it.
ProbeResult probeBus(std::chrono::milliseconds patience);

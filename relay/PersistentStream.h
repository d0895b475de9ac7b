// The domain's durable stream of persistent messages on the engine: created
// when missing, its bounds brought to the configured ones when they differ.
// Holds no engine state of its own; any thread may call it with a JetStream
// context that thread may use.
#pragma once

#include "PersistentSettings.h"

#include <cstdint>
#include <string>

struct __jsCtx;

class PersistentStream {
public:
    struct State {
        uint64_t messages = 0;
        uint64_t bytes = 0;
        uint64_t firstSequence = 0;
        uint64_t lastSequence = 0;
        int replicas = 0;
    };

    PersistentStream(const PersistentSettings& settings, const std::string& domain, size_t servers);

    const std::string& name() const { return streamName; }
    const std::string& subjects() const { return streamSubjects; }

    /// Creates the stream or checks it. False with `error` when the engine
    /// refused, or the stream exists with other subjects (the relay must not
    /// take over someone else's stream).
    bool ensure(__jsCtx* js, std::string& error) const;
    /// The stream's state now; false with `error` when the engine did not say.
    bool state(__jsCtx* js, State& out, std::string& error) const;

private:
    const PersistentSettings settings;
    const std::string streamName;
    const std::string streamSubjects;
    const int replicas;
};

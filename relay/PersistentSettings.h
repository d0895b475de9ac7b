// The settings of persistent delivery: which messages cross through the
// engine's durable stream, and the bounds of the stream, of what a sender holds
// until the engine acknowledged it, and of how long a receiver waits for a
// message that a retry stored out of order. A plain value; constant once read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PersistentSettings {
    /// Topics whose persistent messages cross durably; empty: none does.
    std::vector<std::string> prefixes;
    /// Copies of the stream; 0: min(3, the number of servers configured).
    int replicas = 0;
    int64_t maxAgeMs = 3600 * 1000;           ///< how long the stream keeps a message
    int64_t maxBytes = int64_t(1) << 30;      ///< the stream's size; the oldest go first
    int64_t duplicateWindowMs = 120 * 1000;   ///< at least pendingAgeMs: a retry is never stored twice
    int64_t pendingBytes = int64_t(64) << 20; ///< held by a sender until acknowledged
    int64_t pendingAgeMs = 60 * 1000;         ///< a message unacknowledged this long is dropped
    int64_t retryMs = 2000;                   ///< an unanswered publish is sent again after this
    size_t maxInFlight = 8192;                ///< publishes awaiting the engine's answer
    /// How long the engine waits for a receiver's acknowledgement before it
    /// delivers again; also how soon a restarted host is offered what its
    /// predecessor took and did not acknowledge.
    int64_t ackWaitMs = 30 * 1000;
    /// How long a receiver holds a message whose predecessor of the same sender
    /// has not arrived, while nothing else says whether it ever will: longer
    /// than a sender may retry (pending_age_ms) and than the engine takes to
    /// deliver again what was lost on the way to this host (ack_wait_ms).
    int64_t gapWaitMs = 65 * 1000;
    /// How far the hosts' real-time clocks may disagree (they run NTP).
    int64_t clockToleranceMs = 1000;
    int fetchBatch = 256;

    /// Whether a persistent message on `topic` goes through the stream.
    bool covers(const std::string& topic) const;
    /// The stream's copies for `servers` configured servers.
    int replicasFor(size_t servers) const;
    /// Empty when the values fit together, else what is wrong, naming the key.
    std::string check() const;
};

/// The stream of a domain's persistent messages, and what it stores.
std::string persistentStreamName(const std::string& domain);
std::string persistentStreamSubjects(const std::string& domain);
/// The subject a node publishes a topic's persistent messages on.
std::string persistentSubject(const std::string& domain, const std::string& topicHash, const std::string& node);

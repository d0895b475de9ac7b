#include "PersistentSettings.h"

#include <algorithm>

bool PersistentSettings::covers(const std::string& topic) const {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return topic.compare(0, prefix.size(), prefix) == 0; });
}

int PersistentSettings::replicasFor(size_t servers) const {
    if (replicas > 0) {
        return replicas;
    }
    return static_cast<int>(std::max<size_t>(1, std::min<size_t>(3, servers)));
}

std::string PersistentSettings::check() const {
    if (replicas < 0 || replicas > 5) {
        return "persistent_replicas must be 0 (automatic) to 5";
    }
    if (maxAgeMs <= 0 || maxBytes <= 0 || pendingBytes <= 0 || pendingAgeMs <= 0 || retryMs <= 0 ||
        duplicateWindowMs <= 0 || gapWaitMs <= 0 || clockToleranceMs < 0 || maxInFlight == 0 || fetchBatch <= 0) {
        return "persistent bounds must be positive";
    }
    // A message may be sent again until it is dropped for its age; every
    // attempt must fall within the window the engine recognises its id in.
    if (duplicateWindowMs < pendingAgeMs) {
        return "persistent_duplicate_window_ms must be at least persistent_pending_age_ms";
    }
    // A gap given up too early loses a message that was on its way.
    if (gapWaitMs <= ackWaitMs || gapWaitMs <= pendingAgeMs) {
        return "persistent_gap_wait_ms must be above persistent_ack_wait_ms and persistent_pending_age_ms";
    }
    if (maxAgeMs < duplicateWindowMs) {
        return "persistent_max_age_ms must be at least persistent_duplicate_window_ms";
    }
    return "";
}

std::string persistentStreamName(const std::string& domain) {
    return "VELMORA_" + domain;
}

std::string persistentStreamSubjects(const std::string& domain) {
    return "velmora." + domain + ".p.>";
}

std::string persistentSubject(const std::string& domain, const std::string& topicHash, const std::string& node) {
    return "velmora." + domain + ".p." + topicHash + "." + node;
}

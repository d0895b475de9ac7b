/*
 * Holds what the relay's parts share: the state names, clocks, logging, the frame limit and the
 * arithmetic behind the outage report. notePublished samples the publish counter over time, and
 * publishedUnconfirmed looks back through those samples when the connection is lost. Both rely on
 * stateLock, but the first takes it and the second expects its caller to hold it.
 */
#include "RelayCore.h"

#include "LogLine.h"
#include "Logger.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstring>

namespace {

const char* const kBaseName = "Relay";
const char* const kPrefix = "VELMORA_RELAY: ";
const int64_t kRareLogEveryMs = 60000;
// Ticks of publish counts kept: more than any ping silence lasts.
const size_t kPublishedSamples = 120;
// The engine's default bound on a message, until the server has told its own.
const size_t kDefaultFrameLimit = 1 << 20;

} // namespace

// link is built from the config member, so config must be declared before it.
RelayCore::RelayCore(const RelayConfig& c, MessageDispatcher* b, bool publishStatus, NatsLink::Events& events)
    : config(c), bus(b), logger(Logger::getDefaultInstance()), writesStatus(publishStatus), link(config, events) {
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    // The size comes from instance, which therefore must not be longer than the 16 bytes of a
    // UUID.
    std::memcpy(instance.data(), id.data, instance.size());
}

const char* RelayCore::stateName(RelayState state) {
    switch (state) {
    case RelayState::Off:
        return "off";
    case RelayState::Connecting:
        return "connecting";
    case RelayState::Connected:
        return "connected";
    case RelayState::Disconnected:
        return "disconnected";
    case RelayState::Refused:
        return "refused";
    }
    return "off";
}

// For measuring intervals: it never steps back, but its zero point means nothing on another host.
// wallMicros counts from the system clock's epoch and can step when the clock is set.
int64_t RelayCore::steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint64_t RelayCore::wallMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

void RelayCore::log(int line, const std::string& text) const {
    logLine(logger, kBaseName, line, kPrefix + text);
}

void RelayCore::logRarely(RelayCounter kind, int line, const std::string& text) {
    const int64_t now = steadyMs();
    std::atomic<int64_t>& last = lastRareLog[static_cast<size_t>(kind)];
    int64_t before = last.load();
    // Zero means this kind was never logged, so its first event passes at once.
    if (before != 0 && now - before < kRareLogEveryMs) {
        return;
    }
    // When several threads get here together, one wins the exchange and logs; the others stay
    // silent.
    if (last.compare_exchange_strong(before, now)) {
        log(line, text + " (" + RelayStats::name(kind) + "; the first such event this minute)");
    }
}

// The configured limit wins, then the server's, then the default, which applies while maxPayload
// gives nothing above zero.
size_t RelayCore::frameLimit() const {
    if (config.maxFrameBytes > 0) {
        return config.maxFrameBytes;
    }
    const int64_t server = link.maxPayload();
    return server > 0 ? static_cast<size_t>(server) : kDefaultFrameLimit;
}

// Takes stateLock itself, so it must not be called with the lock held.
void RelayCore::notePublished() {
    boost::lock_guard<boost::mutex> guard(stateLock);
    publishedAt.emplace_back(steadyMs(), counters.get(RelayCounter::OutPublished));
    if (publishedAt.size() > kPublishedSamples) {
        publishedAt.pop_front();
    }
}

uint64_t RelayCore::publishedUnconfirmed() const {
    // A dead connection is noticed after unanswered pings: with 2 pings out and 2000 ms between
    // them, the last 3 * 2000 = 6000 ms are in doubt.
    const int64_t silenceMs = static_cast<int64_t>(config.maxPingsOut + 1) * config.pingIntervalMs;
    const int64_t since = steadyMs() - silenceMs;
    const uint64_t now = counters.get(RelayCounter::OutPublished);
    // Finds the newest sample no younger than the silence. With samples of 40 at 5000 ms and 90 at
    // 9000 ms, now 12000 ms and a count of 100, since is 6000, so 100 - 40 = 60 are unconfirmed.
    // Without samples the result is 0.
    uint64_t before = publishedAt.empty() ? now : publishedAt.front().second;
    for (const auto& sample : publishedAt) {
        if (sample.first > since) {
            break;
        }
        before = sample.second;
    }
    return now - before;
}

uint64_t RelayCore::droppedByOutage() const {
    // Messages dropped because their topic is not shared are taken out, since they would not have
    // crossed on a working connection either.
    return counters.outDropped() - counters.get(RelayCounter::OutDroppedNotShared);
}

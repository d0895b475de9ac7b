/*
 * Keeps the engine subscriptions in step with the topics the local bus has subscribers for. Bus
 * events only put topics into core.dirty and wake the control thread, which takes them as a batch,
 * moves them to core.inFlight, changes the subscriptions without holding stateLock, then updates
 * core.confirmed and wakes the waiters. The same thread ticks to maintain the link, publish the
 * status and report losses and outages. core.stateLock guards the topic sets, while entries
 * belongs to the control thread until it is joined.
 */
#include "InterestReconciler.h"

#include "Registry.h"
#include "SubjectMap.h"

#include <boost/thread/lock_guard.hpp>

#include <memory>
#include <vector>

namespace {

// How often the control thread looks at the status without being woken.
const int kTickMs = 1000;
// How often a changed summary of the counters is logged.
const int64_t kSummaryEveryMs = 60000;
// The least time between two lines about the same outage.
const int64_t kRareLogEveryMs = 60000;
// How long the engine may be unreachable before the relay says why.
const int64_t kStillDownReportMs = 10000;
// A node's losses are told once they have had no addition for this long, or
// have waited this long: one line for one outage.
const uint64_t kLossQuietUs = 2000 * 1000;
const uint64_t kLossLongestUs = 60 * 1000 * 1000;
const char* const kOriginsKey = "Software\\Oskavo\\Velmora\\Relay\\Origins";

} // namespace

InterestReconciler::InterestReconciler(RelayCore& c) : core(c) {}

void InterestReconciler::start() {
    control = boost::thread([this] { controlLoop(); });
}

void InterestReconciler::join() {
    if (control.joinable()) {
        control.join();
    }
}

// Call after join(): the control thread changes entries without a lock.
void InterestReconciler::closeAll() {
    entries.clear();
    reportLosses(true);
    if (core.writesStatus) {
        status.remove();
        writeOrigins(true);
    }
}

void InterestReconciler::reportLosses(bool all) {
    const uint64_t now = RelayCore::wallMicros();
    // Zero for both waits makes every pending loss due now, as no later tick will report it.
    for (const std::string& line : core.ledger.takeLossLines(now, all ? 0 : kLossQuietUs, all ? 0 : kLossLongestUs)) {
        core.log(RelayLine::Lost, line);
    }
}

void InterestReconciler::writeOrigins(bool remove) {
    std::map<std::string, std::string> now;
    // Without a new snapshot there is nothing to write, but removal must go on regardless.
    if (!core.ledger.snapshot(now) && !remove) {
        return;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kOriginsKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return; // informative only; tried again on the next tick
    }
    // Only values this object wrote are deleted, so others under the key stay.
    for (const std::string& gone : originValues) {
        if (remove || now.count(gone) == 0) {
            RegDeleteValueA(key, gone.c_str());
        }
    }
    originValues.clear();
    if (!remove) {
        for (const auto& each : now) {
            // The size includes the ending NUL, as REG_SZ requires. A name is remembered only once
            // its value was written.
            if (RegSetValueExA(key, each.first.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(each.second.c_str()),
                               static_cast<DWORD>(each.second.size() + 1)) == ERROR_SUCCESS) {
                originValues.insert(each.first);
            }
        }
    }
    RegCloseKey(key);
}

// The closure is the FollowedTopic that reconcile() gave to subscribe(). It is freed here and not
// when it leaves entries, because a handler may still be using it until then.
void InterestReconciler::subscriptionClosed(void* closure) {
    delete static_cast<FollowedTopic*>(closure);
}

// Holds the subscriber back until the server has the interest, for at most subscribeWaitMs, so
// that messages sent right afterwards are not missed. It must not run on the control thread, which
// is the one that ends the wait.
void InterestReconciler::onSubscribed(const std::string& topic) {
    if (!core.config.shares(topic)) {
        return;
    }
    boost::unique_lock<boost::mutex> guard(core.stateLock);
    if (!core.running) {
        return;
    }
    if (core.confirmed.count(topic) != 0 && !pending(topic)) {
        return; // followed already, and no change under way could undo that
    }
    core.dirty.insert(topic);
    core.controlWake.notify_all();
    // While the engine is down nothing can be confirmed: the subscription is
    // sent when the connection comes up.
    const boost::system_time deadline =
        boost::get_system_time() + boost::posix_time::milliseconds(core.config.subscribeWaitMs);
    // The deadline is absolute, so wake-ups for other topics do not lengthen the wait. A stop or a
    // lost engine ends it early.
    while (core.running && core.engineUp && pending(topic)) {
        if (!core.settled.timed_wait(guard, deadline)) {
            // The topic may have settled just as the time ran out, which is no timeout.
            if (pending(topic)) {
                core.counters.add(RelayCounter::SubsWaitTimeouts);
            }
            return;
        }
    }
}

// Needs stateLock. A topic can be in both sets, when it changed again while its batch was being
// handled; it then stays pending until the next batch is done.
bool InterestReconciler::pending(const std::string& topic) const {
    return core.dirty.count(topic) != 0 || core.inFlight.count(topic) != 0;
}

void InterestReconciler::onTopicIdle(const std::string& topic) {
    if (!core.config.shares(topic)) {
        return; // never followed
    }
    boost::lock_guard<boost::mutex> guard(core.stateLock);
    if (core.running) {
        // Only a hint: reconcile() asks the bus again, so a subscriber that came back in the
        // meantime keeps the topic followed.
        core.dirty.insert(topic);
        core.controlWake.notify_all();
    }
}

void InterestReconciler::controlLoop() {
    int64_t nextTick = RelayCore::steadyMs();
    int64_t nextSummary = RelayCore::steadyMs() + kSummaryEveryMs;
    boost::unique_lock<boost::mutex> guard(core.stateLock);
    while (!core.stopping) {
        const int64_t now = RelayCore::steadyMs();
        // With nothing to do, sleeps until the tick: at 4300 with nextTick 5000, for 700 ms at
        // most. The loop then tests everything again, stopping included, so a spurious wake-up
        // does no harm.
        if (core.dirty.empty() && !core.reconcileAll && now < nextTick) {
            core.controlWake.timed_wait(guard, boost::posix_time::milliseconds(nextTick - now));
            continue;
        }
        const bool all = core.reconcileAll;
        core.reconcileAll = false;
        if (all) {
            // Topics from the bus may need a subscription, and those in entries may have lost
            // their last subscriber; a full pass needs both.
            for (const std::string& topic : core.bus->subscribedTopics()) {
                core.dirty.insert(topic);
            }
            for (const auto& entry : entries) {
                core.dirty.insert(entry.first);
            }
        }
        std::unordered_set<std::string> batch;
        // The swap and the move to inFlight happen under one hold of the lock, so pending() never
        // sees a topic in neither set before it is handled.
        batch.swap(core.dirty);
        core.inFlight.insert(batch.begin(), batch.end());
        guard.unlock();

        // A full pass runs even with no topics, for its flush.
        if (!batch.empty() || all) {
            reconcile(batch, all);
        }
        if (RelayCore::steadyMs() >= nextTick) {
            // Sooner while the engine link waits to build its next client.
            nextTick = RelayCore::steadyMs() + core.link.maintain(kTickMs);
            core.notePublished();
            publishStatus();
            reportIfStillDown();
            reportLosses(false);
            if (RelayCore::steadyMs() >= nextSummary) {
                nextSummary = RelayCore::steadyMs() + kSummaryEveryMs;
                const std::string summary = core.counters.summary();
                if (summary != lastSummary) {
                    lastSummary = summary;
                    core.log(RelayLine::Summary, summary);
                }
            }
        }
        guard.lock();
    }
}

// Compares each topic's wanted state with entries, so handling a topic twice changes nothing. A
// flush is needed only if something was added or flushAlways is set; otherwise the batch counts as
// confirmed at once.
void InterestReconciler::reconcile(const std::unordered_set<std::string>& topics, bool flushAlways) {
    bool added = false;
    std::vector<std::string> followed, left;
    for (const std::string& topic : topics) {
        const bool wanted = core.config.shares(topic) && core.bus->hasSubscribers(topic);
        auto found = entries.find(topic);
        if (wanted && found == entries.end()) {
            std::unique_ptr<FollowedTopic> entry(new FollowedTopic(topic));
            std::string error;
            entry->subscription =
                core.link.subscribe(interestSubject(core.config.domain, topicHash(topic)), entry.get(), error);
            if (entry->subscription == nullptr) {
                core.logRarely(RelayCounter::SubsWaitTimeouts, RelayLine::SubscribeRefused,
                               "the engine client refused a subscription: " + error);
                // The unique_ptr still owns the entry and frees it. The topic joins neither list,
                // but its inFlight mark is cleared below, so its waiters are let go.
                continue;
            }
            entries.emplace(topic, entry.release());
            added = true;
            followed.push_back(topic);
        } else if (!wanted && found != entries.end()) {
            // The entry is freed once the engine client has run its last handler.
            core.link.unsubscribe(found->second->subscription);
            entries.erase(found);
            left.push_back(topic);
        } else if (wanted) {
            followed.push_back(topic);
        }
    }
    // One round trip confirms the whole batch: the server has the interest once
    // it answered the flush.
    const bool confirmedNow = (!added && !flushAlways) || core.link.flush(core.config.subscribeWaitMs);
    core.counters.set(RelayCounter::SubsActive, entries.size());
    // Taken only after the flush, so that bus threads are not blocked for the length of a round
    // trip.
    boost::lock_guard<boost::mutex> guard(core.stateLock);
    for (const std::string& topic : topics) {
        core.inFlight.erase(topic);
    }
    for (const std::string& topic : left) {
        core.confirmed.erase(topic);
    }
    // After a failed flush the topics stay out of confirmed, so the next onSubscribed() for one of
    // them marks it dirty again instead of returning at once.
    if (confirmedNow) {
        core.confirmed.insert(followed.begin(), followed.end());
    }
    core.settled.notify_all();
}

void InterestReconciler::reportIfStillDown() {
    if (core.engineUp) {
        lastDownReportMs = 0;
        return;
    }
    // Failed attempts are otherwise silent: say why, once a minute.
    const int64_t since = core.disconnectedAtMs.load();
    // Zero means no disconnection was recorded, so the time runs from the relay's start.
    const int64_t down = RelayCore::steadyMs() - (since != 0 ? since : core.startedAtMs.load());
    if (down < kStillDownReportMs) {
        return;
    }
    const int64_t now = RelayCore::steadyMs();
    // An outage is first told after 10 s and then at most every 60 s; lastDownReportMs goes back
    // to 0 on connection, so a new outage does not wait out the old one's interval.
    if (lastDownReportMs != 0 && now - lastDownReportMs < kRareLogEveryMs) {
        return;
    }
    lastDownReportMs = now;
    const EngineFailure why = core.link.lastFailure();
    core.log(RelayLine::StillDown,
             "no engine for " + std::to_string(down / 1000) + " s, still trying" +
                 (why.kind == EngineFailure::None ? std::string() : "; last failure: " + why.text()));
}

void InterestReconciler::publishStatus() {
    if (core.writesStatus) {
        writeOrigins(false);
        // Read once, so the state's name and the choice of failure text below agree even if the
        // state changes meanwhile. While connected, an earlier failure is not shown.
        const RelayState state = core.currentState;
        const EngineFailure failure = core.link.lastFailure();
        status.publish(RelayCore::stateName(state), core.link.connectedUrl(), core.config.node, core.counters.summary(),
                       state == RelayState::Connected || failure.kind == EngineFailure::None ? std::string()
                                                                                             : failure.text());
    }
}

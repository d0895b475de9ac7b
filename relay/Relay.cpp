/*
 * Brings the relay up and down, and turns the engine client's connection events into state,
 * counters and log lines. start opens the link, then registers on the bus, then starts the
 * persistent path, the sender and the interest reconciler; stop leaves the bus first, lets the
 * workers finish, and only then closes the link. The event callbacks work on the one shared core:
 * onDisconnected records figures that the next onConnected subtracts from to report what the
 * outage cost. stateLock guards flags such as running, stopped and reconcileAll, and is released
 * before the link is called.
 */
#include "Relay.h"

#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <stdexcept>

namespace {

// How long a stop waits for the engine client to close its subscriptions.
const int kCloseWaitMs = 2000;

} // namespace

// The core is built first and gets this object as the receiver of the engine's events; the other
// parts then keep to that one core. Members are initialized in declaration order, so core must
// stay declared ahead of them.
Relay::Relay(const RelayConfig& c, MessageDispatcher* b, bool publishStatus)
    : core(c, b, publishStatus, *this),
      sender(core),
      interest(core),
      inbound(core, this),
      persistent(core, this),
      membership(this, b) {
    // Done before start registers the tap, so the diversion is already in place when the first
    // message is offered to the sender.
    if (persistent.enabled()) {
        sender.divertPersistent(&persistent);
    }
}

// After an explicit stop, this call returns at the stopped flag.
Relay::~Relay() {
    stop();
}

void Relay::start() {
    if (!core.config.enabled) {
        core.log(RelayLine::NotConfigured, "not configured; the bus stays local");
        return;
    }
    {
        // A second start, or a start after a stop, does nothing. The lock is dropped again before
        // link.open, since the engine's client must not be called under it.
        boost::lock_guard<boost::mutex> guard(core.stateLock);
        if (core.running || core.stopped) {
            return;
        }
    }
    std::string error;
    // Set before the open, not after it: a connection event that arrives while open is still
    // running would otherwise have its Connected overwritten.
    core.currentState = RelayState::Connecting;
    if (!core.link.open(error)) {
        // running is still false here, so a later stop returns early and does not touch the bus or
        // the workers, which were never started.
        core.currentState = RelayState::Off;
        core.log(RelayLine::OpenFailed, error);
        throw std::runtime_error(error);
    }
    core.log(RelayLine::Starting, "node " + core.config.node + " of domain " + core.config.domain + ", connecting to " +
                                      std::to_string(core.config.servers.size()) + " server(s)");
    const RelayConfig& c = core.config;
    if (c.allowAnonymous && c.user.empty() && c.tokenFile.empty() && c.nkeySeedFile.empty() &&
        c.credentialsFile.empty()) {
        core.log(RelayLine::Anonymous,
                 "allow_anonymous: no credentials; any user of the engine can read what this "
                 "host relays and put messages on its bus as if a local client had sent them");
    }
    {
        // Both flags are set before the listener and the tap go in. reconcileAll asks for a full
        // pass, which covers topics that had subscribers before the listener was there to hear of
        // them.
        boost::lock_guard<boost::mutex> guard(core.stateLock);
        core.running = true;
        core.reconcileAll = true;
    }
    core.bus->setInterestListener(this);
    // The tap only pushes, so the senders call it themselves, sparing a bus
    // thread's hop per message.
    core.bus->declareLockFree(this);
    core.bus->tap(this);
    if (core.writesStatus) {
        FigureBoard::getInstance()->add(this);
    }
    core.startedAtMs = RelayCore::steadyMs();
    // The sender may divert messages to the persistent path, so that path starts first.
    persistent.start();
    sender.start();
    interest.start();
}

// The order matters: leave the bus so that nothing new is queued, set the drain deadline, stop the
// sender and then the persistent path it feeds, join the control thread, and close the link last.
void Relay::stop() {
    {
        boost::lock_guard<boost::mutex> guard(core.stateLock);
        if (core.stopped) {
            return;
        }
        // Set even when the relay never ran, so that a start after a stop is refused. It also
        // tells onDisconnected that a connection lost from here on is no outage.
        core.stopped = true;
        if (!core.running) {
            return;
        }
        core.running = false;
    }
    core.settled.notify_all();
    // After these two the bus calls the relay no more.
    core.bus->setInterestListener(nullptr);
    core.bus->unsubscribe(this, "");
    FigureBoard::getInstance()->remove(this);
    {
        // The deadline counts from the moment the bus was left, so the time spent unregistering is
        // not taken from the drain. With stop_drain_ms = 1000 it lies one second ahead.
        boost::lock_guard<boost::mutex> guard(core.stateLock);
        core.stopping = true;
        core.drainDeadlineMs = RelayCore::steadyMs() + core.config.stopDrainMs;
    }
    core.controlWake.notify_all();
    sender.stop();
    persistent.stop(core.config.stopDrainMs);
    // The control thread builds new engine clients, so it has to be gone before the link is
    // closed.
    interest.join();
    // Closing frees every entry through onSubscriptionClosed. One the engine
    // client did not close in time is leaked rather than freed under a handler
    // that may still run.
    if (!core.link.close(std::max(100, core.config.stopDrainMs), kCloseWaitMs)) {
        core.log(RelayLine::CloseTimedOut, "the engine client did not close in time; its subscriptions stay allocated");
    }
    interest.closeAll();
    core.currentState = RelayState::Off;
    core.log(RelayLine::Stopped, "stopped; " + core.counters.summary());
}

void Relay::readFigures(std::vector<Figure>& out) const {
    // The state is read once for the whole loop. Reading it again for each figure could show two
    // states as current, or none, if it changed midway.
    const State now = core.currentState.load();
    for (State each : {RelayState::Off, RelayState::Connecting, RelayState::Connected, RelayState::Disconnected,
                       RelayState::Refused}) {
        Figure figure;
        figure.name = "velmora_relay_state";
        figure.kind = Figure::Gauge;
        figure.help =
            "1 for the relay's state now (off, connecting, connected, disconnected, refused), 0 for the others.";
        figure.label = "state";
        figure.labelValue = stateName(each);
        figure.value = each == now ? 1 : 0;
        out.push_back(figure);
    }
    core.counters.appendFigures(out);
    persistent.appendFigures(out);
}

void Relay::extension1() {}

void Relay::extension2() {}

// --- Connection events ------------------------------------------------------------

void Relay::onConnected(bool reconnected) {
    core.engineUp = true;
    core.currentState = RelayState::Connected;
    const std::string url = core.link.connectedUrl();
    if (reconnected) {
        core.counters.add(RelayCounter::EngineReconnects);
        const int64_t downMs = RelayCore::steadyMs() - core.disconnectedAtMs.load();
        // The difference between two readings of a running total. If it stood at 40 at the
        // disconnect and is 55 now, 15 messages were dropped during this outage.
        const uint64_t dropped = core.droppedByOutage() - core.droppedAtDisconnect.load();
        // What went into the silent connection is not known to have arrived: say so
        // rather than claim nothing was lost. Receivers count what did not (in.lost).
        core.log(RelayLine::Reconnected, "reconnected to " + url + " after " + std::to_string(downMs / 1000) + "." +
                                             std::to_string(downMs % 1000 / 100) + " s; " + std::to_string(dropped) +
                                             " message(s) dropped here meanwhile, and up to " +
                                             std::to_string(core.unconfirmedAtDisconnect.load()) +
                                             " sent before the loss was noticed may not have arrived");
    } else {
        core.log(RelayLine::Connected, "connected to " + url);
    }
    {
        boost::lock_guard<boost::mutex> guard(core.stateLock);
        // The control thread is asked for a full pass after each connect, the first one included,
        // and is woken only once the lock is released.
        core.reconcileAll = true;
    }
    core.controlWake.notify_all();
}

void Relay::onDisconnected() {
    core.engineUp = false;
    core.disconnectedAtMs = RelayCore::steadyMs();
    // The baseline that onConnected subtracts from; it has to be taken when the outage begins.
    core.droppedAtDisconnect = core.droppedByOutage();
    // publishedUnconfirmed walks the samples that notePublished changes under this lock, so the
    // lock is taken before the call.
    boost::lock_guard<boost::mutex> guard(core.stateLock);
    core.unconfirmedAtDisconnect = core.publishedUnconfirmed();
    core.settled.notify_all(); // waiting subscribers stop waiting
    if (!core.stopped) {
        core.currentState = RelayState::Disconnected;
        core.log(RelayLine::Disconnected, "disconnected from the engine; reconnecting");
    }
}

void Relay::onClosed() {
    // The cause, when known, came with onEngineRefused; the control thread
    // builds the next client.
    core.engineUp = false;
    core.controlWake.notify_all();
}

void Relay::onEngineRefused(const EngineFailure& failure, bool changed) {
    if (failure.kind == EngineFailure::Authorization) {
        core.counters.add(RelayCounter::EngineAuthErrors);
    } else if (failure.tls()) {
        core.counters.add(RelayCounter::EngineTlsErrors);
    }
    // Read once and used as the expected value of the exchange below. If onConnected sets
    // Connected in between, the exchange fails and the newer state stands.
    RelayState now = core.currentState.load();
    if (now == RelayState::Connected || now == RelayState::Off) {
        return; // told late, or after the stop
    }
    // A refusal always leads to Refused. Another failure takes the relay out of Refused again: to
    // Disconnected if a connection was ever lost, which a non-zero disconnectedAtMs shows, or else
    // to Connecting. In the remaining cases the state is kept.
    const RelayState next = failure.refusal()            ? RelayState::Refused
                            : now == RelayState::Refused ? (core.disconnectedAtMs.load() != 0 ? RelayState::Disconnected
                                                                                              : RelayState::Connecting)
                                                         : now;
    core.currentState.compare_exchange_strong(now, next);
    // Repeated attempts that fail for the same cause are counted above but logged once.
    if (changed) {
        core.log(RelayLine::EngineRefused, "cannot reach the engine: " + failure.text() + "; still trying");
    }
}

void Relay::onEngineError(bool slowConsumer, bool permission, const std::string& text) {
    if (slowConsumer) {
        core.counters.add(RelayCounter::InSlowConsumer);
        core.logRarely(RelayCounter::InSlowConsumer, RelayLine::SlowConsumer,
                       "inbound messages dropped by the engine client: " + text);
    } else if (permission) {
        core.counters.add(RelayCounter::EnginePermissionErrors);
        core.logRarely(RelayCounter::EnginePermissionErrors, RelayLine::PermissionDenied,
                       "the engine refused a publish or subscription of node " + core.config.node + ": " + text);
    } else {
        // Shares the once-a-minute log slot of OutPublishErrors, but does not add to that counter.
        core.logRarely(RelayCounter::OutPublishErrors, RelayLine::EngineError, "engine error: " + text);
    }
}

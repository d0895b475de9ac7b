// The service's network endpoint: an accept thread that binds 127.0.0.1 on the
// first free port of 17008..17019, publishes the port in the registry (see
// PortRegistry), accepts and admits connections and queues each for the set-up
// thread (see ConnectionSetUp), which hands it to a WorkerThread of its own,
// until stop().
//
// start(), stop() and the destructor are called by the component's owner, one
// at a time; run() belongs to the accept thread, handOff() to the set-up
// thread. A worker touches this object once, as its last step: it
// reports itself finished.
//
// Locks: workersLock (start(); the accept thread while it takes out workers;
// the set-up thread while it adds them), finishedLock (a worker reporting itself finished; the accept thread
// taking those reports) and stopLock (one read or write of stopRequested) are
// each held alone, with nothing taken under them. Workers taken out are
// destroyed, which waits on their WorkerThread::stateLock, with no lock of the
// server held. The session manager's lock is taken at shutdown before
// workersLock, never together with it. stop() joins the accept thread holding
// no lock.
#pragma once

#include "ConnectionShares.h"
#include "ServiceStatus.h"
#include "WorkerThread.h"

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class Logger;
struct soap;
class DispatcherProxyServer;

/// The accept thread's body: runs its server's run().
struct ServerThreadStarter {
    explicit ServerThreadStarter(DispatcherProxyServer* owner) : server(owner) {}
    void operator()() const;
    DispatcherProxyServer* server;
};

class DispatcherProxyServer : private boost::noncopyable {
public:
    /// A result of bindPortRange: the listening socket (the toolkit's invalid
    /// socket when no port of the range could be bound) and its port.
    struct BoundSocket {
        int socket;
        int port;
    };

    DispatcherProxyServer();
    /// Stops the server (see stop()) and releases the thread object and workers.
    ~DispatcherProxyServer();

    /// Launches the accept thread, once in the server's life: later calls, also
    /// after stop(), do nothing. Throws the thread library's exception when the
    /// thread cannot be created; a later start() then tries again.
    void start();

    /// Raises the stop flag and waits until the accept thread has ended, which is
    /// after every open connection has ended. A second call returns at once.
    void stop();

    /// The accept thread's body: set-up, bind, publication, accept loop, shutdown.
    void run();

private:
    typedef std::chrono::steady_clock Clock;

    BoundSocket bindPortRange(struct soap* context, int firstPort, int lastPort, const char* host);
    /// The preferred port, else the first free one of the fallbacks; a failure
    /// is logged and reported in the service's status.
    BoundSocket bindEndpoint(struct soap* context);
    /// Publishes the port, says so in the log and the counters, opens sessions.
    void announce(int port);
    /// Accepts until stop() (or a copy that cannot be made), then lets the
    /// set-up thread finish what was accepted.
    void acceptUntilStopped(struct soap* listening, int port);
    /// Each pass of the accept loop: reaps finished workers; every
    /// kHousekeepingInterval ends idle sessions, reports the status and gives
    /// memory back once the last connection has ended.
    void keepHouse(int port, bool& served, Clock::time_point& next);
    void startWatcher();
    /// Wakes and removes every session, ends the connections, drops the workers.
    void shutDown();
    /// Drops the workers that reported themselves finished, or all of them
    /// (waiting for each) when `all`.
    void reapWorkers(bool all) BOOST_THREAD_EXCLUDES(workersLock, finishedLock);
    /// A worker's task: serves the connection, then reports the worker finished.
    void serveAndReport(struct soap* copy, uint64_t worker) BOOST_THREAD_EXCLUDES(finishedLock);
    /// At shutdown: ends what the connections still read, waits up to the stop
    /// bound for them to end, then cuts off what is left.
    void stopConnections() BOOST_THREAD_EXCLUDES(workersLock);
    /// How many workers the list holds right now.
    size_t workerCount() BOOST_THREAD_EXCLUDES(workersLock);
    /// Gives an accepted connection's copy to a new worker; false when the
    /// worker could not be made (the copy is then released and the line logged).
    bool handOff(struct soap* copy, unsigned peerUser) BOOST_THREAD_EXCLUDES(workersLock);
    /// Whether the connection just accepted on `listening` may be kept, by the
    /// connection limit and the share of its client's user; logs once when
    /// refusals start. Sets `peerUser`.
    bool admit(struct soap* listening, void* diagnostics, unsigned& peerUser) BOOST_THREAD_EXCLUDES(workersLock);
    bool stopIsRequested() BOOST_THREAD_EXCLUDES(stopLock);

    Logger* const logger; ///< the host's, not owned

    /// The accept thread; owned. Set once by start() under workersLock; read
    /// without it by stop() and the destructor, which the owner never runs
    /// together with start().
    boost::thread* serverThread;

    boost::mutex workersLock;
    /// By a number the set-up thread gives each; added by the set-up thread,
    /// taken out by the accept thread.
    std::unordered_map<uint64_t, boost::shared_ptr<WorkerThread> > workers BOOST_THREAD_GUARDED_BY(workersLock);
    /// The connections of the workers in the map, by user.
    ConnectionShares shares BOOST_THREAD_GUARDED_BY(workersLock);
    /// Refusals have begun and no connection has been kept since: the accept
    /// thread's own.
    bool refusing;
    uint64_t nextWorker;  ///< the set-up thread's
    ServiceStatus status; ///< the accept thread's

    boost::mutex finishedLock;
    /// Reaping looks at these only, so that accepting does not slow down as
    /// connections pile up.
    std::vector<uint64_t> finishedWorkers BOOST_THREAD_GUARDED_BY(finishedLock);

    boost::mutex stopLock;
    bool stopRequested BOOST_THREAD_GUARDED_BY(stopLock);
};

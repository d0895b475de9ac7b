#include "DispatcherProxyServer.h"

#include "AcceptedConnection.h"
#include "ConnectionSetUp.h"
#include "HangUpWatcher.h"
#include "LogLine.h"
#include "Logger.h"
#include "PlatformApi.h"
#include "PluginCounters.h"
#include "PortRegistry.h"
#include "RequestGuard.h"
#include "ServiceContext.h"
#include "ServiceNotifier.h"
#include "ServiceStatus.h"
#include "SessionManager.h"
#include "StatusPages.h"

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_guard.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <sstream>
#include <stdsoap2.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const kHost = "127.0.0.1";
const int kPreferredPort = 17008;
const int kFirstFallbackPort = 17009;
const int kLastFallbackPort = 17019;
/// Room for a burst of clients reconnecting at once (a host restart): with a
/// short queue the kernel drops their handshakes and retries after 1, 3, 7...
/// seconds, for a minute. The kernel caps it at net.core.somaxconn.
const int kBacklog = 4096;
/// How long a stop waits for the open connections to end by themselves before
/// it cuts them off: a third of the unit's stop time-out.
const int kStopBoundSeconds = 10;
const unsigned short kLingerSeconds = 4;
using Clock = std::chrono::steady_clock;
/// How often the accept loop ends idle sessions and reports its status.
constexpr Clock::duration kHousekeepingInterval = std::chrono::milliseconds(50);

const char* const kBaseName = "DispatcherProxyServer";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    ServeThrew = 74,
    ServeThrewUnknown = 77,
    LimitReached = 186,
    WorkerFailed = 199,
    BindFailed = 281,
    NotListening = 282,
    Listening = 288,
    CopyFailed = 317,
};

/// The toolkit describes a fault over several lines; a log line is one line.
std::string oneLine(const std::string& text) {
    std::string result;
    std::istringstream lines(text);
    std::string part;
    while (std::getline(lines, part)) {
        size_t begin = part.find_first_not_of(" \t\r");
        size_t end = part.find_last_not_of(" \t\r");
        if (begin == std::string::npos) {
            continue;
        }
        if (!result.empty()) {
            result += ' ';
        }
        result += part.substr(begin, end - begin + 1);
    }
    return result;
}

/// The connection task. The toolkit's release calls do not throw, so an
/// exception here left soap_serve before the copy was released: release it
/// here, or its socket and memory would stay with nobody.
void serveConnection(struct soap* copy, Logger* logger) {
    try {
        serveAndRelease(copy);
    } catch (const std::exception& e) {
        releaseCopy(copy);
        logLine(logger, kBaseName, ServeThrew,
                std::string("DISPATCHER_PROXY_SERVER: exception while serving a connection: ") + e.what());
    } catch (...) {
        releaseCopy(copy);
        logLine(logger, kBaseName, ServeThrewUnknown,
                "DISPATCHER_PROXY_SERVER: unknown exception while serving a connection");
    }
}

} // namespace

void ServerThreadStarter::operator()() const {
    server->run();
}

namespace {

/// The open-file limit the connections live within.
unsigned long descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 1024;
    }
    return static_cast<unsigned long>(limit.rlim_cur);
}

} // namespace

DispatcherProxyServer::DispatcherProxyServer()
    : logger(Logger::getDefaultInstance()),
      serverThread(nullptr),
      shares(ConnectionShares::limitFor(descriptorLimit()), ::geteuid()),
      refusing(false),
      nextWorker(0),
      stopRequested(false) {}

DispatcherProxyServer::~DispatcherProxyServer() {
    stop();
    delete serverThread;
    serverThread = nullptr;
}

void DispatcherProxyServer::start() {
    boost::lock_guard<boost::mutex> guard(workersLock);
    if (serverThread != nullptr) {
        return;
    }
    {
        boost::lock_guard<boost::mutex> stopGuard(stopLock);
        stopRequested = false;
    }
    serverThread = new boost::thread(ServerThreadStarter(this));
    boost::this_thread::yield();
}

void DispatcherProxyServer::stop() {
    {
        boost::lock_guard<boost::mutex> guard(stopLock);
        if (stopRequested) {
            return;
        }
        stopRequested = true;
    }
    // serverThread is set only by start(), which the owner does not run
    // concurrently with stop(); the join needs no lock and must hold none.
    if (serverThread != nullptr) {
        serverThread->join();
    }
}

bool DispatcherProxyServer::stopIsRequested() {
    boost::lock_guard<boost::mutex> guard(stopLock);
    return stopRequested;
}

DispatcherProxyServer::BoundSocket DispatcherProxyServer::bindPortRange(struct soap* context, int firstPort,
                                                                        int lastPort, const char* host) {
    for (int port = firstPort; port <= lastPort; ++port) {
        SOAP_SOCKET socket = soap_bind(context, host, port, kBacklog);
        if (soap_valid_socket(socket)) {
            return BoundSocket{socket, port};
        }
    }
    return BoundSocket{SOAP_INVALID_SOCKET, 0};
}

void DispatcherProxyServer::reapWorkers(bool all) {
    std::vector<uint64_t> finished;
    {
        boost::lock_guard<boost::mutex> guard(finishedLock);
        finished.swap(finishedWorkers);
    }
    if (finished.empty() && !all) {
        return;
    }
    // The map holds the only references: these go when `ending` does, after
    // the lock, each waiting until its connection has ended (at once for a
    // finished one).
    std::vector<boost::shared_ptr<WorkerThread> > ending;
    boost::lock_guard<boost::mutex> guard(workersLock);
    if (all) {
        for (auto& entry : workers) {
            shares.release(entry.second->peerUser);
            ending.push_back(std::move(entry.second));
        }
        workers.clear();
        return;
    }
    // A worker may report before the set-up thread has added it: its report
    // waits for the next pass.
    std::vector<uint64_t> early;
    for (uint64_t id : finished) {
        auto found = workers.find(id);
        if (found == workers.end()) {
            early.push_back(id);
            continue;
        }
        shares.release(found->second->peerUser);
        ending.push_back(std::move(found->second));
        workers.erase(found);
    }
    if (!early.empty()) {
        boost::lock_guard<boost::mutex> finishedGuard(finishedLock);
        finishedWorkers.insert(finishedWorkers.end(), early.begin(), early.end());
    }
}

void DispatcherProxyServer::serveAndReport(struct soap* copy, uint64_t worker) {
    serveConnection(copy, logger);
    boost::lock_guard<boost::mutex> guard(finishedLock);
    finishedWorkers.push_back(worker);
}

size_t DispatcherProxyServer::workerCount() {
    boost::lock_guard<boost::mutex> guard(workersLock);
    return workers.size();
}

bool DispatcherProxyServer::admit(struct soap* listening, void* diagnostics, unsigned& peerUser) {
    // The user that made the client's socket, from the kernel, in one round
    // trip; a connection whose user cannot be told counts as another user's.
    peerUser = static_cast<unsigned>(-1);
    TcpConnectionKey key{};
    TcpConnectionInfo info{};
    if (diagnostics != nullptr && acceptedConnectionKey(listening->socket, key) &&
        QueryTcpConnection(diagnostics, &key, &info) == ERROR_SUCCESS) {
        peerUser = info.uid;
    }
    boost::lock_guard<boost::mutex> guard(workersLock);
    if (shares.admit(peerUser)) {
        refusing = false;
        return true;
    }
    pluginCounters().connectionsRefused.add();
    if (!refusing) {
        refusing = true;
        logLine(logger, kBaseName, LimitReached,
                "DISPATCHER_PROXY_SERVER: connection limit reached (" + std::to_string(shares.open()) + " of " +
                    std::to_string(shares.limit()) + " open); refusing connections of user " +
                    std::to_string(static_cast<int>(peerUser)));
    }
    return false;
}

bool DispatcherProxyServer::handOff(struct soap* copy, unsigned peerUser) {
    const uint64_t id = nextWorker++;
    boost::shared_ptr<WorkerThread> worker;
    try {
        worker.reset(new WorkerThread(boost::bind(&DispatcherProxyServer::serveAndReport, this, copy, id), peerUser));
    } catch (const std::exception& e) {
        // The task never ran, so the copy is still ours: close the connection
        // and go on accepting; the next connection may find a thread again.
        releaseCopy(copy);
        {
            boost::lock_guard<boost::mutex> guard(workersLock);
            shares.release(peerUser);
        }
        logLine(logger, kBaseName, WorkerFailed,
                std::string("DISPATCHER_PROXY_SERVER: cannot start a connection worker: ") + e.what());
        return false;
    }
    boost::lock_guard<boost::mutex> guard(workersLock);
    workers.emplace(id, std::move(worker));
    return true;
}

void DispatcherProxyServer::stopConnections() {
    // Nothing more is read: an idle kept-alive connection ends now instead of
    // after its receive time-out, one that trickles a request ends at its next
    // read, and a request being served is still answered.
    shutDownConnections(SHUT_RD);
    const boost::posix_time::ptime deadline =
        boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(kStopBoundSeconds);
    while (workerCount() != 0 && boost::posix_time::microsec_clock::universal_time() < deadline) {
        reapWorkers(false);
        boost::this_thread::sleep(boost::posix_time::milliseconds(10));
    }
    // What is still open after the bound (a reply that a client does not
    // read) is cut off, so that the stop ends within the unit's time-out.
    shutDownConnections(SHUT_RDWR);
}

void DispatcherProxyServer::run() {
    struct soap context;
    initListeningContext(&context);
    // Lets a restarted host take its port again while connections of the
    // previous one sit in TIME_WAIT; on Linux it never lets a second listener
    // bind a port that another socket is listening on.
    context.bind_flags = SO_REUSEADDR;
    context.fget = serveStatusPage;
    context.fhead = answerHeadOrOptions;
    context.fopt = answerHeadOrOptions;

    const BoundSocket bound = bindEndpoint(&context);
    if (soap_valid_socket(bound.socket)) {
        announce(bound.port);
        // Linux's own option number: the toolkit passes accept_flags to setsockopt.
        context.accept_flags |= SO_LINGER;
        context.linger_time = kLingerSeconds;
        acceptUntilStopped(&context, bound.port);
        shutDown();
    }
    endListeningContext(&context);
}

DispatcherProxyServer::BoundSocket DispatcherProxyServer::bindEndpoint(struct soap* context) {
    BoundSocket bound = bindPortRange(context, kPreferredPort, kPreferredPort, kHost);
    if (!soap_valid_socket(bound.socket)) {
        bound = bindPortRange(context, kFirstFallbackPort, kLastFallbackPort, kHost);
    }
    if (soap_valid_socket(bound.socket)) {
        return bound;
    }
    std::ostringstream description;
    soap_stream_fault(context, description);
    logLine(logger, kBaseName, BindFailed, "Error binding the soap socket: " + oneLine(description.str()));
    // The host is not told (nothing of the endpoint ever is), but whoever
    // reads the log or the service's status is.
    const std::string why = "no port of " + std::string(kHost) + ":" + std::to_string(kPreferredPort) + "-" +
                            std::to_string(kLastFallbackPort) + " could be bound (" +
                            (context->errnum != 0 ? std::strerror(context->errnum) : "no reason given by the system") +
                            ")";
    logLine(logger, kBaseName, NotListening, "DISPATCHER_PROXY_SERVER: not listening: " + why);
    ServiceStatus().notListening(why);
    return bound;
}

void DispatcherProxyServer::announce(int port) {
    const bool published = PortRegistry::publish(logger, kBaseName, port);
    const std::string where = std::string(kHost) + ":" + std::to_string(port);
    logLine(logger, kBaseName, Listening,
            "DISPATCHER_PROXY_SERVER: listening on " + where +
                (published ? "; port published in " : "; port not published in ") + PortRegistry::valuePath());
    Singleton<_SessionManager>::instance()->setOpen(true);
    PluginCounters& counters = pluginCounters();
    counters.listeningPort.set(port);
    counters.listening.set(1);
    status.listening(port, counters.openSessions());
    releaseReadiness();
}

void DispatcherProxyServer::keepHouse(int port, bool& served, Clock::time_point& next) {
    reapWorkers(false);
    const Clock::time_point now = Clock::now();
    if (now < next) {
        return;
    }
    // Sessions whose clients vanished without EndSession end here; the accept
    // time-out brings us by at least once a second. Not on every pass: the
    // scan takes the session manager's lock, which every request takes too,
    // and a burst of connections would otherwise queue the accept thread behind
    // their requests once a connection.
    next = now + kHousekeepingInterval;
    Singleton<_SessionManager>::instance()->endIdleSessions();
    status.listening(port, pluginCounters().openSessions());
    const bool serving = workerCount() != 0;
    if (served && !serving) {
        // The last connection has ended. What its thread and its requests freed
        // stays with the allocator (in the arena of each thread that allocated
        // it) unless handed back: without this, a host that once served a few
        // hundred clients keeps hundreds of MiB resident.
        malloc_trim(0);
    }
    served = serving;
}

void DispatcherProxyServer::acceptUntilStopped(struct soap* context, int port) {
    // One handle for the accept thread's questions about accepted connections.
    HANDLE diagnostics = OpenTcpDiagnostics();
    {
        ConnectionSetUp setUp(
            boost::bind(&DispatcherProxyServer::handOff, this, boost::placeholders::_1, boost::placeholders::_2));
        bool served = false; ///< connections were open at the last look
        Clock::time_point nextHousekeeping;
        while (!stopIsRequested()) {
            keepHouse(port, served, nextHousekeeping);
            SOAP_SOCKET accepted = soap_accept(context);
            if (!soap_valid_socket(accepted)) {
                if (context->errnum != 0) {
                    // A failed accept (no descriptor left, say) fails again at
                    // once: pause briefly instead of spinning until descriptors
                    // free up.
                    boost::this_thread::sleep(boost::posix_time::milliseconds(10));
                }
                boost::this_thread::yield();
                continue;
            }
            // The peer's user is asked here, in one netlink round trip: the
            // copy charges the connection's requests to that user from the start.
            unsigned peerUser = 0;
            if (!admit(context, diagnostics, peerUser)) {
                // Accepted and closed at once: refused cleanly, and the backlog
                // does not fill up with connections that would only time out.
                ::close(context->socket);
                context->socket = SOAP_INVALID_SOCKET;
                continue;
            }
            struct soap* copy = copyContext(context, peerUser);
            if (copy == nullptr) {
                {
                    boost::lock_guard<boost::mutex> guard(workersLock);
                    shares.release(peerUser);
                }
                logLine(logger, kBaseName, CopyFailed, "DISPATCHER_PROXY_SERVER: soap_copy failed");
                soap_force_closesock(context);
                break;
            }
            startWatcher();
            setUp.queue(copy, peerUser);
        }
        // What was accepted before the stop is still handed off and served.
    }
    if (diagnostics != nullptr) {
        CloseHandle(diagnostics);
    }
}

void DispatcherProxyServer::startWatcher() {
    // Its thread comes with the first connection and stays, so that a served
    // host's idle threads stay the same. Without it (no thread to be had) a
    // wait is still ended by a message, its deadline or a wake-up; a later
    // connection tries again.
    try {
        HangUpWatcher::instance();
    } catch (const std::exception&) {
    }
}

void DispatcherProxyServer::shutDown() {
    pluginCounters().listening.set(0);
    // Wake every session before waiting for the workers: a GetMessage waiting
    // in a worker would otherwise hold the shutdown for up to ten minutes. A
    // session opened from now on would hold it up again: none is.
    Singleton<_SessionManager>::instance()->setOpen(false);
    Singleton<_SessionManager>::instance()->wakeAllAndClear();
    stopConnections();
    reapWorkers(true);
}

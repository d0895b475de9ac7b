#include "DispatcherProxyServer.h"

#include "AcceptedConnection.h"
#include "HangUpWatcher.h"
#include "ListeningSocket.h"
#include "LogLine.h"
#include "Logger.h"
#include "PlatformApi.h"
#include "PluginCounters.h"
#include "Registry.h"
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
const int kBacklog = 100;
/// How long a stop waits for the open connections to end by themselves before
/// it cuts them off: a third of the unit's stop time-out.
const int kStopBoundSeconds = 10;
const unsigned short kLingerSeconds = 4;
using Clock = std::chrono::steady_clock;
/// How often the accept loop ends idle sessions and reports its status.
constexpr Clock::duration kHousekeepingInterval = std::chrono::milliseconds(50);
const char* const kKeyPath = "Software\\Oskavo\\Velmora";
const char* const kValueName = "ZRP_DispatcherServicePort";

const char* const kBaseName = "DispatcherProxyServer";
/// The numbers of this source's log lines: fixed, as operators know them.
enum Line : int {
    ServeThrew = 74,
    ServeThrewUnknown = 77,
    ValueFailed = 178,
    ValueFailedCause = 179,
    KeyFailed = 183,
    KeyRefused = 184,
    KeyFailedCause = 185,
    LimitReached = 186,
    OtherHost = 190,
    WorkerFailed = 199,
    BindFailed = 281,
    NotListening = 282,
    Listening = 288,
    CopyFailed = 317,
};

/// A reason for a log line; the system gave none.
std::string failureReason(const std::string& reason) {
    return reason.empty() ? "no reason given by the system" : reason;
}

/// The port that the registry value names now, 0 when none (or unreadable).
DWORD portInRegistry(HKEY key) {
    DWORD type = 0;
    DWORD port = 0;
    DWORD size = sizeof port;
    if (RegQueryValueExA(key, kValueName, nullptr, &type, reinterpret_cast<BYTE*>(&port), &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        return 0;
    }
    return port;
}

/// True when something listens on 127.0.0.1:port and every such listener is
/// our own user's: the host that published it is still there. A stale value
/// (nothing listening, or another user's program on the port) is not.
bool ourListenerOn(DWORD port) {
    std::vector<std::uint32_t> users;
    if (port == 0 || port > 65535 || !loopbackListenerUsers(static_cast<std::uint16_t>(port), &users) ||
        users.empty()) {
        return false;
    }
    for (std::uint32_t user : users) {
        if (user != ::geteuid()) {
            return false;
        }
    }
    return true;
}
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

RegistryPortCleanup::RegistryPortCleanup(const std::string& path) : keyPath(path), publishedPort(0) {}

RegistryPortCleanup::~RegistryPortCleanup() {
    const int port = publishedPort.load();
    if (port == 0) {
        return;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
        if (portInRegistry(key) == static_cast<DWORD>(port)) {
            RegDeleteValueA(key, kValueName);
        }
        RegCloseKey(key);
    }
}

void RegistryPortCleanup::published(int port) {
    publishedPort.store(port);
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

bool DispatcherProxyServer::publishPort(int port) {
    // Made on the first publication and destroyed at unload (or exit), when it
    // takes the value away again; a stop alone leaves the value in place.
    static RegistryPortCleanup cleanup(kKeyPath);

    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        logLine(logger, kBaseName, KeyFailed, "Cannot open the port registry key");
        const std::string refusal = registryRefusal();
        if (!refusal.empty()) {
            logLine(logger, kBaseName, KeyRefused, "DISPATCHER_PROXY_SERVER: registry refused: " + refusal);
        } else {
            logLine(logger, kBaseName, KeyFailedCause,
                    "DISPATCHER_PROXY_SERVER: registry key " + registryPath(kKeyPath, nullptr) + ": " +
                        failureReason(registryFailureReason()));
        }
        return false;
    }
    // One host per registry: clients find the one it names, so a second host
    // must not take its place while it still answers. This one serves on
    // unpublished, for clients that are given its port; a plugin does not end
    // the process that hosts it.
    const DWORD current = portInRegistry(key);
    if (current != 0 && current != static_cast<DWORD>(port) && ourListenerOn(current)) {
        logLine(logger, kBaseName, OtherHost,
                "DISPATCHER_PROXY_SERVER: the registry names port " + std::to_string(current) +
                    ", where another host of this user answers; port " + std::to_string(port) + " is not published");
        RegCloseKey(key);
        return false;
    }
    DWORD value = static_cast<DWORD>(port);
    if (RegSetValueExA(key, kValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) !=
        ERROR_SUCCESS) {
        logLine(logger, kBaseName, ValueFailed, "Cannot save the port value in the registry key");
        logLine(logger, kBaseName, ValueFailedCause,
                "DISPATCHER_PROXY_SERVER: registry value " + registryPath(kKeyPath, kValueName) + ": " +
                    failureReason(registryFailureReason()));
        RegCloseKey(key);
        return false;
    }
    cleanup.published(port);
    RegCloseKey(key);
    return true;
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
    // A worker may report before handOff has added it, but handOff and this run
    // on the accept thread one after the other: by now it is here.
    for (uint64_t id : finished) {
        auto found = workers.find(id);
        if (found != workers.end()) {
            shares.release(found->second->peerUser);
            ending.push_back(std::move(found->second));
            workers.erase(found);
        }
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

    BoundSocket bound = bindPortRange(&context, kPreferredPort, kPreferredPort, kHost);
    if (!soap_valid_socket(bound.socket)) {
        bound = bindPortRange(&context, kFirstFallbackPort, kLastFallbackPort, kHost);
    }
    if (!soap_valid_socket(bound.socket)) {
        std::ostringstream description;
        soap_stream_fault(&context, description);
        logLine(logger, kBaseName, BindFailed, "Error binding the soap socket: " + oneLine(description.str()));
        // The host is not told (nothing of the endpoint ever is), but whoever
        // reads the log or the service's status is.
        const std::string why = "no port of " + std::string(kHost) + ":" + std::to_string(kPreferredPort) + "-" +
                                std::to_string(kLastFallbackPort) + " could be bound (" +
                                failureReason(context.errnum != 0 ? std::strerror(context.errnum) : "") + ")";
        logLine(logger, kBaseName, NotListening, "DISPATCHER_PROXY_SERVER: not listening: " + why);
        ServiceStatus().notListening(why);
        endListeningContext(&context);
        return;
    }

    const bool published = publishPort(bound.port);
    const std::string where = std::string(kHost) + ":" + std::to_string(bound.port);
    logLine(logger, kBaseName, Listening,
            published ? "DISPATCHER_PROXY_SERVER: listening on " + where + "; port published in " +
                            registryPath(kKeyPath, kValueName)
                      : "DISPATCHER_PROXY_SERVER: listening on " + where + "; port not published in " +
                            registryPath(kKeyPath, kValueName));
    // Its thread belongs to a listening host, idle or not.
    HangUpWatcher::instance();
    Singleton<_SessionManager>::instance()->setOpen(true);
    // Linux's own option number: the toolkit passes accept_flags to setsockopt.
    context.accept_flags |= SO_LINGER;
    context.linger_time = kLingerSeconds;
    PluginCounters& counters = pluginCounters();
    counters.listeningPort.set(bound.port);
    counters.listening.set(1);
    ServiceStatus status;
    status.listening(bound.port, counters.openSessions());
    releaseReadiness();

    // One handle for the accept thread's questions about accepted connections.
    HANDLE diagnostics = OpenTcpDiagnostics();
    bool served = false; ///< connections were open at the previous pass
    Clock::time_point nextHousekeeping;
    for (;;) {
        if (stopIsRequested()) {
            break;
        }
        reapWorkers(false);
        const Clock::time_point now = Clock::now();
        if (now >= nextHousekeeping) {
            // Sessions whose clients vanished without EndSession end here; the
            // accept time-out brings us by at least once a second. Not on every
            // pass: the scan takes the session manager's lock, which every
            // request takes too, and a burst of connections would otherwise
            // queue the accept thread behind their requests once a connection.
            nextHousekeeping = now + kHousekeepingInterval;
            Singleton<_SessionManager>::instance()->endIdleSessions();
            status.listening(bound.port, counters.openSessions());
        }
        const bool serving = workerCount() != 0;
        if (served && !serving) {
            // The last connection has ended. What its thread and its requests
            // freed stays with the allocator (in the arena of each thread that
            // allocated it) unless handed back: without this, a host that once
            // served a few hundred clients keeps hundreds of MiB resident.
            malloc_trim(0);
        }
        served = serving;
        SOAP_SOCKET accepted = soap_accept(&context);
        if (!soap_valid_socket(accepted)) {
            if (context.errnum != 0) {
                // A failed accept (no descriptor left, say) fails again at once:
                // pause briefly instead of spinning until descriptors free up.
                boost::this_thread::sleep(boost::posix_time::milliseconds(10));
            }
            boost::this_thread::yield();
            continue;
        }
        unsigned peerUser = 0;
        if (!admit(&context, diagnostics, peerUser)) {
            // Accepted and closed at once: refused cleanly, and the backlog
            // does not fill up with connections that would only time out.
            ::close(context.socket);
            context.socket = SOAP_INVALID_SOCKET;
            continue;
        }
        struct soap* copy = copyContext(&context, peerUser);
        if (copy == nullptr) {
            {
                boost::lock_guard<boost::mutex> guard(workersLock);
                shares.release(peerUser);
            }
            logLine(logger, kBaseName, CopyFailed, "DISPATCHER_PROXY_SERVER: soap_copy failed");
            soap_force_closesock(&context);
            break;
        }
        handOff(copy, peerUser);
    }
    if (diagnostics != nullptr) {
        CloseHandle(diagnostics);
    }

    counters.listening.set(0);
    // Wake every session before waiting for the workers: a GetMessage waiting
    // in a worker would otherwise hold the shutdown for up to ten minutes. A
    // session opened from now on would hold it up again: none is.
    Singleton<_SessionManager>::instance()->setOpen(false);
    Singleton<_SessionManager>::instance()->wakeAllAndClear();
    stopConnections();
    reapWorkers(true);
    endListeningContext(&context);
}

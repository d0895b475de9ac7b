#include "ServeLoopHarness.h"

#include "Logger.h"
#include "PlatformApi.h"
#include "ProcessApi.h"
#include "ServiceContext.h"
#include "SessionManager.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace servefuzz {
namespace {

/// The client end that the in-memory connection claims: 127.0.0.1:40000.
constexpr DWORD kPeerAddress = 0x7F000001u;
constexpr DWORD kPeerPort = 40000u;

/// The connections as caller identification sees them here: one, whose client
/// end is the fake peer and whose server end is 0.0.0.0:0 (what the operations
/// take as the server's end of a socket with no IPv4 ends), made and held by
/// this process. So every BeginSession is authorized, deterministically, by the
/// real identification code; only the connection queries are replaced.
class OwnPeerProcessApi : public ProcessApiWrapper {
public:
    DWORD QueryTcpConnection(HANDLE /*diagnostics*/, const TcpConnectionKey* key, TcpConnectionInfo* info) override {
        if (key->localAddr != kPeerAddress || key->localPort != kPeerPort || key->remoteAddr != 0 ||
            key->remotePort != 0) {
            return ERROR_NOT_FOUND;
        }
        info->inode = 1;
        info->uid = static_cast<DWORD>(::geteuid());
        return ERROR_SUCCESS;
    }
    DWORD FindTcpConnectionOwner(const TcpConnectionInfo* /*info*/, PDWORD pid) override {
        *pid = static_cast<DWORD>(::getpid());
        return ERROR_SUCCESS;
    }
};

/// What the service writes back on one connection: read once it has ended,
/// but for how much, which the client's thread follows meanwhile.
struct Connection {
    std::string output;
    std::atomic<std::size_t> written{0};
};

int send(struct soap* soap, const char* data, std::size_t length) {
    Connection* connection = static_cast<Connection*>(soap->user);
    connection->output.append(data, length);
    connection->written.store(connection->output.size());
    return SOAP_OK;
}

bool sendAll(int client, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::send(client, data, length, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

/// Set by waitLikeARealClient.
std::atomic<bool> patient(false);

/// Waits before the next request is written. The fuzzer's client waits until
/// the service has read every byte so far: it reads the next request only
/// after answering this one, so those bytes still come in a read of their own.
/// A client that waits like a real one waits for the answer (more than
/// `before` bytes written back), or for 200 ms in which the service has read
/// everything and said nothing (it waits for more of this request). Both
/// within a bound.
void awaitTurn(int client, const Connection& connection, std::size_t before) {
    const bool realClient = patient.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(realClient ? 10000 : 200);
    int quiet = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        int unread = 0;
        const bool allRead = ::ioctl(client, SIOCOUTQ, &unread) == 0 && unread == 0;
        quiet = allRead ? quiet + 1 : 0;
        const bool answered = connection.written.load() > before;
        if (realClient ? answered || quiet > 2000 : allRead) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(realClient ? 100 : 20));
    }
}

/// Writes the input into the client's end as a client that waits for each
/// reply does: the piece before each later "POST " first, the next once the
/// service has read it; then closes the sending side. A service that stops
/// reading closes its end, which ends a write that waits.
void writeInput(int client, const std::string& input, const Connection& connection) {
    std::size_t from = 0;
    while (from < input.size()) {
        std::size_t next = input.find("POST ", from + 1);
        if (next == std::string::npos) {
            next = input.size();
        }
        const std::size_t before = connection.written.load();
        if (!sendAll(client, input.data() + from, next - from)) {
            break;
        }
        from = next;
        if (from < input.size()) {
            awaitTurn(client, connection, before);
        }
    }
    ::shutdown(client, SHUT_WR);
}

/// The client's thread, kept for every input: starting a thread for each
/// would cost more than most inputs take to serve.
class ClientThread {
public:
    ClientThread() : thread([this] { run(); }) {}

    /// Has `input` written into `client` (writeInput) while the caller serves.
    void start(int client, const std::string& input, const Connection& connection) {
        boost::lock_guard<boost::mutex> hold(lock);
        job = Job{client, &input, &connection};
        pending = true;
        changed.notify_all();
    }

    /// Waits until the input of the last start is written; through a
    /// unique_lock, which the analysis cannot follow.
    void finish() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
        boost::unique_lock<boost::mutex> hold(lock);
        while (pending) {
            changed.wait(hold);
        }
    }

private:
    struct Job {
        int client = -1;
        const std::string* input = nullptr;
        const Connection* connection = nullptr;
    };

    /// Reads job and pending under lock, through a unique_lock as above.
    void run() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
        for (;;) {
            Job next;
            {
                boost::unique_lock<boost::mutex> hold(lock);
                while (!pending) {
                    changed.wait(hold);
                }
                next = job;
            }
            writeInput(next.client, *next.input, *next.connection);
            boost::lock_guard<boost::mutex> hold(lock);
            pending = false;
            changed.notify_all();
        }
    }

    boost::mutex lock;
    boost::condition_variable changed;
    Job job BOOST_THREAD_GUARDED_BY(lock);
    bool pending BOOST_THREAD_GUARDED_BY(lock) = false;
    std::thread thread; ///< never joined: it lives as long as the process
};

/// Process-wide set-up, done once: the seam, the silenced logger and the
/// listening context that every connection is copied from.
struct Service {
    OwnPeerProcessApi processApi;
    ClientThread client;
    struct soap listening;
    boost::mutex logLock; ///< the bus's threads may log too
    std::vector<std::string> logLines BOOST_THREAD_GUARDED_BY(logLock);

    Service() {
        installProcessApi(&processApi);
        Logger::getDefaultInstance()->setSink([this](const std::string& line) {
            boost::lock_guard<boost::mutex> hold(logLock);
            logLines.push_back(line);
        });
        initListeningContext(&listening);
        // A socket that never listens stands for the bound one: with a master
        // socket the toolkit answers with an HTTP status line, as the endpoint
        // does, instead of a CGI status header.
        listening.master = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!soap_valid_socket(listening.master)) {
            std::abort();
        }
    }

    std::vector<std::string> takeLogLines() {
        boost::lock_guard<boost::mutex> hold(logLock);
        std::vector<std::string> lines;
        lines.swap(logLines);
        return lines;
    }
};

Service& service() {
    // Never destroyed: the bus and the logger outlive every input.
    static Service* instance = new Service();
    return *instance;
}

/// Every token the service handed out on this connection: the texts of the
/// replies' Token elements.
void collectTokens(const std::string& output, std::vector<std::string>& tokens) {
    static const std::string kOpen = "Token>";
    for (std::size_t at = output.find(kOpen); at != std::string::npos; at = output.find(kOpen, at + 1)) {
        const std::size_t start = at + kOpen.size();
        const std::size_t end = output.find('<', start);
        if (end != std::string::npos && end - start == 36) {
            tokens.push_back(output.substr(start, 36));
        }
    }
}

} // namespace

void waitLikeARealClient() {
    patient.store(true);
}

std::string serveOneConnection(const std::uint8_t* data, std::size_t size) {
    Service& s = service();
    _SessionManager* sessions = Singleton<_SessionManager>::instance();

    std::string input(reinterpret_cast<const char*>(data), size);
    const std::string token = sessions->createSession();
    // A GetMessage on this session then answers at once with what has arrived
    // instead of waiting ten minutes.
    sessions->findSession(token)->wakeUp();
    const std::size_t standInLength = sizeof kTokenStandIn - 1;
    for (std::size_t at = input.find(kTokenStandIn); at != std::string::npos;
         at = input.find(kTokenStandIn, at + standInLength)) {
        input.replace(at, standInLength, token);
    }

    // The server reads its end of a socket pair through the toolkit's own
    // receive and the request guard, as it reads an accepted connection.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        std::abort();
    }
    s.listening.socket = ends[0];
    struct soap* copy = copyContext(&s.listening);
    if (copy == nullptr) {
        std::abort();
    }
    Connection connection;
    copy->user = &connection;
    copy->fsend = send;
    copy->ip = kPeerAddress;
    copy->port = static_cast<int>(kPeerPort);
    s.client.start(ends[1], input, connection);
    serveAndRelease(copy);
    s.client.finish();
    ::close(ends[1]);
    if (::fcntl(s.listening.master, F_GETFD) == -1) {
        std::fprintf(stderr, "serving a connection closed the listening socket\n");
        std::abort();
    }

    // As a stopping server does: every session of this input ends here, so that
    // inputs do not pile up sessions and each starts from the same state.
    sessions->wakeAllAndClear();

    std::vector<std::string> tokens{token};
    collectTokens(connection.output, tokens);
    for (std::string line : s.takeLogLines()) {
        for (const std::string& t : tokens) {
            const std::size_t at = line.find(t);
            if (at != std::string::npos) {
                line.replace(at, t.size(), "<token>");
                std::fprintf(stderr, "a log line names a session token: %s\n", line.c_str());
                std::abort();
            }
        }
    }
    return connection.output;
}

} // namespace servefuzz

#include "ServeLoopHarness.h"

#include "Logger.h"
#include "PlatformApi.h"
#include "ProcessApi.h"
#include "ServiceContext.h"
#include "SessionManager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace servefuzz {
namespace {

/// The client end that the in-memory connection claims: 127.0.0.1:40000.
constexpr DWORD kPeerAddress = 0x7F000001u;
constexpr DWORD kPeerPort = 40000u;

/// The connections as caller identification sees them here: one, whose client
/// end is the fake peer and whose server end is 0.0.0.0:0 (what the operations
/// take as the server's end of a context without a socket), made and held by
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

/// What one input sends and what the service writes back.
struct Connection {
    std::string input;
    std::size_t offset = 0;
    std::string output;
};

std::size_t receive(struct soap* soap, char* buffer, std::size_t length) {
    Connection* connection = static_cast<Connection*>(soap->user);
    const std::size_t n = std::min(length, connection->input.size() - connection->offset);
    std::memcpy(buffer, connection->input.data() + connection->offset, n);
    connection->offset += n;
    return n; // 0: the client has closed its end
}

int send(struct soap* soap, const char* data, std::size_t length) {
    static_cast<Connection*>(soap->user)->output.append(data, length);
    return SOAP_OK;
}

int closeConnection(struct soap*) {
    return SOAP_OK;
}

/// Process-wide set-up, done once: the seam, the silenced logger and the
/// listening context that every connection is copied from.
struct Service {
    OwnPeerProcessApi processApi;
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

std::string serveOneConnection(const std::uint8_t* data, std::size_t size) {
    Service& s = service();
    _SessionManager* sessions = Singleton<_SessionManager>::instance();

    Connection connection;
    connection.input.assign(reinterpret_cast<const char*>(data), size);
    const std::string token = sessions->createSession();
    // A GetMessage on this session then answers at once with what has arrived
    // instead of waiting ten minutes.
    sessions->findSession(token)->wakeUp();
    const std::size_t standInLength = sizeof kTokenStandIn - 1;
    for (std::size_t at = connection.input.find(kTokenStandIn); at != std::string::npos;
         at = connection.input.find(kTokenStandIn, at + standInLength)) {
        connection.input.replace(at, standInLength, token);
    }

    struct soap* copy = copyContext(&s.listening);
    if (copy == nullptr) {
        std::abort();
    }
    copy->user = &connection;
    copy->frecv = receive;
    copy->fsend = send;
    copy->fclose = closeConnection;
    copy->ip = kPeerAddress;
    copy->port = static_cast<int>(kPeerPort);
    serveAndRelease(copy);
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

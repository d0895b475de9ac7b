/*
 * Turns the ways a connection can fail into an EngineFailure: a kind to decide by and a detail to
 * print. classifyEngineError() sorts the client's status and error text by testing causes in a
 * fixed order, and gives kind None where they explain nothing. probeServer() looks for a cause of
 * its own by opening a TCP connection to each resolved address until one answers. Both build their
 * failures through failure(), and reason() and text() put the result into words.
 */
#include "EngineFailure.h"

#include <nats/status.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// Only the text is lowered, so part must be given in lower case or it can never match.
bool contains(const std::string& text, const char* part) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find(part) != std::string::npos;
}

EngineFailure failure(EngineFailure::Kind kind, const std::string& detail) {
    EngineFailure made;
    made.kind = kind;
    made.detail = detail;
    // The client's errors may start with where in its source they were made.
    if (!made.detail.empty() && made.detail[0] == '(') {
        // "(conn.c:10): timeout" has "): " at index 10, so 13 characters go and "timeout" stays.
        // Without that mark the text is kept whole.
        const size_t end = made.detail.find("): ");
        if (end != std::string::npos) {
            made.detail.erase(0, end + 3);
        }
    }
    return made;
}

EngineFailure connectFailure(int code, const std::string& where) {
    switch (code) {
    case ECONNREFUSED:
        // The address alone is enough here, since reason() already says the connection was
        // refused; the other cases add the system's words.
        return failure(EngineFailure::Refused, where);
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return failure(EngineFailure::NoAnswer, where + ": " + std::strerror(code));
    default:
        return failure(EngineFailure::Other, where + ": " + std::strerror(code));
    }
}

} // namespace

const char* EngineFailure::reason() const {
    switch (kind) {
    case None:
        return "no failure";
    case Authorization:
        return "authorization violation";
    case Certificate:
        return "certificate verification failed";
    case ServerName:
        return "server name mismatch";
    case TlsRequired:
        return "TLS mismatch";
    case Tls:
        return "TLS handshake failed";
    case Refused:
        return "connection refused";
    case NoAnswer:
        return "no answer";
    case Other:
        break;
    }
    // Reached by Other, whose case only leaves the switch.
    return "cannot connect";
}

std::string EngineFailure::text() const {
    return detail.empty() ? reason() : std::string(reason()) + " (" + detail + ")";
}

EngineFailure classifyEngineError(int status, const std::string& text) {
    // The server's words come first: the client reports an authorization
    // violation under more than one status.
    if (status == NATS_CONNECTION_AUTH_FAILED || contains(text, "authorization violation") ||
        contains(text, "authentication")) {
        return failure(EngineFailure::Authorization, text);
    }
    if (status == NATS_SECURE_CONNECTION_REQUIRED) {
        return failure(EngineFailure::TlsRequired, "the server requires TLS: use tls:// or tls_ca");
    }
    if (status == NATS_SECURE_CONNECTION_WANTED) {
        return failure(EngineFailure::TlsRequired, "the server does not offer TLS");
    }
    if (status == NATS_SSL_ERROR || contains(text, "ssl") || contains(text, "certificate")) {
        // Tested before the certificate words below: a text holding both "certificate" and
        // "hostname mismatch" would otherwise be reported as Certificate.
        if (contains(text, "hostname mismatch") || contains(text, "ip address mismatch")) {
            return failure(EngineFailure::ServerName, text);
        }
        if (contains(text, "certificate") || contains(text, "issuer") || contains(text, "self-signed") ||
            contains(text, "self signed")) {
            return failure(EngineFailure::Certificate, text);
        }
        return failure(EngineFailure::Tls, text);
    }
    // Comes after the word tests, so a telling text still counts under one of these statuses. With
    // no such words they name no cause, and the caller gets None.
    if (status == NATS_OK || status == NATS_NO_SERVER || status == NATS_NOT_YET_CONNECTED || text.empty()) {
        return EngineFailure();
    }
    return failure(EngineFailure::Other, text);
}

EngineFailure probeServer(const std::string& url, int timeoutMs) {
    std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    std::string host, port = "4222";
    // An IPv6 address has colons of its own, so the brackets mark its end: "[::1]:4223" has ']' at
    // 4, giving host "::1" and port "4223".
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        host = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
            port = rest.substr(close + 2);
        }
    } else {
        const size_t colon = rest.rfind(':');
        // Without a colon the position is npos, so the whole rest is the host and the port stays
        // 4222.
        host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
        }
    }
    const std::string where = host + ":" + port;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0) {
        // The resolver has its own error codes, which strerror() would misread.
        return failure(EngineFailure::NoAnswer, where + ": " + ::gai_strerror(resolved));
    }
    EngineFailure first;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            continue;
        }
        int code = 0;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            code = errno;
            // The socket is non-blocking, so a connection under way reports EINPROGRESS, and
            // poll() bounds the wait for its outcome.
            if (code == EINPROGRESS) {
                pollfd wait{fd, POLLOUT, 0};
                const int ready = ::poll(&wait, 1, timeoutMs);
                socklen_t size = sizeof code;
                // A socket turns writable on failure as well as on success; SO_ERROR tells which,
                // and leaves code at 0 when connected.
                if (ready == 0) {
                    code = ETIMEDOUT;
                } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) {
                    code = errno;
                }
            }
        }
        ::close(fd);
        if (code == 0) {
            ::freeaddrinfo(found);
            return EngineFailure();
        }
        // The first address's failure is the one reported, but the loop goes on, because one later
        // address that answers makes the result None.
        if (first.kind == EngineFailure::None) {
            first = connectFailure(code, where);
        }
    }
    ::freeaddrinfo(found);
    // If no socket could be opened, first is still None, which callers would read as an answer; an
    // explicit failure is returned instead.
    return first.kind == EngineFailure::None ? failure(EngineFailure::Other, where + ": no usable address") : first;
}

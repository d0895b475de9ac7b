// Raw SOAP over HTTP for wire-level tests: builds envelopes and requests as
// bytes, sends them on a plain loopback socket and reads replies back, so a
// test sees exactly what a client would. One Connection per thread.
#pragma once

#include "UniqueFd.h"
#include "support/Patience.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

namespace soapwire {

enum class Version { Soap11, Soap12 };

inline const char* versionName(Version v) {
    return v == Version::Soap11 ? "SOAP 1.1" : "SOAP 1.2";
}

inline const char* envelopeNamespace(Version v) {
    return v == Version::Soap11 ? "http://schemas.xmlsoap.org/soap/envelope/"
                                : "http://www.w3.org/2003/05/soap-envelope";
}

/// The service's namespaces, as a client binds them.
constexpr const char* kNs1 = "urn:oskavo:velmora:talvane:proxy:1";
constexpr const char* kNs3 = "urn:oskavo:velmora:talvane:contracts:1";

/// An envelope binding the prefixes s (envelope), ns1, ns3 and xsi, with `body`
/// inside s:Body; with `header` set, an s:Header holding it comes first.
inline std::string envelope(Version v, const std::string& body, const std::string* header = nullptr) {
    std::string e = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<s:Envelope xmlns:s=\"";
    e += envelopeNamespace(v);
    e += "\" xmlns:ns1=\"";
    e += kNs1;
    e += "\" xmlns:ns3=\"";
    e += kNs3;
    e += "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
    if (header != nullptr) {
        e += "<s:Header>" + *header + "</s:Header>";
    }
    e += "<s:Body>" + body + "</s:Body></s:Envelope>";
    return e;
}

/// An HTTP/1.1 POST of `content` with the content type of the SOAP version.
inline std::string post(Version v, const std::string& content) {
    std::string r = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: ";
    r += v == Version::Soap11 ? "text/xml; charset=utf-8\r\nSOAPAction: \"\"\r\n"
                              : "application/soap+xml; charset=utf-8\r\n";
    r += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n";
    r += content;
    return r;
}

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers; ///< names in lower case
    std::string body;

    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(support::kPatience).count());

/// A client connection to 127.0.0.1:port. Every read waits at most
/// `timeoutMs` (generous: it only keeps a broken test from hanging).
class Connection {
public:
    explicit Connection(uint16_t port, int timeoutMs = kPatienceMs) : timeoutMs_(timeoutMs) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_.valid()) {
            throw std::runtime_error("socket failed");
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
        }
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
        localPort_ = ntohs(local.sin_port);
    }
    /// A socket already connected to the server (one bound to a local end of
    /// the test's choosing, say), which the connection then owns.
    struct Connected {
        int fd;
    };
    explicit Connection(Connected socket, int timeoutMs = kPatienceMs) : fd_(socket.fd), timeoutMs_(timeoutMs) {
        if (!fd_.valid()) {
            throw std::runtime_error("no socket");
        }
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &length);
        localPort_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                                                       : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// This end's port: with the server's port it names the connection.
    uint16_t localPort() const { return localPort_; }
    /// The socket, for a test that polls it itself.
    int fd() const { return fd_.get(); }

    void shutdownWrite() { ::shutdown(fd_.get(), SHUT_WR); }

    /// Closes with a reset instead of an orderly end.
    void reset() {
        linger off{1, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
        close();
    }

    void close() { fd_.reset(); }

    /// Sends all of `bytes`; false when the peer has gone.
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    /// Reads one HTTP reply (its Content-Length or, without one, up to the
    /// close). Throws when none arrives or it is cut short.
    Reply readReply() {
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) {
                throw std::runtime_error("no reply (" + std::to_string(buffer_.size()) + " bytes)");
            }
        }
        Reply reply = takeHead(end);
        const std::string length = reply.header("content-length");
        if (!length.empty()) {
            const size_t n = std::stoul(length);
            while (buffer_.size() < n) {
                if (!fill()) {
                    throw std::runtime_error("reply cut short");
                }
            }
            reply.body = buffer_.substr(0, n);
            buffer_.erase(0, n);
        } else {
            while (fill()) {
            }
            reply.body.swap(buffer_);
        }
        return reply;
    }

    /// Takes what the socket holds without waiting; true once a whole reply
    /// with a Content-Length is in, which then is `reply`. Throws when the
    /// peer has closed the connection.
    bool tryReadReply(Reply& reply) {
        char chunk[16384];
        const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer_.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            throw std::runtime_error("the connection closed before a whole reply");
        }
        const size_t end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) {
            return false;
        }
        const size_t at = buffer_.find("Content-Length:");
        const size_t length =
            at == std::string::npos || at > end ? 0 : std::strtoul(buffer_.c_str() + at + 15, nullptr, 10);
        if (buffer_.size() < end + 4 + length) {
            return false;
        }
        reply = takeHead(end);
        reply.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return true;
    }

    /// Sends `request` and reads its reply.
    Reply exchange(const std::string& request) {
        if (!send(request)) {
            throw std::runtime_error("send failed");
        }
        return readReply();
    }

    /// True when the peer closes the connection (or resets it) with nothing
    /// more to read; false when bytes arrive or the wait runs out.
    bool closedByPeer() {
        if (!buffer_.empty()) {
            return false;
        }
        char c;
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs_) <= 0) {
            return false;
        }
        ssize_t n = ::recv(fd_.get(), &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    /// Reads and drops whatever arrives until the peer closes or resets the
    /// connection (true) or the wait runs out (false).
    bool drainUntilClosed() {
        buffer_.clear();
        for (;;) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, timeoutMs_) <= 0) {
                return false;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return true;
            }
            if (n < 0) {
                return false;
            }
        }
    }

    /// Everything the server sends until it closes the connection (or resets
    /// it; or the wait runs out: then `closed` is false), as raw bytes.
    std::string readToEnd(bool& closed) {
        std::string all;
        all.swap(buffer_);
        closed = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) {
                continue;
            }
            char chunk[65536];
            const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed = n == 0 || errno == ECONNRESET;
                break;
            }
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }

private:
    /// Parses the head that ends at `end` and takes it out of the buffer.
    Reply takeHead(size_t end) {
        Reply reply;
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        reply.status = std::stoi(statusLine.substr(statusLine.find(' ') + 1));
        while (lineEnd != std::string::npos) {
            size_t next = head.find("\r\n", lineEnd + 2);
            std::string line =
                head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name) {
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                }
                size_t v = line.find_first_not_of(' ', colon + 1);
                reply.headers[name] = v == std::string::npos ? "" : line.substr(v);
            }
            lineEnd = next;
        }
        return reply;
    }

    bool fill() {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs_) <= 0) {
            return false;
        }
        char chunk[4096];
        ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    UniqueFd fd_;
    uint16_t localPort_ = 0;
    int timeoutMs_;
    std::string buffer_;
};

} // namespace soapwire

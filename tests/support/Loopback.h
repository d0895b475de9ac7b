// Real loopback sockets for tests: a listener, a connection of this process to
// it, one made by a child process running as another user, listeners that take
// ports away from the endpoint, and the kernel's view of a connection. Plain
// values and objects, each used by one thread.
#pragma once

#include "UniqueFd.h"
#include "support/HeldChild.h"
#include "support/OtherUser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace loopback {

/// One end of a connection, host order.
struct End {
    std::uint32_t address = 0;
    std::uint32_t port = 0;
};

inline bool operator==(const End& a, const End& b) {
    return a.address == b.address && a.port == b.port;
}

inline void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + " failed");
    }
}

inline sockaddr_in address(const End& end) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(end.address);
    sa.sin_port = htons(static_cast<std::uint16_t>(end.port));
    return sa;
}

inline End toEnd(const sockaddr_in& sa) {
    End end;
    end.address = ntohl(sa.sin_addr.s_addr);
    end.port = ntohs(sa.sin_port);
    return end;
}

inline End localEnd(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0, "getsockname");
    return toEnd(sa);
}

inline End peerEnd(int fd) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    check(::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0, "getpeername");
    return toEnd(sa);
}

const std::uint32_t kLoopbackAddress = 0x7F000001;

inline UniqueFd listenOnLoopback() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(fd.get() >= 0, "socket");
    End any;
    any.address = kLoopbackAddress;
    sockaddr_in sa = address(any);
    check(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
    check(::listen(fd.get(), 1024) == 0, "listen");
    return fd;
}

/// A socket connected to `to`, first bound to `from` when given (with address
/// reuse, so that several sockets may share it towards different ends). A
/// dual-stack socket is an IPv6 one that reaches `to` at its IPv4-mapped
/// address, as a JVM's sockets do by default.
inline int connectSocket(const End& to, const End* from = nullptr, bool dualStack = false) {
    int fd = ::socket(dualStack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    auto mapped = [](const End& end) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<std::uint16_t>(end.port));
        sa.sin6_addr.s6_addr[10] = 0xFF;
        sa.sin6_addr.s6_addr[11] = 0xFF;
        const std::uint32_t address = htonl(end.address);
        std::memcpy(&sa.sin6_addr.s6_addr[12], &address, sizeof address);
        return sa;
    };
    if (from != nullptr) {
        int on = 1;
        sockaddr_in local = address(*from);
        sockaddr_in6 local6 = mapped(*from);
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            (dualStack ? ::bind(fd, reinterpret_cast<sockaddr*>(&local6), sizeof local6)
                       : ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local)) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in sa = address(to);
    sockaddr_in6 sa6 = mapped(to);
    const int rc = dualStack ? ::connect(fd, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6)
                             : ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Sends `fd` over the Unix socket `channel` (SCM_RIGHTS); false on failure.
inline bool sendDescriptor(int channel, int fd) {
    char byte = 'f';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(channel, &message, MSG_NOSIGNAL) == 1;
}

/// The descriptor that sendDescriptor sent on `channel`, or -1.
inline int receiveDescriptor(int channel) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
}

/// A connection of this process: listener, client socket and accepted socket.
/// peer() and server() are the two ends as the server sees them.
struct Connection {
    UniqueFd listener;
    UniqueFd client;
    UniqueFd accepted;

    Connection() : listener(listenOnLoopback()) {
        client.reset(connectSocket(localEnd(listener.get())));
        check(client.get() >= 0, "connect");
        accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        check(accepted.get() >= 0, "accept");
    }
    End peer() const { return peerEnd(accepted.get()); }
    End server() const { return localEnd(accepted.get()); }
};

/// How a NobodyClient makes and keeps its connection.
struct ClientOptions {
    const End* from = nullptr; ///< the local end to bind, if any
    bool dualStack = false;    ///< an IPv6 socket reaching the IPv4 address
    /// Hand the connected socket to this process (SCM_RIGHTS), as to a helper
    /// of another user; handedOver() then holds it.
    bool handOver = false;
    bool keepOwnCopy = true; ///< after handing over: go on holding it too
};

/// A child process that switches to `nobody`, connects to `to` and holds the
/// socket open (or hands it over) until this object goes away. Needs root.
class NobodyClient {
public:
    explicit NobodyClient(const End& to, const End* from = nullptr) : NobodyClient(to, optionsFrom(from)) {}

    NobodyClient(const End& to, const ClientOptions& options) {
        support::Account nobody;
        check(support::nobodyAccount(nobody), "getpwnam(nobody)");
        int channel[2];
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) == 0, "socketpair");
        child_.reset(new support::HeldChild([&] {
            ::close(channel[0]);
            int fd = -1;
            if (support::switchTo(nobody)) {
                fd = connectSocket(to, options.from, options.dualStack);
            }
            bool ok = fd >= 0;
            if (ok && options.handOver) {
                ok = sendDescriptor(channel[1], fd);
                if (!options.keepOwnCopy) {
                    ::close(fd);
                }
            }
            return ok;
        }));
        ::close(channel[1]);
        connected_ = child_->worked();
        if (connected_ && options.handOver) {
            handedOver_.reset(receiveDescriptor(channel[0]));
            connected_ = handedOver_.get() >= 0;
        }
        ::close(channel[0]);
    }
    NobodyClient(const NobodyClient&) = delete;
    NobodyClient& operator=(const NobodyClient&) = delete;
    bool connected() const { return connected_; }
    pid_t pid() const { return child_->pid(); }
    /// The socket the child handed over, if it was asked to.
    UniqueFd& handedOver() { return handedOver_; }

private:
    static ClientOptions optionsFrom(const End* from) {
        ClientOptions options;
        options.from = from;
        return options;
    }

    std::unique_ptr<support::HeldChild> child_;
    bool connected_ = false;
    UniqueFd handedOver_;
};

/// A listener on 127.0.0.1:port, to take a port away from the endpoint.
class PortHolder {
public:
    explicit PortHolder(uint16_t port) {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Earlier tests leave the endpoint's side of their connections in
        // TIME_WAIT on these ports; that must not keep the holder out.
        int on = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        End end;
        end.address = kLoopbackAddress;
        end.port = port;
        sockaddr_in sa = address(end);
        if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(fd_.get(), 1) != 0) {
            throw std::runtime_error("cannot hold port " + std::to_string(port));
        }
    }

private:
    UniqueFd fd_;
};

/// True when this process could listen on 127.0.0.1:port now: endpoint tests
/// of other checkouts on the same machine may hold ports of the range.
inline bool portFree(uint16_t port) {
    try {
        PortHolder probe(port);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

/// Skips the test when some port of [first, last] is held by another process. In
/// CI (CI set) nothing else may hold them, so there it fails instead of hiding the
/// test behind a skip.
#define SKIP_UNLESS_PORTS_FREE(first, last)                                                \
    for (uint16_t p = (first); p <= (last); ++p) {                                         \
        if (!loopback::portFree(p)) {                                                      \
            if (std::getenv("CI") != nullptr) {                                            \
                FAIL() << "port " << p << " is held by another process in CI";             \
            }                                                                              \
            GTEST_SKIP() << "port " << p << " is held by another process on this machine"; \
        }                                                                                  \
    }

/// True when a TCP connection to address:port is accepted by someone.
inline bool connects(const char* address, uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

/// The server's socket of an established loopback connection, as the kernel's
/// table shows it.
struct ServerSocket {
    bool found = false;
    unsigned long inode = 0;
    long receiveQueue = 0; ///< bytes the server has not read yet
};

/// The server's end of the connection from 127.0.0.1:clientPort to
/// 127.0.0.1:serverPort (in whatever state the kernel has it).
inline ServerSocket serverSide(uint16_t serverPort, uint16_t clientPort) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
    ServerSocket result;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localEnd, remoteEnd, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> localEnd >> remoteEnd >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (localEnd == local && remoteEnd == remote) {
            result.found = true;
            result.inode = inode;
            result.receiveQueue = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
            break;
        }
    }
    return result;
}

/// True once the server has read everything sent to it on that connection so
/// far: called after a send has returned, it says that the request arrived whole.
inline bool serverHasRead(uint16_t serverPort, uint16_t clientPort) {
    const ServerSocket s = serverSide(serverPort, clientPort);
    return s.found && s.receiveQueue == 0;
}

} // namespace loopback

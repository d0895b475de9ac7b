// Real loopback sockets for tests: a listener, a connection of this process to
// it, and one made by a child process running as another user.
#pragma once

#include "PlatformTypes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace loopback {

/// One end of a connection, host order.
struct End {
    DWORD address = 0;
    DWORD port = 0;
};

inline bool operator==(const End& a, const End& b) {
    return a.address == b.address && a.port == b.port;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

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

const DWORD loopbackAddress = 0x7F000001;

inline Fd listenOnLoopback() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(fd.get() >= 0, "socket");
    End any;
    any.address = loopbackAddress;
    sockaddr_in sa = address(any);
    check(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0, "bind");
    check(::listen(fd.get(), 1024) == 0, "listen");
    return fd;
}

/// A socket connected to `to`, first bound to `from` when given (with address
/// reuse, so that several sockets may share it towards different ends).
inline int connectSocket(const End& to, const End* from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (from != nullptr) {
        int on = 1;
        sockaddr_in local = address(*from);
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in sa = address(to);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// A connection of this process: listener, client socket and accepted socket.
/// peer() and server() are the two ends as the server sees them.
struct Connection {
    Fd listener;
    Fd client;
    Fd accepted;

    Connection() : listener(listenOnLoopback()) {
        client.reset(connectSocket(localEnd(listener.get())));
        check(client.get() >= 0, "connect");
        accepted.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        check(accepted.get() >= 0, "accept");
    }
    End peer() const { return peerEnd(accepted.get()); }
    End server() const { return localEnd(accepted.get()); }
};

/// The account tests switch children to.
inline bool nobodyAccount(uid_t& uid, gid_t& gid) {
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr) {
        return false;
    }
    uid = entry->pw_uid;
    gid = entry->pw_gid;
    return true;
}

/// A child process that switches to `nobody`, connects to `to` (from `from` when
/// given) and holds the socket open until this object goes away. Needs root.
class NobodyClient {
public:
    explicit NobodyClient(const End& to, const End* from = nullptr) {
        uid_t uid = 0;
        gid_t gid = 0;
        check(nobodyAccount(uid, gid), "getpwnam(nobody)");
        int ready[2];
        int release[2];
        check(::pipe2(ready, O_CLOEXEC) == 0 && ::pipe2(release, O_CLOEXEC) == 0, "pipe");
        pid_ = ::fork();
        check(pid_ >= 0, "fork");
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char status = 0;
            int fd = -1;
            if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0) {
                fd = connectSocket(to, from);
            }
            status = fd >= 0 ? 'y' : 'n';
            if (::write(ready[1], &status, 1) != 1) {
                ::_exit(1);
            }
            // Until the parent closes its end: a read that returns 0 or fails.
            char ignored;
            while (::read(release[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_.reset(release[1]);
        char status = 'n';
        ssize_t got = ::read(ready[0], &status, 1);
        ::close(ready[0]);
        connected_ = got == 1 && status == 'y';
    }
    NobodyClient(const NobodyClient&) = delete;
    NobodyClient& operator=(const NobodyClient&) = delete;
    ~NobodyClient() {
        release_.reset();
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool connected() const { return connected_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool connected_ = false;
    Fd release_;
};

} // namespace loopback

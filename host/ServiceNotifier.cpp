#include "ServiceNotifier.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {

struct Readiness {
    boost::mutex lock;
    int holds BOOST_THREAD_GUARDED_BY(lock) = 0;
    bool announced BOOST_THREAD_GUARDED_BY(lock) = false;
    bool sent BOOST_THREAD_GUARDED_BY(lock) = false;

    /// Under `lock`: a manager that misses READY=1 fails the unit, so it is
    /// sent waiting, once.
    void sendIfDue() BOOST_THREAD_REQUIRES(lock) {
        if (announced && holds == 0 && !sent) {
            sent = true;
            notifyServiceManager("READY=1");
        }
    }
};

Readiness& readiness() {
    static Readiness instance;
    return instance;
}

} // namespace

void holdReadiness() {
    Readiness& r = readiness();
    boost::lock_guard<boost::mutex> guard(r.lock);
    ++r.holds;
}

void releaseReadiness() {
    Readiness& r = readiness();
    boost::lock_guard<boost::mutex> guard(r.lock);
    if (r.holds > 0) {
        --r.holds;
    }
    r.sendIfDue();
}

void announceReadiness() {
    Readiness& r = readiness();
    boost::lock_guard<boost::mutex> guard(r.lock);
    r.announced = true;
    r.sendIfDue();
}

void notifyServiceManager(const std::string& state) {
    // NOTIFY_SOCKET stays set: a plugin reports its status for as long as it runs.
    sd_notify(0, state.c_str());
}

bool notifyServiceManagerNow(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') {
        address.sun_path[0] = '\0'; // an abstract socket
    }
    // sd_notify sends blocking: a manager whose queue is full would hold the
    // caller, the accept thread, for as long as it reads nothing.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                               size) == static_cast<ssize_t>(state.size());
    ::close(fd);
    return sent;
}

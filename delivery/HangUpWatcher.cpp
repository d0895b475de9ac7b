#include "HangUpWatcher.h"

#include <boost/thread/lock_guard.hpp>
#include <cerrno>
#include <exception>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

const uint64_t kStopId = 0;
/// Events taken per epoll_wait: a burst of hang-ups is handled in a few passes.
const int kEventsPerPass = 256;
/// Close and reset come as EPOLLHUP or EPOLLERR whatever is asked; a shut-down
/// sending half only as EPOLLRDHUP. Readable data alone (a pipelined request)
/// is no hang-up. One-shot: a socket reports once, then stays quiet until its
/// watch goes.
const uint32_t kHangUpEvents = EPOLLRDHUP | EPOLLONESHOT;

} // namespace

HangUpWatcher& HangUpWatcher::instance() {
    // Destroyed at exit or unload, which joins the thread before the code it
    // runs goes away.
    static HangUpWatcher watcher;
    return watcher;
}

bool HangUpWatcher::hungUp(int socket) {
    if (socket < 0) {
        return false;
    }
    pollfd state{socket, POLLRDHUP, 0};
    if (::poll(&state, 1, 0) < 0) {
        return false;
    }
    return (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

HangUpWatcher::HangUpWatcher()
    : epoll(::epoll_create1(EPOLL_CLOEXEC)), stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), nextId(1) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kStopId;
    try {
        if (epoll < 0 || stopEvent < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, stopEvent, &event) != 0) {
            throw std::runtime_error("cannot create the hang-up watcher's epoll set");
        }
        thread.reset(new boost::thread([this] { run(); }));
    } catch (...) {
        // A constructor that throws runs no destructor.
        ::close(stopEvent);
        ::close(epoll);
        throw;
    }
}

HangUpWatcher::~HangUpWatcher() {
    const uint64_t one = 1;
    (void)!::write(stopEvent, &one, sizeof one);
    thread->join();
    ::close(stopEvent);
    ::close(epoll);
}

uint64_t HangUpWatcher::add(int socket, const boost::function<void()>& onHangUp) {
    boost::lock_guard<boost::mutex> guard(lock);
    const uint64_t id = nextId++;
    epoll_event event{};
    event.events = kHangUpEvents;
    event.data.u64 = id;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, socket, &event) != 0) {
        // Not a socket epoll can follow: the wait is still ended by a message,
        // its deadline, a wake-up or the look before a take.
        return 0;
    }
    watches.emplace(id, onHangUp);
    return id;
}

void HangUpWatcher::remove(int socket, uint64_t id) {
    boost::lock_guard<boost::mutex> guard(lock);
    watches.erase(id);
    // Under the lock: the socket may be closed and its number reused as soon
    // as the watch is gone.
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, socket, nullptr);
}

void HangUpWatcher::run() {
    epoll_event events[kEventsPerPass];
    for (;;) {
        const int ready = ::epoll_wait(epoll, events, kEventsPerPass, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        boost::lock_guard<boost::mutex> guard(lock);
        for (int i = 0; i < ready; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kStopId) {
                return;
            }
            // A watch removed after epoll_wait returned is not called.
            auto found = watches.find(id);
            if (found == watches.end()) {
                continue;
            }
            const boost::function<void()> callback = std::move(found->second);
            watches.erase(found);
            callback();
        }
    }
}

HangUpWatcher::Watch::Watch(int watched, const boost::function<void()>& onHangUp) : socket(watched), id(0) {
    if (socket < 0) {
        return;
    }
    try {
        id = instance().add(socket, onHangUp);
    } catch (const std::exception&) {
        // No watcher to be had (no thread, no epoll set): the wait still ends
        // by a message, its deadline or a wake-up, and takes nothing for a
        // client that is gone.
    }
}

HangUpWatcher::Watch::~Watch() {
    if (id != 0) {
        instance().remove(socket, id);
    }
}

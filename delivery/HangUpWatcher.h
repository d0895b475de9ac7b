// One thread that follows the sockets of every waiting GetMessage for the
// client's hang-up, so that a wait costs nothing while nothing happens: epoll
// reports a close, a reset or a shut-down sending half, and the watch's
// callback ends that wait. Process-wide; the thread starts with the first use
// of instance() (the endpoint makes that at its first connection) and ends
// when the process, or the library, goes. Thread safe.
//
// Lock: `lock` guards the watches, and a callback runs under it, so it must be
// quick and may take only locks that are never held around a Watch's
// construction or destruction (a session's inbox lock qualifies).
#pragma once

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <memory>
#include <unordered_map>

class HangUpWatcher : private boost::noncopyable {
public:
    /// Throws std::exception when the watcher's thread or epoll set cannot be
    /// made; a later call tries again.
    static HangUpWatcher& instance();

    /// True once the client of `socket` has closed, reset or shut down its
    /// sending half (the kernel tells these apart no sooner than a reply is
    /// written). A negative socket (no socket, as in-memory tests use) is never
    /// gone.
    static bool hungUp(int socket);

    /// Watches one socket for as long as it lives: `onHangUp` runs at most once,
    /// on the watcher's thread, and never after the destructor has returned.
    /// A negative socket is not watched, nor any when there is no watcher to
    /// be had. The socket must stay open while the watch lives.
    class Watch : private boost::noncopyable {
    public:
        Watch(int socket, const boost::function<void()>& onHangUp);
        ~Watch();

    private:
        const int socket;
        uint64_t id; ///< 0: nothing registered
    };

    ~HangUpWatcher();

private:
    HangUpWatcher();
    uint64_t add(int socket, const boost::function<void()>& onHangUp) BOOST_THREAD_EXCLUDES(lock);
    void remove(int socket, uint64_t id) BOOST_THREAD_EXCLUDES(lock);
    void run() BOOST_THREAD_EXCLUDES(lock);

    // Constant after construction.
    int epoll;
    int stopEvent; ///< an eventfd, registered under id 0

    boost::mutex lock;
    std::unordered_map<uint64_t, boost::function<void()> > watches BOOST_THREAD_GUARDED_BY(lock);
    uint64_t nextId BOOST_THREAD_GUARDED_BY(lock);
    /// Last: started once the rest is set up.
    std::unique_ptr<boost::thread> thread;
};

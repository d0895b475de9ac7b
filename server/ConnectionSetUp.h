// Starts accepted connections' workers off the accept thread: the accept
// thread accepts, admits and copies the context, then queues the copy here,
// and one thread of this object gives each copy to the handler (which starts
// its worker). So a burst of connections is taken from the listen backlog
// without a thread creation between two accepts.
//
// queue() from the accept thread; finish() and the destructor from the thread
// that made the object. Lock: `lock` alone, nothing taken under it; the
// handler runs without it.
#pragma once

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <deque>
#include <memory>

struct soap;

class ConnectionSetUp : private boost::noncopyable {
public:
    typedef boost::function<void(struct soap* copy, unsigned peerUser)> Handler;

    /// `setUp` is called, on this object's thread (started with the first
    /// queue()), with each queued copy and its client's user, in order; it
    /// owns the copy from then on.
    explicit ConnectionSetUp(const Handler& setUp);
    /// finish()
    ~ConnectionSetUp();

    void queue(struct soap* copy, unsigned peerUser) BOOST_THREAD_EXCLUDES(lock);

    /// Sets up what is queued, then ends the thread. A second call does nothing.
    void finish() BOOST_THREAD_EXCLUDES(lock);

private:
    void run() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS; // waits on `queued` with `lock`

    struct Accepted {
        struct soap* copy;
        unsigned peerUser;
    };

    const Handler setUp;

    boost::mutex lock;
    boost::condition_variable queued; ///< a copy was queued, or finish() began
    std::deque<Accepted> pending BOOST_THREAD_GUARDED_BY(lock);
    bool finishing BOOST_THREAD_GUARDED_BY(lock);
    /// Started by the first queue(), joined by finish(): both on the threads
    /// named above, one after the other.
    std::unique_ptr<boost::thread> thread;
};

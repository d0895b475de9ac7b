// One connection's worker: owns the thread that runs the connection's task and
// tells whether that task has returned. Created and reaped by the accept thread
// of DispatcherProxyServer; isRunning() may be called from any thread, the
// destructor from any thread but the worker's own. Lock: stateLock only, taken
// after the server's workersLock (see DispatcherProxyServer.h).
#pragma once

#include "UniqueFd.h"

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

class WorkerThread : private boost::noncopyable {
public:
    /// Starts a thread that runs `task`; the thread may begin before the
    /// constructor returns. Throws boost::thread_resource_error (or
    /// std::bad_alloc) when the thread cannot be created; `task` has then not run.
    /// `connection` is a second descriptor of the connection's socket, through
    /// which a stop can end the connection; the worker closes it when its task
    /// returns, and `peerUser` is the user of the client's socket.
    WorkerThread(const boost::function<void()>& task, UniqueFd connection = UniqueFd(), unsigned peerUser = 0);

    /// Waits until the task has returned and joins the thread: destroying a
    /// worker that still serves blocks until its connection has ended. Waits on
    /// doneCondition with stateLock through a unique_lock, which the analysis
    /// cannot follow: it reads `running` under stateLock.
    ~WorkerThread() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;

    /// True until the task has returned (or thrown).
    bool isRunning() BOOST_THREAD_EXCLUDES(stateLock);

    /// While the task runs, shuts down the connection's socket (SHUT_RD or
    /// SHUT_RDWR): the task's next read, or its every read and write, fails.
    void shutDownConnection(int how) BOOST_THREAD_EXCLUDES(stateLock);

    /// Constant after construction: the user of the client's socket.
    const unsigned peerUser;

private:
    void run() BOOST_THREAD_EXCLUDES(stateLock);

    /// Only the worker's thread calls it.
    const boost::function<void()> task;

    boost::mutex stateLock;
    boost::condition_variable doneCondition; ///< signalled once, when the task has returned
    bool running BOOST_THREAD_GUARDED_BY(stateLock);
    /// Closed when the task returns, so that it never outlives the connection.
    UniqueFd connection BOOST_THREAD_GUARDED_BY(stateLock);
    /// Set by the constructor, joined by the destructor.
    boost::shared_ptr<boost::thread> thread;
};

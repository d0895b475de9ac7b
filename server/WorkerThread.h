// One connection's worker: owns the thread that runs the connection's task and
// tells whether that task has returned. Created and reaped by the accept thread
// of DispatcherProxyServer; isRunning() may be called from any thread, the
// destructor from any thread but the worker's own. Lock: stateLock only, with no
// other lock taken under it (see DispatcherProxyServer.h).
#pragma once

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
    /// `peerUser` is the user of the client's socket.
    explicit WorkerThread(const boost::function<void()>& task, unsigned peerUser = 0);

    /// Waits until the task has returned and joins the thread: destroying a
    /// worker that still serves blocks until its connection has ended. Waits on
    /// doneCondition with stateLock through a unique_lock, which the analysis
    /// cannot follow: it reads `running` under stateLock.
    ~WorkerThread() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;

    /// True until the task has returned (or thrown).
    bool isRunning() BOOST_THREAD_EXCLUDES(stateLock);

    /// Constant after construction: the user of the client's socket.
    const unsigned peerUser;

private:
    void run() BOOST_THREAD_EXCLUDES(stateLock);

    /// Only the worker's thread calls it.
    const boost::function<void()> task;

    boost::mutex stateLock;
    boost::condition_variable doneCondition; ///< signalled once, when the task has returned
    bool running BOOST_THREAD_GUARDED_BY(stateLock);
    /// Set by the constructor, joined by the destructor.
    boost::shared_ptr<boost::thread> thread;
};

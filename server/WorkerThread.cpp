#include "WorkerThread.h"

#include "PluginCounters.h"

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>
#include <sys/socket.h>
#include <utility>

WorkerThread::WorkerThread(const boost::function<void()>& connectionTask, UniqueFd socket, unsigned user)
    : peerUser(user), task(connectionTask), running(true), connection(std::move(socket)) {
    thread.reset(new boost::thread(boost::bind(&WorkerThread::run, this)));
}

WorkerThread::~WorkerThread() {
    {
        boost::unique_lock<boost::mutex> lock(stateLock);
        while (running) {
            doneCondition.wait(lock);
        }
    }
    // The worker's thread may still be on its way out of run(): join so that
    // nothing of this object is touched once the destructor returns.
    thread->join();
}

void WorkerThread::shutDownConnection(int how) {
    boost::lock_guard<boost::mutex> guard(stateLock);
    if (running && connection.valid()) {
        ::shutdown(connection.get(), how);
    }
}

bool WorkerThread::isRunning() {
    boost::lock_guard<boost::mutex> guard(stateLock);
    return running;
}

void WorkerThread::run() {
    // An exception must not end the thread without marking the worker finished:
    // the shutdown would wait for it for ever. The task releases its own
    // resources before anything reaches here; this is the last line.
    pluginCounters().workers.up();
    try {
        task();
    } catch (...) {
    }
    pluginCounters().workers.down();
    // The task has closed its own descriptor: this one is the connection's
    // last, and closing it ends the connection. It is closed outside the lock,
    // as a close may linger while the kernel sends what is left.
    UniqueFd last;
    {
        boost::lock_guard<boost::mutex> guard(stateLock);
        last = std::move(connection);
        running = false;
        doneCondition.notify_all();
    }
}

#include "WorkerThread.h"

#include "PluginCounters.h"

#include <boost/bind/bind.hpp>
#include <boost/thread/lock_guard.hpp>

WorkerThread::WorkerThread(const boost::function<void()>& connectionTask, unsigned user)
    : peerUser(user), task(connectionTask), running(true) {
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
    boost::lock_guard<boost::mutex> guard(stateLock);
    running = false;
    doneCondition.notify_all();
}

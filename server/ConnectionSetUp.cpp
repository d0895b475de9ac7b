#include "ConnectionSetUp.h"

#include <boost/thread/lock_guard.hpp>
#include <exception>

// The thread waits for the first queue(): made here, a thread limit reached
// after the port was published would end the host.
ConnectionSetUp::ConnectionSetUp(const Handler& handler) : setUp(handler), finishing(false) {}

ConnectionSetUp::~ConnectionSetUp() {
    finish();
}

void ConnectionSetUp::queue(struct soap* copy, unsigned peerUser) {
    // Not before the first connection: a server that is started and stopped
    // unused starts one thread only.
    if (!thread) {
        try {
            thread.reset(new boost::thread([this] { run(); }));
        } catch (const std::exception&) {
            // No thread to be had: set this one up here, where a worker that
            // cannot be made is refused cleanly; the next queue() tries again.
            setUp(copy, peerUser);
            return;
        }
    }
    bool wasEmpty = false;
    {
        boost::lock_guard<boost::mutex> guard(lock);
        wasEmpty = pending.empty();
        pending.push_back(Accepted{copy, peerUser});
    }
    // The set-up thread sleeps only on an empty queue: no notification is due
    // while it still works through one.
    if (wasEmpty) {
        queued.notify_one();
    }
}

void ConnectionSetUp::finish() {
    {
        boost::lock_guard<boost::mutex> guard(lock);
        finishing = true;
    }
    queued.notify_one();
    if (thread && thread->joinable()) {
        thread->join();
    }
}

void ConnectionSetUp::run() {
    std::deque<Accepted> taken;
    for (;;) {
        {
            boost::unique_lock<boost::mutex> guard(lock);
            while (pending.empty() && !finishing) {
                queued.wait(guard);
            }
            if (pending.empty()) {
                return;
            }
            // All at once: the accept thread queues without waiting behind
            // each set-up.
            taken.swap(pending);
        }
        for (const Accepted& accepted : taken) {
            setUp(accepted.copy, accepted.peerUser);
        }
        taken.clear();
    }
}

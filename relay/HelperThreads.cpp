/*
 * Shares out loop indices through an atomic counter in a Round that the caller and the helpers
 * hold together. forEach() publishes the Round under lock and raises generation; woken helpers run
 * their share and add it to done, on which the caller waits.
 */
#include "HelperThreads.h"

#include <boost/thread/lock_guard.hpp>

#include <atomic>

struct HelperThreads::Round {
    Round(size_t n, const std::function<void(size_t)>& b) : count(n), body(b) {}
    const size_t count;
    const std::function<void(size_t)> body; ///< called only for indices below count
    std::atomic<size_t> next{0};
    size_t done = 0; ///< guarded by HelperThreads::lock
};

HelperThreads::HelperThreads(size_t helpers) {
    for (size_t i = 0; i < helpers; ++i) {
        threads.emplace_back([this] { helperLoop(); });
    }
}

HelperThreads::~HelperThreads() {
    {
        boost::lock_guard<boost::mutex> guard(lock);
        stopping = true;
    }
    work.notify_all();
    for (boost::thread& thread : threads) {
        thread.join();
    }
}

size_t HelperThreads::runShare(Round& round) {
    size_t ran = 0;
    // Each fetch_add gives an index to one thread. With count 3 and three threads, 0, 1 and 2 are
    // run, and the later results 3, 4 and 5 just end the loops.
    for (size_t i = round.next.fetch_add(1); i < round.count; i = round.next.fetch_add(1)) {
        round.body(i);
        ++ran;
    }
    return ran;
}

void HelperThreads::forEach(size_t n, const std::function<void(size_t)>& body) {
    if (threads.empty() || n < 2) {
        for (size_t i = 0; i < n; ++i) {
            body(i);
        }
        return;
    }
    std::shared_ptr<Round> round = std::make_shared<Round>(n, body);
    {
        boost::lock_guard<boost::mutex> guard(lock);
        current = round;
        ++generation;
    }
    work.notify_all();
    const size_t ran = runShare(*round);
    boost::unique_lock<boost::mutex> guard(lock);
    round->done += ran;
    // Only calls already under way on helpers are waited for: every index has
    // been taken once the caller's share ended.
    while (round->done < n) {
        finished.wait(guard);
    }
    current.reset();
}

void HelperThreads::helperLoop() {
    uint64_t seen = 0;
    boost::unique_lock<boost::mutex> guard(lock);
    for (;;) {
        // A helper that wakes after forEach() has reset current finds no round and waits on, even
        // though generation has moved.
        while (!stopping && (generation == seen || !current)) {
            work.wait(guard);
        }
        if (stopping) {
            return;
        }
        seen = generation;
        // Its own reference keeps the round and its copy of body alive if forEach() returns first.
        std::shared_ptr<Round> round = current;
        guard.unlock();
        const size_t ran = runShare(*round);
        guard.lock();
        if (ran > 0) {
            round->done += ran;
            finished.notify_all();
        }
    }
}

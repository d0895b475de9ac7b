// A first-in, first-out queue with a blocking take, a timed take and a stop
// switch. Thread safe: producers and consumers may call every public operation
// from any thread at once without external locking.
//
// Items are added at the front of the container and taken from its back, so the
// oldest item always goes first. A stop releases every waiter; a stopped queue
// still accepts items and hands out what it holds before it reports the stop.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <utility>

template <typename T, typename Container = std::deque<T>>
class MonitorQueue : private Container {
public:
    /// Raised by pop() on a stopped, empty queue.
    struct cancelled : std::logic_error {
        cancelled() : std::logic_error("MonitorQueue Stopped") {}
    };

    /// capacity: the most items the queue holds; push refuses beyond it.
    explicit MonitorQueue(std::size_t maxItems) : capacity(maxItems), stopped(false) {}
    virtual ~MonitorQueue() {}

    MonitorQueue(const MonitorQueue&) = delete;
    MonitorQueue& operator=(const MonitorQueue&) = delete;

    /// 0 when added; 1, and nothing added, when the queue is full.
    /// A stopped queue still accepts items.
    virtual int push(const T& item) {
        {
            boost::lock_guard<boost::mutex> guard(lock);
            if (Container::size() >= capacity) {
                return 1;
            }
            addNewest(item);
        }
        // Every waiter re-checks the queue, so waking all of them hands the item
        // to exactly one; notifying after the unlock spares them a second block.
        notEmpty.notify_all();
        return 0;
    }

    /// Adds an item; when the queue is full, first takes the oldest out to make
    /// room. True when that happened: `evicted` then holds the oldest item, which
    /// the caller releases outside the lock.
    bool pushEvictingOldest(const T& item, T& evicted) {
        bool full = false;
        {
            boost::lock_guard<boost::mutex> guard(lock);
            if (capacity == 0) {
                evicted = item;
                return true;
            }
            if (Container::size() >= capacity) {
                evicted = takeOldest();
                full = true;
            }
            addNewest(item);
        }
        notEmpty.notify_all();
        return full;
    }

    /// How many items the queue holds now.
    std::size_t size() const {
        boost::lock_guard<boost::mutex> guard(lock);
        return Container::size();
    }

    /// Waits while the queue is empty and running; raises cancelled when it is
    /// stopped and empty.
    virtual T pop() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
        boost::unique_lock<boost::mutex> guard(lock);
        while (Container::empty() && !stopped) {
            notEmpty.wait(guard);
        }
        if (Container::empty()) {
            throw cancelled();
        }
        return takeOldest();
    }

    /// Takes the oldest item into out, waiting at most timeout milliseconds.
    /// True: out holds the item. False: the time ran out, or the queue is
    /// stopped and empty; out is then left unchanged.
    virtual bool timedPop(T& out, int timeout) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
        boost::unique_lock<boost::mutex> guard(lock);
        // One deadline for the whole call: spurious or stolen wake-ups must not
        // extend the wait.
        const boost::posix_time::ptime deadline =
            boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(timeout);
        while (Container::empty()) {
            if (stopped) {
                break;
            }
            if (!notEmpty.timed_wait(guard, deadline)) {
                return false;
            }
        }
        if (Container::empty()) {
            return false;
        }
        out = takeOldest();
        return true;
    }

    /// What timedPopWhile ended with.
    enum class Wait { Taken, Empty, Abandoned };

    /// As timedPop, for a taker that may go away: `wanted()` is asked (with the
    /// lock held, so it must be quick and take no lock) whenever the wait wakes
    /// and before an item is taken. Whoever makes it say no calls wakeWaiters()
    /// afterwards. Abandoned: it said no, and nothing was taken. Empty: the time
    /// ran out or the queue is stopped and empty.
    template <typename Wanted>
    Wait timedPopWhile(T& out, int timeout, Wanted wanted) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
        boost::unique_lock<boost::mutex> guard(lock);
        const boost::posix_time::ptime deadline =
            boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(timeout);
        for (;;) {
            if (!wanted()) {
                return Wait::Abandoned;
            }
            if (!Container::empty()) {
                out = takeOldest();
                return Wait::Taken;
            }
            if (stopped) {
                return Wait::Empty;
            }
            if (!notEmpty.timed_wait(guard, deadline) && Container::empty()) {
                return wanted() ? Wait::Empty : Wait::Abandoned;
            }
        }
    }

    /// Wakes every waiter to look again at its `wanted()`. The lock is taken
    /// first, so a waiter that looked before the change is already waiting
    /// when the notification comes.
    void wakeWaiters() {
        { boost::lock_guard<boost::mutex> guard(lock); }
        notEmpty.notify_all();
    }

    /// Takes the oldest item into out without waiting; false when empty.
    virtual bool tryPop(T& out) {
        boost::lock_guard<boost::mutex> guard(lock);
        if (Container::empty()) {
            return false;
        }
        out = takeOldest();
        return true;
    }

    virtual void clear() {
        boost::lock_guard<boost::mutex> guard(lock);
        Container::clear();
    }

    /// true releases every waiter, now and later; false wakes nobody.
    virtual void setStopped(bool stop) {
        boost::lock_guard<boost::mutex> guard(lock);
        stopped = stop;
        if (stopped) {
            notEmpty.notify_all();
        }
    }

protected:
    /// The queue must not be empty.
    virtual T takeOldest() BOOST_THREAD_REQUIRES(lock) {
        T item(std::move(Container::back()));
        Container::pop_back();
        return item;
    }

    virtual void addNewest(const T& item) BOOST_THREAD_REQUIRES(lock) { Container::push_front(item); }

private:
    const std::size_t capacity;

    // Guarded by lock, together with the container's items.
    bool stopped BOOST_THREAD_GUARDED_BY(lock);

    /// Taken by every operation, never while another lock is taken inside it.
    mutable boost::mutex lock;
    /// Notified, for all waiters, when an item is added or the queue is stopped.
    boost::condition_variable notEmpty;
};

// A first-in, first-out queue with a blocking take, a timed take and a stop
// switch. Thread safe: producers and consumers may call every public operation
// from any thread at once without external locking.
//
// Items are added at the front of the container and taken from its back, so the
// oldest item always goes first. A stop releases every waiter; a stopped queue
// still accepts items and hands out what it holds before it reports the stop.
//
// A taker may also wait as a Taker (timedPopOrHandOff): while the queue is
// empty, the thread that brings the next item may take the taker over with it
// (pushOrHandOff) and deliver the item itself, the item never entering the
// queue; the taker's wait returns once that thread gives it back (handBack).
// Claim and withdrawal both happen under the queue's lock, so an item goes to
// one taker, once, and only when it is the oldest.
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

    /// What timedPopWhile and timedPopOrHandOff ended with.
    enum class Wait { Taken, Empty, Abandoned, HandedOff };

    /// A taker of timedPopOrHandOff, on its own stack. Its state is the
    /// queue's: read and written only under the queue's lock, by the functions
    /// below that hold it.
    class Taker {
    public:
        Taker() = default;
        virtual ~Taker() = default;
        Taker(const Taker&) = delete;
        Taker& operator=(const Taker&) = delete;

        /// Whether the taker still wants an item; asked under the queue's lock,
        /// so it must be quick and take no lock.
        virtual bool wanted() const { return true; }

    private:
        friend class MonitorQueue;
        Taker* next = nullptr; ///< the next offered taker
        bool offered = false;  ///< in the queue's list of takers that may be handed an item
        bool handed = false;   ///< taken over by a bringer with its item
        bool returned = false; ///< and given back
    };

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

    /// As timedPopWhile with `taker.wanted()`, and while the queue is empty the
    /// taker is offered to pushOrHandOff, the oldest offer first. HandedOff: a
    /// bringer took the taker over with an item, which does not pass through
    /// `out`, and has given it back with handBack. That last wait has no
    /// deadline, a stop or wakeWaiters does not end it: the bringer's part is
    /// bounded, and until it gives the taker back it is the taker's owner.
    Wait timedPopOrHandOff(T& out, int timeout, Taker& taker) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS {
        boost::unique_lock<boost::mutex> guard(lock);
        const boost::posix_time::ptime deadline =
            boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(timeout);
        for (;;) {
            if (taker.handed) {
                while (!taker.returned) {
                    notEmpty.wait(guard);
                }
                return Wait::HandedOff;
            }
            if (!taker.wanted()) {
                withdraw(taker);
                return Wait::Abandoned;
            }
            if (!Container::empty()) {
                withdraw(taker);
                out = takeOldest();
                return Wait::Taken;
            }
            if (stopped) {
                withdraw(taker);
                return Wait::Empty;
            }
            offer(taker);
            if (!notEmpty.timed_wait(guard, deadline) && !taker.handed && Container::empty()) {
                withdraw(taker);
                return taker.wanted() ? Wait::Empty : Wait::Abandoned;
            }
        }
    }

    /// As pushEvictingOldest, except that an item finding the queue empty and
    /// running, with a taker offered that still wants one, goes to the oldest
    /// such taker: the item does not enter the queue, nobody is woken, and the
    /// taker is the caller's until it calls handBack. Returns that taker, or
    /// null when the item was queued; `full` is pushEvictingOldest's result.
    Taker* pushOrHandOff(const T& item, T& evicted, bool& full) {
        full = false;
        {
            boost::lock_guard<boost::mutex> guard(lock);
            if (Container::empty() && !stopped) {
                if (Taker* taker = claimTaker()) {
                    return taker;
                }
            }
            if (capacity == 0) {
                evicted = item;
                full = true;
                return nullptr;
            }
            if (Container::size() >= capacity) {
                evicted = takeOldest();
                full = true;
            }
            addNewest(item);
        }
        notEmpty.notify_all();
        return nullptr;
    }

    /// Whether a taker is offered now: the next item that finds the queue
    /// empty goes to a taker, not into the queue.
    bool takerOffered() const {
        boost::lock_guard<boost::mutex> guard(lock);
        return offeredTakers != nullptr;
    }

    /// Gives back a taker that pushOrHandOff handed over: its wait returns
    /// HandedOff. The taker may be gone as soon as this has taken the lock.
    void handBack(Taker& taker) {
        {
            boost::lock_guard<boost::mutex> guard(lock);
            taker.returned = true;
        }
        notEmpty.notify_all();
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
    /// Appends the taker to the offered ones, unless it is among them.
    void offer(Taker& taker) BOOST_THREAD_REQUIRES(lock) {
        if (taker.offered) {
            return;
        }
        taker.offered = true;
        taker.next = nullptr;
        Taker** end = &offeredTakers;
        while (*end != nullptr) {
            end = &(*end)->next;
        }
        *end = &taker;
    }

    /// Takes the taker out of the offered ones, if it is among them.
    void withdraw(Taker& taker) BOOST_THREAD_REQUIRES(lock) {
        for (Taker** at = &offeredTakers; *at != nullptr; at = &(*at)->next) {
            if (*at == &taker) {
                *at = taker.next;
                break;
            }
        }
        taker.offered = false;
        taker.next = nullptr;
    }

    /// The oldest offered taker that still wants an item, taken out of the
    /// offered ones and marked handed; null when there is none.
    Taker* claimTaker() BOOST_THREAD_REQUIRES(lock) {
        for (Taker* taker = offeredTakers; taker != nullptr; taker = taker->next) {
            if (taker->wanted()) {
                withdraw(*taker);
                taker->handed = true;
                return taker;
            }
        }
        return nullptr;
    }

    const std::size_t capacity;

    // Guarded by lock, together with the container's items.
    bool stopped BOOST_THREAD_GUARDED_BY(lock);
    /// The takers that may be handed an item, oldest offer first; linked
    /// through Taker::next.
    Taker* offeredTakers BOOST_THREAD_GUARDED_BY(lock) = nullptr;

    /// Taken by every operation, never while another lock is taken inside it.
    mutable boost::mutex lock;
    /// Notified, for all waiters, when an item is added or the queue is stopped.
    boost::condition_variable notEmpty;
};

// Threads that help one caller through a loop: forEach(n, body) runs body(i)
// once for each i in [0, n), on the caller and on the helpers at once, and
// returns when every call has returned. The relay's sender uses it to frame a
// backlog on more than one processor while the publishing, and so the order,
// stays with the sender.
//
// Threads: one thread at a time calls forEach; the destructor (not from inside
// body) stops and joins the helpers. body runs on several threads at once and
// must keep to what its index gives it. A helper that is slow to wake costs the
// caller nothing: the caller takes the indices itself, and a helper that comes
// late to a round finds none left (each round is an object of its own).
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class HelperThreads {
public:
    explicit HelperThreads(size_t helpers);
    ~HelperThreads();

    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;

    /// Waits for the helpers' calls through a unique_lock, which the analysis cannot follow.
    void forEach(size_t n, const std::function<void(size_t)>& body) BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    size_t helpers() const { return threads.size(); }

private:
    struct Round;
    /// Holds lock through a unique_lock, dropping it to run a share.
    void helperLoop() BOOST_THREAD_NO_THREAD_SAFETY_ANALYSIS;
    /// Takes the round's indices until none is left; their count.
    static size_t runShare(Round& round);

    boost::mutex lock;                  ///< guards the fields below and every round's `done`
    boost::condition_variable work;     ///< a new round, or stopping
    boost::condition_variable finished; ///< a helper finished its share of a round
    std::shared_ptr<Round> current BOOST_THREAD_GUARDED_BY(lock);
    uint64_t generation BOOST_THREAD_GUARDED_BY(lock) = 0;
    bool stopping BOOST_THREAD_GUARDED_BY(lock) = false;
    std::vector<boost::thread> threads; ///< constant after construction
};

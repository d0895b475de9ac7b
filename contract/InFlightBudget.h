// The bytes of requests that all connections together may be reading at once,
// shared as connections are: the host's own user has the whole budget to
// itself, and the other users together half of it again, of which one user
// may hold at most a quarter. So another local user cannot make a request of
// the host's own clients be refused, nor take every other user's share. A
// request that would go past its share is refused, so that slow large requests
// cannot pin the host's memory. Thread safe; the own user's share is one
// atomic counter, the others' are counted under a lock.
#pragma once

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <map>

class InFlightBudget {
public:
    /// Sixteen requests of the largest size.
    static constexpr unsigned long long kDefaultBytes = 256ull * 1024 * 1024;

    InFlightBudget(unsigned long long bytes, unsigned ownUser);

    /// The one budget of the process.
    static InFlightBudget& process();

    /// Counts `bytes` more of `user`'s; false, and nothing counted, when they
    /// would go past its share.
    bool reserve(unsigned user, unsigned long long bytes);
    /// Gives back bytes that `reserve` counted.
    void release(unsigned user, unsigned long long bytes);

    /// The bytes `user` holds now.
    unsigned long long heldBy(unsigned user);

    /// For tests: another budget (the default when zero).
    void resize(unsigned long long bytes);

private:
    std::atomic<unsigned long long> total;
    const unsigned ownUser;
    std::atomic<unsigned long long> own{0};
    boost::mutex othersLock;
    unsigned long long others BOOST_THREAD_GUARDED_BY(othersLock) = 0;
    std::map<unsigned, unsigned long long> byUser BOOST_THREAD_GUARDED_BY(othersLock);
};

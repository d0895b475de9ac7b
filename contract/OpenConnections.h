// The sockets of the connections that are open, so that a stop can shut them
// all down. A socket leaves the set, under the lock, before it is closed, so
// every descriptor in it still is that connection's. Thread safe.
#pragma once

#include <boost/thread/mutex.hpp>

#include <unordered_set>

class OpenConnections {
public:
    void add(int socket);
    /// Called just before the socket is closed.
    void remove(int socket);
    /// shutdown(2) with `how` on every open connection's socket.
    void shutDownAll(int how);

private:
    boost::mutex lock;
    std::unordered_set<int> sockets BOOST_THREAD_GUARDED_BY(lock);
};

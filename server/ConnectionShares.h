// How many connections the endpoint keeps open at once, and who may hold them:
// a bound below the open-file limit (each connection takes a descriptor, and
// the bus, the registry and the host need some of their own), of which
// another user may hold at most a quarter and all other users together at
// most half, so that no other local user can take every connection from the
// host's own clients. Not thread safe: the accept thread owns it.
#pragma once

#include <cstddef>
#include <map>

class ConnectionShares {
public:
    /// `limit` connections in all; `ownUser` is not held to the others' share.
    ConnectionShares(std::size_t limit, unsigned ownUser);

    /// The bound for an open-file limit of `descriptors`.
    static std::size_t limitFor(unsigned long descriptors);

    /// Whether a new connection of `user` may be kept; if so it is counted.
    bool admit(unsigned user);
    /// A connection of `user` has ended.
    void release(unsigned user);

    std::size_t open() const { return total; }
    std::size_t limit() const { return bound; }

private:
    const std::size_t bound;
    const unsigned ownUser;
    std::size_t total = 0;
    std::size_t others = 0;
    std::map<unsigned, std::size_t> byUser;
};

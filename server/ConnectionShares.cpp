/*
 * Counts open connections against three bounds: the total, one other user's share, and the share
 * of all other users together. Each successful admit() needs one release() with the same user; a
 * refused one changes no count.
 */
#include "ConnectionShares.h"

#include <algorithm>

namespace {

/// Descriptors left to everything but the connections.
constexpr unsigned long kReservedDescriptors = 128;
/// Above this many connections, threads and memory give out before descriptors.
constexpr std::size_t kMostConnections = 16384;

} // namespace

ConnectionShares::ConnectionShares(std::size_t limit, unsigned user) : bound(limit), ownUser(user) {}

std::size_t ConnectionShares::limitFor(unsigned long descriptors) {
    // Compared before subtracting, as the unsigned difference would wrap around for small limits:
    // 1024 gives 896, 100 gives 16.
    const unsigned long usable = descriptors > kReservedDescriptors + 16 ? descriptors - kReservedDescriptors : 16;
    return std::min<std::size_t>(usable, kMostConnections);
}

bool ConnectionShares::admit(unsigned user) {
    if (total >= bound) {
        return false;
    }
    if (user != ownUser) {
        std::size_t& held = byUser[user];
        // With a bound of 896, another user stops at 224 and all others together at 448; the
        // minimum of 1 keeps a tiny bound from giving a share of zero.
        if (held >= std::max<std::size_t>(bound / 4, 1) || others >= std::max<std::size_t>(bound / 2, 1)) {
            if (held == 0) {
                // The lookup above has just made this entry; left in place, refused users would
                // make the map grow.
                byUser.erase(user);
            }
            return false;
        }
        ++held;
        ++others;
    }
    ++total;
    return true;
}

void ConnectionShares::release(unsigned user) {
    if (total == 0) {
        return;
    }
    --total;
    if (user == ownUser) {
        return;
    }
    const auto held = byUser.find(user);
    if (held != byUser.end()) {
        --others;
        if (--held->second == 0) {
            byUser.erase(held);
        }
    }
}
